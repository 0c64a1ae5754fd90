// Benchmark probe: reports whether the page's kept first screen was in local storage when the
// document loaded, then once the channel list is there and painted.
;(() => {
  if (window.top !== window) return
  const say = (line) =>
    window.velmoHost ? window.velmoHost.invoke('probe_report', { line }) : window.webkit.messageHandlers.bench.postMessage(line)
  let kept = 'no'
  try {
    if (localStorage.getItem('velmo_start_view') !== null) kept = 'yes'
  } catch {
    kept = 'unavailable'
  }
  say('kept ' + kept)
  const wait = () => {
    if (document.querySelector('.channel-row')) requestAnimationFrame(() => requestAnimationFrame(() => say('listed')))
    else requestAnimationFrame(wait)
  }
  wait()
})()
