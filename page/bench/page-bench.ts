// The page benchmark (not a test): headless Chromium against the simulator.
//  (a) first visit: page start to channel list rendered, against a minimal page that makes the
//      same two requests and writes the count; the ratio is the cost of the module, Vue and the
//      views; with the phases of the page's start;
//  (a') later start: the same with a warm browser cache and the day's cached login and line-up,
//      against a minimal page that reads the cached line-up from local storage and writes it;
//      for both, the first contentful paint too, since the list can be in the document some time
//      before a frame shows it;
//  (b) one click to DOM updated over a scripted selection walk: median, p95, max, and where the
//      time of the slowest clicks goes (core, slice merge, Vue render, layout);
//  (c) raw and gzip sizes of the built JavaScript, WebAssembly and CSS, with what the first
//      screen loads apart from what later views load when first needed.
// Times are read inside the page (performance.now(), from navigation start) so no polling of
// the driver is counted. No fake clock and no request interception here: both would put the
// driver between the page and its timers or requests. The simulator runs on the real clock.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { fileURLToPath } from 'node:url'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { launchBrowser, openContext } from '../tests/support/browser'
import { distDir, serveDist } from '../tests/support/static-server'
import { startSimulator } from '../tests/support/simulator'
import { attribution, traceCategories, type PageTiming, type TraceEvent } from './trace'

const STARTS = Number(process.env.VELMO_BENCH_STARTS ?? 9)
const WALKS = Number(process.env.VELMO_BENCH_WALKS ?? 8)

// Records when the first element matching `selector` has text, from navigation start.
// Also records the document's first contentful paint, when the list was first seen.
const readyMark = (selector: string) => `
  window.__ready = 0;
  window.__painted = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) if (entry.name === 'first-contentful-paint') window.__painted = entry.startTime;
  }).observe({ type: 'paint', buffered: true });
  new MutationObserver((_, observer) => {
    const el = document.querySelector(${JSON.stringify(selector)});
    if (el && el.textContent.trim() !== '') { window.__ready = performance.now(); observer.disconnect(); }
  }).observe(document, { subtree: true, childList: true, characterData: true });
`

type Phases = Record<string, number[]>

// The network side of a start, from Resource Timing: when the document, the script bundle and
// the module had arrived.
function transferPhases() {
  const navigation = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined
  const resources = performance.getEntriesByType('resource') as PerformanceResourceTiming[]
  const entry = resources.find((r) => /\/assets\/index-[^/]*\.js$/.test(r.name))
  const wasm = resources.find((r) => r.name.endsWith('.wasm'))
  const out: [string, number][] = []
  if (navigation) out.push(['document', navigation.responseEnd])
  if (entry) out.push(['bundle', entry.responseEnd])
  if (wasm) out.push(['wasm fetched', wasm.responseEnd])
  return out
}

async function timeStart(context: BrowserContext, url: string, selector: string, phases?: Phases, paints?: number[]): Promise<number> {
  const page = await context.newPage()
  await page.addInitScript(readyMark(selector))
  await page.goto(url)
  await page.waitForFunction(() => (window as unknown as { __ready: number }).__ready > 0, null, { timeout: 20_000 })
  const ms = await page.evaluate(() => (window as unknown as { __ready: number }).__ready)
  if (paints) {
    await page.waitForFunction(() => (window as unknown as { __painted: number }).__painted > 0, null, { timeout: 20_000 })
    paints.push(await page.evaluate(() => (window as unknown as { __painted: number }).__painted))
  }
  if (phases) {
    // Marks set after the list showed (the core taking over a kept copy) count too.
    await page.waitForTimeout(300)
    const marks = await page.evaluate(() => performance.getEntriesByType('mark').map((m) => [m.name, m.startTime] as const))
    for (const [name, at] of [...marks, ...(await page.evaluate(transferPhases))]) (phases[name.replace('velmo:', '')] ??= []).push(at)
    ;(phases['list painted'] ??= []).push(ms)
  }
  await page.close()
  return ms
}

