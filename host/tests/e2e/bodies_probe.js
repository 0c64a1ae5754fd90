// Test probe: forwarded bodies as the page reads them through the bridge, from a loopback peer
// (PROBE.site, prepended by the suite). Each finding is one line on the host's output; the
// suite compares the hashes with the peer's own.
;(() => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('')
  const forward = (path) => host.invoke('http_forward', { method: 'GET', url: PROBE.site + path, headers: [] })
  const end = (head) => host.invoke('http_forward_end', { request: head.request }).then(() => 'clean', (e) => 'failed ' + e.message)
  const pull = (message) => window.webkit.messageHandlers.velmoBody.postMessage(message)
  const outcome = (promise) => promise.then((answer) => 'answered ' + JSON.stringify(answer).slice(0, 60), (e) => 'refused ' + e.message)

  const stateOf = async (name) => {
    const probe = await forward('/endless-state/' + name)
    const state = await (await host.body(probe)).text()
    await end(probe)
    return state
  }
  // Waits until the peer saw the transfer's reader go (at most 10 s).
  const closedWithin = async (name) => {
    let state = ''
    for (let i = 0; i < 50 && state !== 'closed'; i++) {
      state = await stateOf(name)
      if (state !== 'closed') await pause(200)
    }
    return state
  }

  // The second document of the run: what the first one left open went with it.
  if (sessionStorage.getItem('bodies-phase') === 'reloaded') {
    ;(async () => {
      report('after-reload pulled ' + (await closedWithin('pulled')) + ' head-only ' + (await closedWithin('head-only')))
      report('bye', 0)
    })().catch((error) => report('probe-failed ' + error.message, 3))
    return
  }

  const run = async () => {
    // Whole bodies, hashed.
    for (const size of PROBE.sizes) {
      const head = await forward('/bytes/' + size)
      const response = await host.body(head)
      const bytes = await response.arrayBuffer()
      const digest = hex(await crypto.subtle.digest('SHA-256', bytes))
      report(`body ${size} status ${head.status} read ${bytes.byteLength} sha256 ${digest} end ${await end(head)}`)
    }

    // The body streams: the first chunk is there long before a slow peer's end.
    {
      const head = await forward('/endless')
      const reader = (await host.body(head)).body.getReader()
      const first = await reader.read()
      report('endless-first ' + (first.done ? 'done' : first.value.byteLength > 0 ? 'bytes' : 'empty'))
      // The page gives up: the host closes the body and the transfer to the peer ends.
      await reader.cancel()
      let state = ''
      for (let i = 0; i < 100 && state !== 'closed'; i++) {
        const probe = await forward('/endless-state')
        state = await (await host.body(probe)).text()
        await end(probe)
        if (state !== 'closed') await pause(200)
      }
      report('abandoned ' + state + ' end ' + (await end(head)))
    }

    // A peer that stops half-way: what came is delivered, and the end says the body was cut.
    {
      const head = await forward('/cut')
      const bytes = await (await host.body(head)).arrayBuffer()
      report(`cut read ${bytes.byteLength < 2 * 1024 * 1024 ? 'short' : bytes.byteLength} end ${(await end(head)).split(' ')[0]}`)
    }

    // Tokens: a wrong, replayed or malformed one reads nothing, and the real body is intact after.
    {
      const head = await forward('/bytes/3000000') // several chunks
      report('wrong-token ' + (await outcome(pull({ token: '0'.repeat(32) }))))
      report('request-id-as-token ' + (await outcome(pull({ token: String(head.request) }))))
      const first = await pull({ token: head.bodyToken })
      report('first-pull ' + (typeof first.bytes === 'string' && first.bytes.length > 0 ? 'bytes' : 'nothing'))
      report('replayed-token ' + (await outcome(pull({ token: head.bodyToken }))))
      let rest = first
      while (typeof rest.next === 'string') rest = await pull({ token: rest.next })
      report('replayed-after-end ' + (await outcome(pull({ token: head.bodyToken }))))
      // A token of the first answer, kept for a pull on its way at the same time: after the
      // end it only repeats the end, once.
      report('first-pull-also ' + (Array.isArray(first.also) && first.also.length > 0 && first.also.every((t) => typeof t === 'string') ? 'tokens' : JSON.stringify(first.also)))
      const kept = Array.isArray(first.also) ? first.also[0] : first.also
      const late = await pull({ token: kept })
      report('second-token-after-end ' + (late && late.bytes === '' && late.next === null ? 'the end' : JSON.stringify(late).slice(0, 60)))
      report('second-token-replayed ' + (await outcome(pull({ token: kept }))))
      await end(head)
    }
    const hostile = [
      'plain text', 42, null, [], { token: 7 }, { token: ['0'.repeat(32)] }, { token: 'a'.repeat(1 << 20) },
      JSON.parse('['.repeat(5000) + ']'.repeat(5000)),
    ]
    const answers = await Promise.all(hostile.map((message) => outcome(Promise.resolve().then(() => pull(message)))))
    report('hostile-messages ' + answers.map((answer) => answer.split(' ')[0]).join(','))

    // A frame of another origin (a sandboxed document has origin "null") sees the handler, but
    // without a token it reads nothing. Under the page's content policy no such frame can be
    // made at all: that is said instead.
    const framed = await new Promise((resolve) => {
      window.addEventListener('message', (event) => resolve(String(event.data)), { once: true })
      const frame = document.createElement('iframe')
      frame.sandbox = 'allow-scripts'
      setTimeout(() => resolve('no-frame'), 5000)
      try {
        frame.srcdoc = `<script>
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoBody
        if (!handler) parent.postMessage('no-handler', '*')
        else handler.postMessage({ token: 'f'.repeat(32) }).then(() => parent.postMessage('answered', '*'), (e) => parent.postMessage('refused', '*'))
      <\/script>`
      } catch (error) {
        resolve('refused-by-policy ' + error.name)
        return
      }
      document.body.appendChild(frame)
    })
    report('framed-pull ' + framed)

    // And the host still forwards afterwards.
    const after = await forward('/bytes/1')
    report('after ' + (await (await host.body(after)).arrayBuffer()).byteLength + ' end ' + (await end(after)))

    // A document that goes (a reload) leaves a body half-read and a head never read further:
    // the host drops both at once, well before any idle limit.
    const pulled = await forward('/endless/pulled')
    await (await host.body(pulled)).body.getReader().read()
    await forward('/endless/head-only')
    report('before-reload pulled ' + (await stateOf('pulled')) + ' head-only ' + (await stateOf('head-only')))
    sessionStorage.setItem('bodies-phase', 'reloaded')
    location.reload()
  }
  run().catch((error) => report('probe-failed ' + error.message, 3))
})()
