// Test probe of the hostile-navigation suite (VELMO_HOST_TEST_PROBE): the page tries what a
// hostile document could try, and each finding goes out as one line on the host's output.
// PROBE (prepended by the test) names the stand-in for "any web site". Real clicks come from
// the driver (xdotool): the probe shows a target covering the window and says "ready-click N".
;(() => {
  const host = window.velmoHost
  if (window.top !== window) {
    // Only a frame of the application itself may ever get here with the bridge.
    if (host) host.invoke('probe_report', { line: 'framed-app ' + location.search }).catch(() => undefined)
    return
  }
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const messages = []
  window.addEventListener('message', (event) => messages.push(String(event.data)))
  const message = async (prefix, tries = 50) => {
    for (let i = 0; i < tries; i++) {
      const found = messages.find((m) => m.startsWith(prefix))
      if (found) return found
      await pause(100)
    }
    return prefix + ' none'
  }
  const frame = (src) => {
    const element = document.createElement('iframe')
    element.src = src
    document.body.appendChild(element)
    return element
  }
  // The page may rewrite its own address, so "still here" is the origin and this very document.
  const marker = Symbol('hostile-probe')
  window[marker] = true
  const here = () => location.origin + (window[marker] ? ' same-document' : ' new-document')
  const stillHere = async (what) => {
    await pause(1500)
    report(what + ' ' + here())
  }
  // A target over the whole window that the driver clicks for real (a user gesture).
  let clickCount = 0
  const realClick = async (element) => {
    element.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:block;background:#fff8'
    document.body.appendChild(element)
    const clicked = new Promise((resolve) => element.addEventListener('click', resolve, { once: true, capture: true }))
    clickCount += 1
    report('ready-click ' + clickCount)
    await clicked
    await pause(1000)
    element.remove()
  }

  const run = async () => {
    if (sessionStorage.getItem('hostile-started')) return report('restarted ' + location.href, 4)
    sessionStorage.setItem('hostile-started', '1')

    // A script moving the window, a scripted click on a plain link, a redirect in a frame.
    location.href = PROBE.remote + '/landing'
    await stillHere('after-location')
    const plain = document.createElement('a')
    plain.href = PROBE.remote + '/landing'
    document.body.appendChild(plain)
    plain.click()
    await stillHere('after-scripted-link')
    frame(PROBE.remote + '/top')
    await message('remote-top')
    await stillHere('after-frame-top')
    frame(PROBE.remote + '/redirect')
    await stillHere('after-redirect')
    location.href = 'velmo://APP/index.html'
    await stillHere('after-upper-host')

    // Any site in a frame: no bridge there, no answer from the endpoint, and it cannot frame
    // the application. The application framing itself is the control that the check can see.
    frame('velmo://app/?via=self')
    frame('velmo://other/?via=other-host')
    frame(PROBE.remote + '/frame')
    report(await message('remote-bridge'))
    report(await message('remote-endpoint'))
    report('other-host-fetch ' + (await fetch('velmo://other/index.html').then((r) => r.status, () => 'failed')))
    report('upper-host-fetch ' + (await fetch('velmo://APP/index.html').then((r) => r.status, () => 'failed')))
    await pause(3000)

    // The page's content policy holds in the window: an inline handler put in by script runs
    // nothing, a request to any address but the host's endpoint is refused, and both are reported.
    const violations = []
    document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective || event.violatedDirective))
    const picture = document.createElement('img')
    try {
      picture.setAttribute('onerror', "window.__policyRan = 'handler'")
    } catch (error) {
      report('policy-handler-threw ' + error.name)
    }
    picture.src = 'velmo://app/no-such-picture.png?' + Date.now()
    document.body.appendChild(picture)
    const unlisted = await fetch(PROBE.remote + '/unlisted').then((r) => 'answered ' + r.status, () => 'failed')
    await pause(1000)
    report('policy-handler ' + (window.__policyRan || 'refused'))
    report('policy-fetch ' + unlisted)
    report('policy-violations ' + [...new Set(violations)].sort().join(','))

    // Downloads: a site's file and a file of the application offered for saving.
    const download = (href, name) => {
      const link = document.createElement('a')
      link.href = href
      link.download = name
      document.body.appendChild(link)
      link.click()
    }
    download(PROBE.remote + '/payload.bin', 'payload.bin')
    download('velmo://app/index.html', 'index.html')
    await stillHere('after-downloads')

    // Permissions: every request refused.
    const geolocation = await new Promise((resolve) => {
      if (!navigator.geolocation) return resolve('unavailable')
      navigator.geolocation.getCurrentPosition(() => resolve('granted'), (error) => resolve('denied ' + error.code), { timeout: 5000 })
    })
    report('geolocation ' + geolocation)
    report('notification ' + (window.Notification ? await Notification.requestPermission() : 'unavailable'))

    // Real clicks: a plain link to a web address goes to URL opening and the window stays; a
    // link to a file goes nowhere; pointer lock is refused.
    const link = document.createElement('a')
    link.href = PROBE.portal + '/clicked-plain-link'
    link.textContent = 'lien'
    await realClick(link)
    report('after-user-link ' + here())
    const fileLink = document.createElement('a')
    fileLink.href = 'file:///etc/hostname'
    await realClick(fileLink)
    report('after-file-link ' + here())
    const lockTarget = document.createElement('div')
    const locked = new Promise((resolve) => {
      document.addEventListener('pointerlockchange', () => resolve(document.pointerLockElement ? 'granted' : 'released'), { once: true })
      document.addEventListener('pointerlockerror', () => resolve('denied'), { once: true })
      setTimeout(() => resolve('no-answer'), 5000)
    })
    lockTarget.addEventListener('click', () => {
      try {
        const asked = lockTarget.requestPointerLock()
        if (asked && asked.catch) asked.catch(() => undefined)
      } catch (error) {
        report('pointer-lock-threw ' + error.name)
      }
    })
    await realClick(lockTarget)
    report('pointer-lock ' + (await locked))
    report('bye', 0)
  }
  const start = () => run().catch((error) => report('probe-failed ' + error.message, 3))
  if (document.readyState === 'complete') start()
  else window.addEventListener('load', start, { once: true })
})()
