// Benchmark probe: where a forwarded body's time goes in the page. The same 10 MB body read
// three ways, each several times: the raw pulls (base64 text only, nothing decoded), the pulls
// with the decoding, and the bridge's Response read whole. PROBE.url is prepended by the harness.
;(async () => {
  if (window.top !== window) return
  const host = window.velmoHost
  const pull = (message) => window.webkit.messageHandlers.velmoBody.postMessage(message)
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0))
  const report = (line) => host.invoke('probe_report', { line })
  // The pulls as the bridge makes them, four on their way.
  const pulls = async (head, decode) => {
    const tokens = [head.bodyToken]
    const onTheirWay = []
    let bytes = 0
    let decodeMs = 0
    while (true) {
      while (onTheirWay.length < 4 && tokens.length > 0) onTheirWay.push(pull({ token: tokens.shift() }))
      const answer = await onTheirWay.shift()
      if (decode) {
        const start = performance.now()
        bytes += fromBase64(answer.bytes).byteLength
        decodeMs += performance.now() - start
      } else {
        bytes += (answer.bytes.length / 4) * 3
      }
      if (typeof answer.next !== 'string') break
      tokens.push(answer.next, ...(Array.isArray(answer.also) ? answer.also : []))
    }
    return [bytes, decodeMs]
  }
  for (let round = 0; round < PROBE.rounds; round++) {
    for (const way of ['text', 'decoded', 'response']) {
      const start = performance.now()
      const head = await host.invoke('http_forward', { method: 'GET', url: PROBE.url, headers: [] })
      const headed = performance.now()
      let bytes = 0
      let decodeMs = 0
      if (way === 'response') bytes = (await (await host.body(head)).arrayBuffer()).byteLength
      else [bytes, decodeMs] = await pulls(head, way === 'decoded')
      const read = performance.now()
      await host.invoke('http_forward_end', { request: head.request })
      await report(`pull-phase ${way} ${Math.round(bytes)} head ${(headed - start).toFixed(1)} body ${(read - headed).toFixed(1)} decode ${decodeMs.toFixed(1)} fromBase64 ${typeof Uint8Array.fromBase64 === 'function'}`)
    }
  }
  await host.invoke('probe_report', { line: 'done', exit: 0 })
})().catch((error) => window.velmoHost.invoke('probe_report', { line: 'failed ' + error.message, exit: 3 }))
