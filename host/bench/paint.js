// Benchmark probe: reports once the page's view is mounted and the next frame has been painted.
;(() => {
  if (window.top !== window) return
  const report = () => {
    if (window.velmoHost) window.velmoHost.invoke('probe_report', { line: 'painted' })
    else window.webkit.messageHandlers.bench.postMessage('painted')
  }
  const wait = () => {
    if (document.querySelector('#app')?.children.length) {
      requestAnimationFrame(() => requestAnimationFrame(report))
    } else {
      requestAnimationFrame(wait)
    }
  }
  wait()
})()
