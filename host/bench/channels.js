// Benchmark probe: reports whether the page's kept first screen was in local storage when the
// document loaded, then once the channel list is there and painted, and whether the list first
// found was the kept copy (drawn before the core's own line-up reached the views).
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
      // The page marks when the core's own line-up first reaches the views: rows found before
      // that are the kept copy's.
      const copy = performance.getEntriesByName('velmo:channels').length === 0
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          say('listed')
          say('copy ' + (copy ? 'shown' : 'not-shown'))
        }),
      )
    } else requestAnimationFrame(wait)
  }
  wait()
})()
