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
  // module preload). With a kept copy on screen the bundle waits until the copy's first frame has
  // been presented, not merely handed to the compositor: the bundle's compilation and evaluation
  // would hold the main thread, and the machine, while that frame is still being rasterised and
  // composited (traced: the first contentful paint came some 240 ms after the copy was in the
  // document, all of it behind the bundle). A hidden window or a tab in the background shows no
  // frame, so it starts at once; a frame that never comes is not waited for beyond a timer. A
  // bundle that cannot be loaded takes the copy off the screen (it would look live and answer
  // nothing) and says so.
  early.startBundle = (url) => {
    let started = false
    const run = () => {
      if (started) return
      started = true
      performance.mark('velmo:bundle')
      import(url).catch((error) => bundleFailed(early, error))
    }
    if (!early.drawn || !early.presented) return run()
    early.presented.then(() => setTimeout(run, 0))
  }

  // Calls `then` once the document's first contentful frame has been presented, as paint timing
  // reports it; where the engine has no paint timing, two frames after now (the first shows
  // what the document holds).
  function afterFirstFrame(then) {
    const supported = typeof PerformanceObserver === 'function' ? PerformanceObserver.supportedEntryTypes || [] : []
    if (supported.includes('paint')) {
      const observer = new PerformanceObserver((list) => {
        if (!list.getEntriesByName('first-contentful-paint').length) return
        observer.disconnect()
        then()
      })
      observer.observe({ type: 'paint', buffered: true })
    } else if (typeof requestAnimationFrame === 'function') {
      requestAnimationFrame(() => requestAnimationFrame(then))
    }
  }
  // The web font's stylesheet is linked for print so it blocks nothing; once loaded it applies.
  document.addEventListener(
    'load',
    (event) => {
      if (event.target instanceof HTMLLinkElement && event.target.id === 'velmo-font') event.target.media = 'all'
    },
    true,
  )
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
  // An address with a query or a fragment (a renew link) starts elsewhere than the kept screen:
  // nothing is drawn, and no click can be given to the wrong profile or channel.
  early.kept = location.search || location.hash ? null : readKept(storage, early.build)
  early.drawKept = () => drawKept(early)

  // Inside the desktop host the requests go through its forwarding, which the host's start
  // script has put in place before this one runs; the head's answer is taken here and its body
  // read by the page (bridge/earlyStart.ts), the way every forwarded answer is.
  const host = window.velmoHost && typeof window.velmoHost.invoke === 'function' ? window.velmoHost : null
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
    // The page refuses any other address when it reads the settings; nothing is sent to one here.
    if (!/^(https:\/\/|http:\/\/(127\.0\.0\.1|localhost|\[::1\])([:/]|$))/.test(base)) return
    const send = (method, url, body) => {
      const headers = body === null ? [] : [['Content-Type', 'application/json']]
      if (host) {
        early.requests.push({ method, url, body, head: settled(Promise.resolve().then(() => host.invoke('http_forward', { method, url, headers, body }))) })
        return
      }
      const answer = fetch(url, { method, headers, body: body ?? undefined }).then(async (r) => ({ status: r.status, body: await r.text() }))
      early.requests.push({ method, url, body, answer: settled(answer) })
    }
    if (!cached('oqee_token')) send('POST', `${base}/api/v5/user/login`, '{"type":"ip"}')
    if (!cached('oqee_channels')) send('GET', `${base}/api/v6/service_plan`, null)
  })

  // The kept copy is trusted only while it goes with the very caches the core will read: same
  // build, same login and line-up update stamps, both younger than one local calendar day (the
  // core's own rule for reusing them) and none in the future (a clock moved back, or a forged
  // stamp, would otherwise keep them fresh until then). A copy that fails is removed: it holds the
  // e-mail address, its code and the line-up.
  function readKept(store, build) {
    let text = null
    try {
      text = store.getItem('velmo_start_view')
    } catch {
      return null
    }
    if (!text) return null
    let copy = null
    try {
      copy = JSON.parse(text)
    } catch {
      copy = null
    }
    const login = store.getItem('oqee_lastUpdate')
    const lineUp = store.getItem('oqee_channels_lastUpdate')
    const now = Date.now()
    const cutoff = new Date(now)
    cutoff.setDate(cutoff.getDate() - 1)
    const young = (stamp) => /^[0-9]{1,15}$/.test(String(stamp)) && Number(stamp) > cutoff.getTime() && Number(stamp) <= now
    const trusted =
      copy !== null &&
      typeof copy === 'object' &&
      copy.format === 1 &&
      copy.build === build &&
      typeof copy.html === 'string' &&
      login !== null &&
      lineUp !== null &&
      copy.loginStamp === login &&
      copy.lineUpStamp === lineUp &&
      young(login) &&
      young(lineUp) &&
      plausible(copy.slices)
    if (trusted) return copy
    try {
      store.removeItem('velmo_start_view')
    } catch {
      // Nothing more to do: it is not drawn.
    }
    return null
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

  // The copy's markup is rebuilt from an allow-list (kept-markup.js), never inserted as markup; it
  // is shown until the views mount and replace it in the same task. A click on it meanwhile is
  // held and replayed on the views' control of the same kind, id and text (bridge/earlyStart.ts):
  // the scroller may order its rows differently, so no position is kept.
  function drawKept(state) {
    const root = document.getElementById('app')
    const kept = state.kept
    if (!root || !kept || kept.html === '' || root.firstChild) return
    let policy = null
    const types = window.trustedTypes
    try {
      // Only for the inert parse: the result is never given to the document as markup.
      if (types && typeof types.createPolicy === 'function') policy = types.createPolicy('velmo-kept', { createHTML: (text) => text })
      state.waitingPictures = rebuildKeptMarkup(kept.html, root, policy)
    } catch {
      root.replaceChildren()
      state.kept = null
      return
    }
    state.drawn = true
    performance.mark('velmo:kept')
    state.clicks = []
    state.holdClick = (event) => {
      if (!state.drawn) return
      event.preventDefault()
      event.stopPropagation()
      const control = event.target instanceof Element ? event.target.closest('button, a, input, select, [role="button"]') : null
      if (control && root.contains(control)) {
        state.clicks.push({ tag: control.tagName, id: control.id, text: control.textContent.trim() })
      }
    }
    root.addEventListener('click', state.holdClick, true)
    // Resolves once the copy's first frame has been presented (see startBundle); at once in a
    // hidden window or a background tab, which show no frame, and after a timer at the latest.
    state.presented = new Promise((resolve) => {
      if (document.visibilityState === 'hidden') return resolve()
      afterFirstFrame(resolve)
      setTimeout(resolve, 400)
    })
    // The copy's pictures load after that frame: each picture of the operator's is a vector
    // document of its own, built on the main thread, and a dozen of them held the first frame
    // back by some 150 ms (traced). The operator's wait for the settings to say which hosts are
    // its own.
    Promise.all([state.settings, state.presented]).then(([{ value }]) => {
      const origins = value && value.text ? pictureOrigins(value.text) : []
      for (const [picture, address] of state.waitingPictures.splice(0)) {
        if (picture.isConnected && (address.own || origins.includes(new URL(address.href).origin))) picture.setAttribute('src', address.href)
      }
    })
  }

  // The bundle could not be loaded: the copy leaves the screen and the page says what happened.
  function bundleFailed(state, error) {
    const root = document.getElementById('app')
    if (state.drawn && root) {
      state.drawn = false
      root.removeEventListener('click', state.holdClick, true)
      root.replaceChildren()
    }
    state.clicks = []
    if (!root || root.hasAttribute('data-v-app')) return
    const box = document.createElement('div')
    box.setAttribute('role', 'alert')
    box.id = 'start-failure'
    box.style.cssText = 'max-width:36rem;margin:5rem auto 0;padding:1rem;font-size:1rem'
    const text = document.createElement('p')
    text.textContent = "La page n'a pas pu se charger (" + String((error && error.message) || error) + '). Vérifiez la connexion, puis rechargez la page.'
    const reload = document.createElement('button')
    reload.type = 'button'
    reload.textContent = 'Recharger la page'
    reload.style.cssText = 'margin-top:0.75rem;padding:0.25rem 0.75rem;border:1px solid currentColor;border-radius:0.375rem'
    reload.addEventListener('click', () => location.reload())
    box.append(text, reload)
    root.replaceChildren(box)
  }
})()
