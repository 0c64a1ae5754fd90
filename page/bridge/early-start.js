// Inlined into the head of index.html at build time, so it runs with the document's first bytes,
// while the script bundle is still on its way: it asks for the settings, compiles the module as
// it streams in, and, on a first visit (nothing cached), sends the two requests the core makes
// first. The page takes each of them over once (bridge/earlyStart.ts); whatever fails here is
// simply done again there, so this script can only make the start sooner.
//
// On a later start it also reads the first screen kept from the last start and, when it still
// describes the caches the core is about to read, draws it as soon as the body has its root
// (velmoEarly.drawKept, called from there), before the bundle has even been evaluated.
;(() => {
  const early = (window.velmoEarly = { wasmUrl: '%VELMO_WASM_URL%', build: '%VELMO_WASM_URL% %VELMO_ENTRY_URL%' })

  // Called at the end of the body with the page's script bundle (fetched since the head, as a
  // module preload). With a kept copy on screen the bundle waits for the next frame, so the copy
  // is painted before the bundle's evaluation holds the main thread.
  early.startBundle = (url) => {
    const run = () => import(url)
    if (early.drawn && typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0))
    else run()
  }
  const settled = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }))

  early.settings = settled(
    fetch('./settings.json', { cache: 'no-store' }).then(async (r) => ({ status: r.status, text: r.ok ? await r.text() : '' })),
  )

  if (early.wasmUrl && typeof WebAssembly.compileStreaming === 'function') {
    early.module = settled(WebAssembly.compileStreaming(fetch(early.wasmUrl, { credentials: 'same-origin' })))
  }

  let storage = null
  try {
    storage = window.localStorage
  } catch {
    return
  }
  if (!storage) return
  early.kept = readKept(storage, early.build)
  early.drawKept = () => drawKept(early)

  // Inside the desktop host every request goes through its forwarding, which starts later.
  if (window.velmoHost) return
  const cached = (key) => storage.getItem(key) !== null
  early.requests = []
  early.settings.then(({ value }) => {
    if (!value || !value.text) return
    let base = ''
    try {
      const parsed = JSON.parse(value.text)
      if (parsed && typeof parsed.operatorApiBase === 'string') base = parsed.operatorApiBase.replace(/\/+$/, '')
    } catch {
      return
    }
    if (!/^https?:\/\//.test(base)) return
    const send = (method, url, body) => {
      const headers = body === null ? [] : [['Content-Type', 'application/json']]
      const answer = fetch(url, { method, headers, body: body ?? undefined }).then(async (r) => ({ status: r.status, body: await r.text() }))
      early.requests.push({ method, url, body, answer: settled(answer) })
    }
    if (!cached('oqee_token')) send('POST', `${base}/api/v5/user/login`, '{"type":"ip"}')
    if (!cached('oqee_channels')) send('GET', `${base}/api/v6/service_plan`, null)
  })

  // The kept copy is trusted only while it goes with the very caches the core will read: same
  // build, same login and line-up update stamps, both younger than one local calendar day (the
  // core's own rule for reusing them). Anything else is ignored and the page starts as before.
  function readKept(store, build) {
    try {
      const text = store.getItem('velmo_start_view')
      if (!text) return null
      const copy = JSON.parse(text)
      const login = store.getItem('oqee_lastUpdate')
      const lineUp = store.getItem('oqee_channels_lastUpdate')
      const cutoff = new Date()
      cutoff.setDate(cutoff.getDate() - 1)
      const young = (stamp) => Number.isFinite(Number(stamp)) && Number(stamp) > cutoff.getTime()
      const trusted =
        copy !== null &&
        typeof copy === 'object' &&
        copy.format === 1 &&
        copy.build === build &&
        login !== null &&
        lineUp !== null &&
        copy.loginStamp === login &&
        copy.lineUpStamp === lineUp &&
        young(login) &&
        young(lineUp) &&
        plausible(copy.slices)
      return trusted ? copy : null
    } catch {
      return null
    }
  }

  // Enough of the slices' shape for the first screen's views to read without failing.
  function plausible(slices) {
    const object = (value) => typeof value === 'object' && value !== null && !Array.isArray(value)
    return (
      object(slices) &&
      object(slices.oqee) &&
      Array.isArray(slices.oqee.profiles) &&
      Array.isArray(slices.oqee.channels) &&
      Array.isArray(slices.filteredChannels) &&
      object(slices.loading) &&
      object(slices.modals)
    )
  }

  // The copy's markup is the page's own, serialised from its root after the core drew that
  // screen; it is shown until the views mount and replace it in the same task. A click on it
  // meanwhile is held and replayed on the views' control of the same kind, id and text
  // (bridge/earlyStart.ts): the scroller may order its rows differently, so no position is kept.
  function drawKept(state) {
    const root = document.getElementById('app')
    const kept = state.kept
    if (!root || !kept || typeof kept.html !== 'string' || kept.html === '' || root.firstChild) return
    root.innerHTML = kept.html
    state.drawn = true
    state.clicks = []
    root.addEventListener(
      'click',
      (event) => {
        if (!state.drawn) return
        event.preventDefault()
        event.stopPropagation()
        const control = event.target instanceof Element ? event.target.closest('button, a, input, select, [role="button"]') : null
        if (control && root.contains(control)) {
          state.clicks.push({ tag: control.tagName, id: control.id, text: control.textContent.trim() })
        }
      },
      true,
    )
  }
})()
