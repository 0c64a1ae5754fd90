// Benchmark probe: reads one large forwarded body through the page side of forwarding, several
// times, and reports the milliseconds of each read with its two phases: the head (the bridge
// call that answers once status and headers are in) and the body (the endpoint's stream read
// whole). PROBE.url is prepended by the harness.
;(async () => {
  if (window.top !== window) return
  const host = window.velmoHost
  for (let round = 0; round < PROBE.rounds; round++) {
    const start = performance.now()
    const head = await host.invoke('http_forward', { method: 'GET', url: PROBE.url, headers: [] })
    const headed = performance.now()
    // Builds without the bridge's body reader read the endpoint's stream.
    const response = host.body ? await host.body(head) : await fetch('velmo-ipc://host/body/' + head.request)
    const body = await response.arrayBuffer()
    const read = performance.now()
    await host.invoke('http_forward_end', { request: head.request })
    const ms = performance.now() - start
    await host.invoke('probe_report', {
      line: `page-read ${body.byteLength} ${ms.toFixed(1)} head ${(headed - start).toFixed(1)} body ${(read - headed).toFixed(1)}`,
    })
  }
  await host.invoke('probe_report', { line: 'done', exit: 0 })
})().catch((error) => window.velmoHost.invoke('probe_report', { line: 'failed ' + error.message, exit: 3 }))
