// Test probe (VELMO_HOST_TEST_PROBE, run at the document's end): a returning user's start.
// PROBE.visit 'first': waits for the channel list, then for the page to keep its first screen
// for the next start. PROBE.visit 'later': reports what the document held when its parsing ended
// and what the window's first frames showed: the kept copy's rows (drawn by the document's head,
// or by the views from the kept slices) or nothing yet; then waits for the core's own list.
;(() => {
  if (window.top !== window) return
  const host = window.velmoHost
  const report = (line, exit) => host.invoke('probe_report', exit === undefined ? { line } : { line, exit })
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()))
  const rows = () => [...document.querySelectorAll('#app .channel-row')].filter((row) => row.getBoundingClientRect().height > 0).length
  const kept = () => {
    try {
      return localStorage.getItem('velmo_start_view') !== null
    } catch {
      return false
    }
  }
  const mounted = () => document.getElementById('app')?.hasAttribute('data-v-app') ?? false
  const mark = (name) => performance.getEntriesByName(name).length > 0
  const until = async (test, tries = 300) => {
    for (let i = 0; i < tries && !test(); i++) await pause(50)
    return test()
  }

  const first = async () => {
    await until(() => rows() > 0)
    report('listed ' + rows())
    // The login and the line-up, asked for by the document's head through the host's forwarding
    // while the bundle was still on its way, and answered to the core from there.
    report('early-taken ' + ((window.velmoEarly && window.velmoEarly.taken) || 0))
    report('stored ' + ((await until(kept)) ? 'yes' : 'no'))
    report('bye', 0)
  }

  const later = async () => {
    report('stored-at-end ' + (kept() ? 'yes' : 'no'))
    report('rows-at-end ' + rows() + ' ' + (mounted() ? 'views' : 'head'))
    // A frame's callbacks run before it is painted: the one after the second callback has shown
    // what the first found.
    await frame()
    const seen = rows()
    const by = mounted() ? (mark('velmo:copy') && !mark('velmo:channels') ? 'copy' : 'core') : 'head'
    await frame()
    report('first-frame rows ' + seen + ' ' + (seen ? by : 'none'))
    report('copy-drawn ' + (mark('velmo:kept') || mark('velmo:copy') ? 'yes' : 'no'))
    // Paint timing says when the first frame with content was presented: the copy's, if it came
    // before the bundle was even evaluated (the mark its first line sets).
    const at = (name) => (performance.getEntriesByName(name)[0] || {}).startTime
    const painted = await new Promise((resolve) => {
      const seen = () => at('first-contentful-paint')
      if (seen() !== undefined) return resolve(seen())
      try {
        new PerformanceObserver(() => seen() !== undefined && resolve(seen())).observe({ type: 'paint', buffered: true })
      } catch {
        resolve(undefined)
      }
      setTimeout(() => resolve(seen()), 5000)
    })
    await until(() => mark('velmo:script'))
    const script = at('velmo:script')
    report(
      'first-paint ' +
        (painted === undefined ? 'unreported' : painted < script ? 'before-bundle' : 'after-bundle') +
        ' (paint ' + Math.round(painted ?? -1) + ', kept ' + Math.round(at('velmo:kept') ?? -1) + ', bundle evaluated ' + Math.round(script ?? -1) + ')',
    )
    await until(() => mark('velmo:channels'))
    report('core-list ' + (mark('velmo:channels') ? rows() : 0))
    report('bye', 0)
  }

  const run = PROBE.visit === 'first' ? first : later
  run().catch((error) => report('probe-failed ' + error.message, 3))
})()