// One more start, traced: where its time went, as lines for the output. The page records its
// phases as measures (window.__velmoTrace); the list in the document and the first contentful
// paint are added as marks. `heldFrom` names the mark from which the first frame is awaited.
async function tracedStart(browser: Browser, context: BrowserContext, url: string, selector: string, heldFrom?: string) {
  const page = await context.newPage()
  await page.addInitScript(readyMark(selector))
  await page.addInitScript(() => {
    ;(window as unknown as { __velmoTrace: boolean }).__velmoTrace = true
  })
  await browser.startTracing(page, { categories: traceCategories })
  let buffer: Buffer
  try {
    await page.goto(url)
    await page.waitForFunction(() => (window as unknown as { __ready: number }).__ready > 0, null, { timeout: 20_000 })
    await page.waitForFunction(() => (window as unknown as { __painted: number }).__painted > 0, null, { timeout: 20_000 })
    await page.waitForTimeout(400)
  } finally {
    buffer = await browser.stopTracing()
  }
  const timing: PageTiming = await page.evaluate(() => {
    const w = window as unknown as { __ready: number; __painted: number }
    const own = (name: string) => name.startsWith('velmo:')
    return {
      marks: [
        ...performance.getEntriesByType('mark').filter((m) => own(m.name)).map((m) => [m.name, m.startTime] as [string, number]),
        ['list in document', w.__ready] as [string, number],
        ['first contentful paint', w.__painted] as [string, number],
      ],
      measures: performance
        .getEntriesByType('measure')
        .filter((m) => own(m.name))
        .map((m) => [m.name, m.startTime, m.duration] as [string, number, number]),
    }
  })
  await page.close()
  // VELMO_BENCH_TRACE_DIR keeps the traces, for DevTools' performance panel.
  const keep = process.env.VELMO_BENCH_TRACE_DIR
  if (keep) writeFileSync(`${keep}/${new URL(url).pathname.replace(/\W+/g, '-')}${heldFrom ? 'later' : 'first'}-${Date.now()}.json`, buffer)
  const events = (JSON.parse(buffer.toString('utf8')) as { traceEvents: TraceEvent[] }).traceEvents
  return attribution(events, url, timing, heldFrom)
}

// A first visit that stays until the page has kept its first screen for the next start (the
// copy is written when the page is idle; on a busy machine that can take a while). A build that
// keeps nothing is simply left after a few seconds.
async function keepFirstScreen(context: BrowserContext, url: string) {
  const page = await context.newPage()
  await page.goto(url)
  await page.locator('.channel-row').first().waitFor({ timeout: 20_000 })
  await page
    .waitForFunction(() => localStorage.getItem('velmo_start_view') !== null, null, { timeout: 5_000 })
    .catch(() => {})
  await page.close()
}

interface Click {
  step: string
  total: number
  core: number
  merge: number
  render: number
  layout: number
}

// Clicks an element and resolves with the time until the DOM below `root` next changes, split
// into the core's entry points, the slice merge, Vue's render and the layout that follows.
async function clickToDom(page: Page, step: string, selector: string, nth = 0): Promise<Click> {
  const target = page.locator(selector).nth(nth)
  await target.waitFor()
  const timing = await target.evaluate(
    (el) =>
      new Promise<Omit<Click, 'step'>>((resolve) => {
        const root = document.getElementById('app')!
        // An older build records nothing: its split reads as all render.
        const profile = (window as unknown as { __velmoProfile?: { core: number; merge: number }[] }).__velmoProfile ?? []
        profile.length = 0
        let t0 = 0
        let handled = 0
        const observer = new MutationObserver(() => {
          observer.disconnect()
          const dom = performance.now()
          void document.body.offsetHeight
          const laidOut = performance.now()
          const core = profile.reduce((sum, p) => sum + p.core, 0)
          const merge = profile.reduce((sum, p) => sum + p.merge, 0)
          resolve({ total: dom - t0, core, merge, render: dom - handled, layout: laidOut - dom })
        })
        observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true })
        t0 = performance.now()
        ;(el as HTMLElement).click()
        handled = performance.now()
      }),
  )
  return { step, ...timing }
}

function quantile(sorted: number[], q: number) {
  const i = Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)
  return sorted[Math.max(0, i)]
}
const median = (xs: number[]) => quantile([...xs].sort((a, b) => a - b), 0.5)

