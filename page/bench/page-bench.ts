// The page benchmark (not a test): headless Chromium against the simulator.
//  (a) page start to channel list rendered, against a minimal page that makes the same two
//      requests and writes the count; the ratio is the cost of the module, Vue and the views;
//  (b) one click to DOM updated over a scripted selection walk: median and 95th percentile;
//  (c) gzip sizes of the built JavaScript, WebAssembly and CSS.
// Times are read inside the page (performance.now(), from navigation start) so no polling of
// the driver is counted. No fake clock and no request interception here: both would put the
// driver between the page and its timers or requests. The simulator runs on the real clock.
import { readdirSync, readFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { fileURLToPath } from 'node:url'
import type { Browser, Page } from 'playwright-core'
import { launchBrowser, openContext } from '../tests/support/browser'
import { distDir, serveDist } from '../tests/support/static-server'
import { startSimulator } from '../tests/support/simulator'

const STARTS = Number(process.env.VELMO_BENCH_STARTS ?? 9)
const WALKS = Number(process.env.VELMO_BENCH_WALKS ?? 8)

// Records when the first element matching `selector` has text, from navigation start.
const readyMark = (selector: string) => `
  window.__ready = 0;
  new MutationObserver((_, observer) => {
    const el = document.querySelector(${JSON.stringify(selector)});
    if (el && el.textContent.trim() !== '') { window.__ready = performance.now(); observer.disconnect(); }
  }).observe(document, { subtree: true, childList: true, characterData: true });
`

const phases: Record<string, number[]> = {}

async function timeStart(browser: Browser, url: string, selector: string): Promise<number> {
  const context = await openContext(browser, { loopbackOnly: false })
  const page = await context.newPage()
  await page.addInitScript(readyMark(selector))
  await page.goto(url)
  await page.waitForFunction(() => (window as unknown as { __ready: number }).__ready > 0, null, { timeout: 20_000 })
  const ms = await page.evaluate(() => (window as unknown as { __ready: number }).__ready)
  const marks = await page.evaluate(() => performance.getEntriesByType('mark').map((m) => [m.name, m.startTime] as const))
  for (const [name, at] of marks) (phases[name] ??= []).push(at)
  await context.close()
  return ms
}

// Clicks an element and resolves with the time until the DOM below `root` next changes.
async function clickToDom(page: Page, selector: string, nth = 0): Promise<number> {
  const target = page.locator(selector).nth(nth)
  await target.waitFor()
  return target.evaluate(
    (el) =>
      new Promise<number>((resolve) => {
        const root = document.getElementById('app')!
        let t0 = 0
        const observer = new MutationObserver(() => {
          observer.disconnect()
          resolve(performance.now() - t0)
        })
        observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true })
        t0 = performance.now()
        ;(el as HTMLElement).click()
      }),
  )
}

function quantile(sorted: number[], q: number) {
  const i = Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)
  return sorted[Math.max(0, i)]
}
const median = (xs: number[]) => quantile([...xs].sort((a, b) => a - b), 0.5)

function gzipSizes() {
  const assets = `${distDir}assets/`
  const sums = { js: 0, wasm: 0, css: 0 }
  for (const file of readdirSync(assets)) {
    const kind = file.endsWith('.js') ? 'js' : file.endsWith('.wasm') ? 'wasm' : file.endsWith('.css') ? 'css' : null
    if (kind) sums[kind] += gzipSync(readFileSync(`${assets}${file}`), { level: 9 }).length
  }
  return sums
}

async function main() {
  const simulator = await startSimulator({ args: ['--profiles=1'] })
  const server = await serveDist(simulator.pageSettings(), {
    '/baseline.html': fileURLToPath(new URL('./minimal.html', import.meta.url)),
  })
  const browser = await launchBrowser()
  try {
    console.log(`Chromium ${browser.version()}, ${STARTS} starts each, ${WALKS} selection walks`)

    // (a) Interleaved, so both pages see the same machine load.
    const app: number[] = []
    const base: number[] = []
    await timeStart(browser, server.url, '.channel-row') // warm the disk cache and the simulator
    for (let i = 0; i < STARTS; i++) {
      base.push(await timeStart(browser, `${server.url}baseline.html`, '#count'))
      app.push(await timeStart(browser, server.url, '.channel-row'))
    }
    const a = median(app)
    const b = median(base)
    const phaseText = Object.entries(phases)
      .map(([name, at]) => `${name.replace('velmo:', '')} ${median(at).toFixed(0)} ms`)
      .join(', ')
    console.log(`    page phases from navigation start (medians): ${phaseText}`)
    console.log(`(a) start to channel list: page ${a.toFixed(1)} ms, minimal page ${b.toFixed(1)} ms (medians), ratio ${(a / b).toFixed(2)}`)

    // (b) A scripted walk, repeated: channel, day, slot, three programmes, back to the channels.
    const context = await openContext(browser, { loopbackOnly: false })
    const page = await context.newPage()
    await page.goto(server.url)
    const steps: Record<string, number[]> = {}
    const step = async (name: string, ms: Promise<number>) => (steps[name] ??= []).push(await ms)
    for (let walk = 0; walk < WALKS; walk++) {
      await step('channel', clickToDom(page, '.channel-row:visible button', walk % 5))
      await step('day', clickToDom(page, '#card-days li button', 1 + (walk % 3)))
      await step('slot', clickToDom(page, '#card-slots li button', 3))
      await page.locator('.programme-row').nth(3).waitFor()
      await step('programme', clickToDom(page, '.programme-row button', 1))
      await step('programme', clickToDom(page, '.programme-row button', 2))
      await step('programme', clickToDom(page, '.programme-row button', 0))
      await step('back to channels', clickToDom(page, '#summary-channel .summary-change'))
    }
    const clicks = Object.values(steps).flat()
    await context.close()
    const sorted = [...clicks].sort((x, y) => x - y)
    console.log(
      `(b) click to DOM updated over ${clicks.length} clicks: median ${quantile(sorted, 0.5).toFixed(2)} ms, p95 ${quantile(sorted, 0.95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`,
    )

    console.log(
      `    per control (medians): ${Object.entries(steps)
        .map(([name, ms]) => `${name} ${median(ms).toFixed(2)} ms`)
        .join(', ')}`,
    )

    // (c)
    const sizes = gzipSizes()
    const kb = (n: number) => `${(n / 1024).toFixed(1)} KiB`
    console.log(`(c) gzip: JS ${kb(sizes.js)}, WebAssembly ${kb(sizes.wasm)}, CSS ${kb(sizes.css)}, total ${kb(sizes.js + sizes.wasm + sizes.css)}`)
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
