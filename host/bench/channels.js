// Benchmark probe: reports whether the page's kept first screen was in local storage when the
// document loaded, then once the channel list is there and painted, and whether the page showed
// its kept copy by then.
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
    if (document.querySelector('.channel-row')) {
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          say('listed')
          // Whether the list painted came from the kept copy (the page marks when it shows one).
          say('copy ' + (performance.getEntriesByName('velmo:copy').length > 0 ? 'shown' : 'not-shown'))
        }),
      )
    } else requestAnimationFrame(wait)
  }
  wait()
})()
