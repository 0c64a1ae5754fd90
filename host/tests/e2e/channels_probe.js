// Test probe (VELMO_HOST_TEST_PROBE): waits for the page to list channels through forwarding,
// reports how many and whether the pictures the web view loads itself from the test servers
// are shown, then ends the host.
;(() => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const picture = (src) => new Promise((resolve) => {
    const image = new Image()
    image.onload = () => resolve(image.naturalWidth > 0 ? 'shown' : 'empty')
    image.onerror = () => resolve('broken')
    image.src = src
  })
  const run = async () => {
    let rows = 0
    for (let i = 0; i < 300 && rows === 0; i++) {
      rows = document.querySelectorAll('.channel-row').length
      if (rows === 0) await pause(100)
    }
    report('channels ' + rows)
    if (rows === 0) report('page-text ' + document.body.innerText.replace(/\s+/g, ' ').slice(0, 400))
    const icons = [...document.querySelectorAll('img')].map((image) => image.src).filter((src) => src.startsWith('https://'))
    report('pictures ' + icons.length + ' ' + (icons.length ? await picture(icons[0]) : 'none'))
    if (typeof PROBE !== 'undefined' && PROBE.trusted) report('trusted-picture ' + (await picture(PROBE.trusted)))
    if (typeof PROBE !== 'undefined' && PROBE.untrusted) report('untrusted-picture ' + (await picture(PROBE.untrusted)))
    report('bye', 0)
  }
  const start = () => run().catch((error) => report('probe-failed ' + error.message, 3))
  if (document.readyState === 'complete') start()
  else window.addEventListener('load', start, { once: true })
})()