function sizes() {
  const assets = `${distDir}assets/`
  const index = readFileSync(`${distDir}index.html`, 'utf8')
  const sums = {
    js: { raw: 0, gzip: 0 },
    wasm: { raw: 0, gzip: 0 },
    css: { raw: 0, gzip: 0 },
    firstScreenJs: { raw: 0, gzip: 0 },
  }
  for (const file of readdirSync(assets)) {
    const kind = file.endsWith('.js') ? 'js' : file.endsWith('.wasm') ? 'wasm' : file.endsWith('.css') ? 'css' : null
    if (!kind) continue
    const bytes = readFileSync(`${assets}${file}`)
    const gzip = gzipSync(bytes, { level: 9 }).length
    sums[kind].raw += bytes.length
    sums[kind].gzip += gzip
    // What the document itself asks for (entry and preloaded chunks) is on the first screen's path.
    if (kind === 'js' && index.includes(`assets/${file}`)) {
      sums.firstScreenJs.raw += bytes.length
      sums.firstScreenJs.gzip += gzip
    }
  }
  return sums
}

function phaseLine(phases: Phases) {
  return Object.entries(phases)
    .map(([name, at]) => [name, median(at)] as const)
    .sort((a, b) => a[1] - b[1])
    .map(([name, at]) => `${name} ${at.toFixed(0)}`)
    .join(', ')
}

