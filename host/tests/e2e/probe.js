// Test probe, run by the host in test runs only (VELMO_HOST_TEST_PROBE): it watches the real
// page, tries what a hostile page could try, and reports each finding as one line on the host's
// standard output. PROBE (prepended by the test) says what this run expects.
;(() => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const until = async (what, check, tries = 600) => {
    for (let i = 0; i < tries; i++) {
      const value = check()
      if (value) return value
      await pause(100)
    }
    throw new Error('never seen: ' + what)
  }
  const key = (name) => new Promise((resolve) => {
    const listen = (event) => {
      if (event.key !== name) return
      window.removeEventListener('keydown', listen, true)
      resolve()
    }
    window.addEventListener('keydown', listen, true)
  })
  const refusal = async (params) => {
    try {
      await host.invoke('http_forward', params)
      return 'accepted'
    } catch (error) {
      return error.message
    }
  }

  const run = async () => {
    report('stored-token ' + (localStorage.getItem('oqee_token') !== null))
    const rows = await until('channel rows', () => document.querySelectorAll('.channel-row').length, 300).catch(async (error) => {
      await report('page-text ' + document.body.innerText.replace(/\s+/g, ' ').slice(0, 600))
      throw error
    })
    const names = [...document.querySelectorAll('.channel-row')].slice(0, 3).map((row) => row.textContent.trim().replace(/\s+/g, ' '))
    report('channels ' + rows + ' ' + JSON.stringify(names))
    report('origin ' + location.origin + ' title ' + document.title)

    const update = document.querySelector('#modal-update')
    if (PROBE.expectUpdate) {
      await until('update dialog', () => update && update.getAttribute('aria-hidden') === 'false')
      report('update-dialog shown ' + document.querySelector('#update-download')?.getAttribute('href'))
    } else {
      const served = async () => {
        const response = await host.invoke('http_forward', { method: 'GET', url: PROBE.companion + '/_served', headers: [] })
        const stream = await fetch('velmo-ipc://host/body/' + response.request)
        await host.invoke('http_forward_end', { request: response.request })
        return JSON.parse(await stream.text()).served
      }
      for (let i = 0; i < 300 && (await served()) < 1; i++) await pause(100)
      // The feed was answered; give the page time to act on it before looking.
      await pause(1500)
      report('update-dialog ' + (update && update.getAttribute('aria-hidden') === 'false' ? 'shown' : 'hidden'))
    }
    report('ready-for-screenshot')
    await key('F8')

    // Refusals the page must see with their exact text.
    report('refused ' + (await refusal({ method: 'GET', url: 'https://evil.example/steal', headers: [] })))
    report('refused ' + (await refusal({ method: 'GET', url: PROBE.operator.replace('https:', 'http:') + '/api/v6/service_plan', headers: [] })))
    report('refused ' + (await refusal({ method: 'GET', url: PROBE.operator + '@evil.example/', headers: [] })))
    // A 204 through forwarding: no body, empty text.
    const empty = await host.invoke('http_forward', { method: 'GET', url: PROBE.companion + '/no-content', headers: [] })
    await host.invoke('http_forward_end', { request: empty.request })
    report('no-content ' + empty.status + ' ' + empty.statusText + ' hasBody ' + empty.hasBody)

    // Bad input straight to the endpoint: each gets a refusal, the host stays up.
    const raw = async (body) => {
      const response = await fetch('velmo-ipc://host/invoke', { method: 'POST', body })
      return (await response.json()).result
    }
    report('bad-json ' + (await raw('{not json')))
    report('bad-op ' + (await raw('{"id":1,"method":"run_program","params":{"path":"/bin/sh"}}')))
    report('bad-open ' + (await host.invoke('open_url', { url: 'file:///etc/passwd' }).then(() => 'opened', (e) => e.message)))
    report('unknown-body ' + (await fetch('velmo-ipc://host/body/999999').then((r) => r.status, () => 'failed')))

    // A document of another origin (a sandboxed frame has origin "null") reaches the endpoint's
    // handler but must be refused: what it asks to open must never be opened.
    // Under the page's content policy no such frame can be made at all (markup from text needs a
    // Trusted Types policy the page does not have, and frames are refused): that is said instead.
    const foreign = await new Promise((resolve) => {
      window.addEventListener('message', (event) => resolve(String(event.data)), { once: true })
      const frame = document.createElement('iframe')
      frame.sandbox = 'allow-scripts'
      setTimeout(() => resolve('no-frame'), 5000)
      try {
        frame.srcdoc = `<script>
        fetch('velmo-ipc://host/invoke', { method: 'POST', body: JSON.stringify({ id: 1, method: 'open_url', params: { url: 'https://evil.example/from-frame' } }) })
          .then((r) => parent.postMessage('answered ' + r.status, '*'), (e) => parent.postMessage('failed', '*'))
      <\/script>`
      } catch (error) {
        resolve('refused-by-policy ' + error.name)
        return
      }
      document.body.appendChild(frame)
    })
    report('foreign-origin ' + foreign)

    // A link opening a new window goes to URL opening; the same link without the target does not.
    const link = document.createElement('a')
    link.href = PROBE.portal + '/my_list/records'
    link.target = '_blank'
    link.textContent = 'portal'
    document.body.appendChild(link)
    link.click()
    const plain = document.createElement('a')
    plain.href = 'javascript:void 0'
    plain.target = '_blank'
    document.body.appendChild(plain)
    plain.click()
    if (PROBE.expectUpdate) document.querySelector('#update-download').click()
    report('clicked-links')
    report('probe-done')
    await key('F9')
    report('bye', 0)
  }
  run().catch((error) => report('probe-failed ' + error.message, 3))
})()
