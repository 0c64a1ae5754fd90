// Links that open a new window go to the system's default handler instead of a second window
// of the host: the browser, the mail or the telephony program.
(() => {
  if (window.location.href.slice(0, 12) !== 'velmo://app/') return
  const handled = /^(http:\/\/|https:\/\/|mailto:|tel:)/
  const listen = () => {
    document.body?.addEventListener('click', (event) => {
      const link = event.target instanceof Element ? event.target.closest('a') : null
      if (!link) return
      const address = link.href
      if (!address || !handled.test(address) || link.target !== '_blank') return
      event.preventDefault()
      window.velmoHost?.invoke('open_url', { url: address }).catch(() => undefined)
    })
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') listen()
  else document.addEventListener('DOMContentLoaded', listen, { once: true })
})()