async function main() {
  const simulator = await startSimulator({ args: ['--profiles=1'] })
  const server = await serveDist(simulator.pageSettings(), {
    '/baseline.html': fileURLToPath(new URL('./minimal.html', import.meta.url)),
    '/baseline-cached.html': fileURLToPath(new URL('./minimal-cached.html', import.meta.url)),
  })
  const browser: Browser = await launchBrowser()
  try {
    console.log(`Chromium ${browser.version()}, ${STARTS} starts each, ${WALKS} selection walks`)

    // (a) Interleaved, so both pages see the same machine load; a fresh context (empty cache
    // and storage) for every start.
    const fresh = async (url: string, selector: string, phases?: Phases, paints?: number[]) => {
      const context = await openContext(browser, { loopbackOnly: false })
      try {
        return await timeStart(context, url, selector, phases, paints)
      } finally {
        await context.close()
      }
    }
    const firstPhases: Phases = {}
    const app: number[] = []
    const base: number[] = []
    const appPaint: number[] = []
    const basePaint: number[] = []
    await fresh(server.url, '.channel-row') // warm the disk cache and the simulator
    for (let i = 0; i < STARTS; i++) {
      base.push(await fresh(`${server.url}baseline.html`, '#count', undefined, basePaint))
      app.push(await fresh(server.url, '.channel-row', firstPhases, appPaint))
    }
    console.log(`    first-visit phases from navigation start (medians, ms): ${phaseLine(firstPhases)}`)
    console.log(
      `(a) first visit, start to channel list: page ${median(app).toFixed(1)} ms, minimal page ${median(base).toFixed(1)} ms (medians), ratio ${(median(app) / median(base)).toFixed(2)}`,
    )
    console.log(
      `    first contentful paint: page ${median(appPaint).toFixed(1)} ms, minimal page ${median(basePaint).toFixed(1)} ms (medians), ratio ${(median(appPaint) / median(basePaint)).toFixed(2)}`,
    )
    {
      const context = await openContext(browser, { loopbackOnly: false })
      try {
        console.log('    first visit, traced (ms from navigation start; main thread by kind of work):')
        for (const line of await tracedStart(browser, context, server.url, '.channel-row')) console.log(line)
      } finally {
        await context.close()
      }
    }

    // (a') One context kept: the first visit fills the browser cache and local storage, then
    // every start is a returning user's.
    const warm = await openContext(browser, { loopbackOnly: false })
    const laterPhases: Phases = {}
    const laterApp: number[] = []
    const laterBase: number[] = []
    const laterAppPaint: number[] = []
    const laterBasePaint: number[] = []
    await keepFirstScreen(warm, server.url)
    await timeStart(warm, `${server.url}baseline-cached.html`, '#count')
    for (let i = 0; i < STARTS; i++) {
      laterBase.push(await timeStart(warm, `${server.url}baseline-cached.html`, '#count', undefined, laterBasePaint))
      laterApp.push(await timeStart(warm, server.url, '.channel-row', laterPhases, laterAppPaint))
    }
    console.log('    later start, traced (ms from navigation start; main thread by kind of work):')
    for (const line of await tracedStart(browser, warm, server.url, '.channel-row', 'velmo:kept')) console.log(line)
    console.log('    the minimal cached page, traced:')
    for (const line of await tracedStart(browser, warm, `${server.url}baseline-cached.html`, '#count')) console.log(line)
    await warm.close()
    console.log(`    later-start phases from navigation start (medians, ms): ${phaseLine(laterPhases)}`)
    console.log(
      `(a') later start, start to channel list: page ${median(laterApp).toFixed(1)} ms, minimal page ${median(laterBase).toFixed(1)} ms (medians), ratio ${(median(laterApp) / median(laterBase)).toFixed(2)}`,
    )
    console.log(
      `    first contentful paint: page ${median(laterAppPaint).toFixed(1)} ms, minimal page ${median(laterBasePaint).toFixed(1)} ms (medians), ratio ${(median(laterAppPaint) / median(laterBasePaint)).toFixed(2)}`,
    )

    // (b) A scripted walk, repeated: channel, day, slot, three programmes, back to the channels.
    const context = await openContext(browser, { loopbackOnly: false })
    await context.addInitScript(() => {
      ;(window as unknown as { __velmoProfile: unknown[] }).__velmoProfile = []
    })
    const page = await context.newPage()
    await page.goto(server.url)
    const clicks: Click[] = []
    const step = async (click: Promise<Click>) => clicks.push(await click)
    for (let walk = 0; walk < WALKS; walk++) {
      await step(clickToDom(page, 'channel', '.channel-row:visible button', walk % 5))
      await step(clickToDom(page, 'day', '#card-days li button', 1 + (walk % 3)))
      await step(clickToDom(page, 'slot', '#card-slots li button', 3))
      await page.locator('.programme-row').nth(3).waitFor()
      await step(clickToDom(page, 'programme', '.programme-row button', 1))
      await step(clickToDom(page, 'programme', '.programme-row button', 2))
      await step(clickToDom(page, 'programme', '.programme-row button', 0))
      await step(clickToDom(page, 'back to channels', '#summary-channel .summary-change'))
    }
    await context.close()
    const sorted = [...clicks].sort((x, y) => x.total - y.total)
    const totals = sorted.map((c) => c.total)
    console.log(
      `(b) click to DOM updated over ${clicks.length} clicks: median ${quantile(totals, 0.5).toFixed(2)} ms, p95 ${quantile(totals, 0.95).toFixed(2)} ms, max ${totals[totals.length - 1].toFixed(2)} ms`,
    )
    const steps = [...new Set(clicks.map((c) => c.step))]
    console.log(
      `    per control (medians): ${steps.map((name) => `${name} ${median(clicks.filter((c) => c.step === name).map((c) => c.total)).toFixed(2)} ms`).join(', ')}`,
    )
    const slowest = sorted.slice(Math.floor(sorted.length * 0.95))
    console.log(`    slowest 5 % (core + merge + Vue render = to DOM; then layout), ms:`)
    for (const c of slowest) {
      console.log(
        `      ${c.step}: ${c.core.toFixed(2)} + ${c.merge.toFixed(2)} + ${c.render.toFixed(2)} = ${c.total.toFixed(2)}; layout ${c.layout.toFixed(2)}`,
      )
    }

    // (c)
    const s = sizes()
    const kb = (n: number) => `${(n / 1024).toFixed(1)} KiB`
    const both = (x: { raw: number; gzip: number }) => `${kb(x.gzip)} gzip / ${kb(x.raw)} raw`
    console.log(
      `(c) JS ${both(s.js)} (first screen ${both(s.firstScreenJs)}), WebAssembly ${both(s.wasm)}, CSS ${both(s.css)}, total ${kb(s.js.gzip + s.wasm.gzip + s.css.gzip)} gzip`,
    )
  } finally {
    await browser.close()
    await server.close()
    await simulator.stop()
  }
}

main().catch((error) => {
  console.error(error)
  process.exit(1)
})
