// Inlined into the head of index.html at build time, so it runs with the document's first bytes,
// while the script bundle is still on its way: it asks for the settings, compiles the module as
// it streams in, and, on a first visit (nothing cached), sends the two requests the core makes
// first. The page takes each of them over once (bridge/earlyStart.ts); whatever fails here is
// simply done again there, so this script can only make the start sooner.
;(() => {
  const early = (window.velmoEarly = { wasmUrl: '%VELMO_WASM_URL%' })
  const settled = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }))

  early.settings = settled(
    fetch('./settings.json', { cache: 'no-store' }).then(async (r) => ({ status: r.status, text: r.ok ? await r.text() : '' })),
  )

  if (early.wasmUrl && typeof WebAssembly.compileStreaming === 'function') {
    early.module = settled(WebAssembly.compileStreaming(fetch(early.wasmUrl, { credentials: 'same-origin' })))
  }

  // Inside the desktop host every request goes through its forwarding, which starts later.
  if (window.velmoHost) return
  let cached = () => true
  try {
    const storage = window.localStorage
    cached = (key) => storage.getItem(key) !== null
  } catch {
    return
  }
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
})()
