// The kept first screen comes from local storage, which anything that once ran on this origin may
// have written. Whatever it holds, the start draws no markup from it, runs nothing from it, loads
// no picture from outside the operator's hosts, keeps no copy whose stamps lie, draws nothing on
// an address that starts elsewhere, and never leaves a dead copy on screen.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { openContext, watchErrors } from './support/browser'
import { useStack } from './support/stack'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = new Date('2026-01-05T19:30:00Z')
const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })

// A loopback server that counts what reaches it: a tracking picture would.
let tracker: Server
let trackerUrl = ''
const trackerHits: string[] = []
beforeAll(async () => {
  tracker = createServer((req, res) => {
    trackerHits.push(req.url ?? '')
    res.writeHead(204).end()
  })
  await new Promise<void>((resolve) => tracker.listen(0, '127.0.0.1', resolve))
  trackerUrl = `http://127.0.0.1:${(tracker.address() as AddressInfo).port}`
})
afterAll(async () => {
  await new Promise<void>((resolve) => tracker.close(() => resolve()))
})

/** A first visit in a fresh context, left once the next start's copy has been written. */
async function firstVisit(): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
  const context = await openContext(stack.browser)
  const page = await context.newPage()
  const errors = watchErrors(page)
  await page.clock.setFixedTime(NOW)
  await page.goto(stack.server.url)
  await page.locator('.channel-row .channel-name').first().waitFor()
  await expect.poll(() => page.evaluate(() => localStorage.getItem('velmo_start_view') !== null)).toBe(true)
  return { context, page, errors }
}

/** Holds the page's script bundle back until the returned function is called. */
async function holdBundle(context: BrowserContext): Promise<() => void> {
  let release = () => {}
  const gate = new Promise<void>((resolve) => (release = resolve))
  await context.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
    await gate
    await route.continue()
  })
  return release
}

const drawnRows = (page: Page) => page.locator('#app .channel-row').count()

describe('the kept first screen', () => {
  test('is drawn from data: hostile markup in the stored copy runs nothing, loads nothing and redirects nowhere', async () => {
    const { context, page, errors } = await firstVisit()
    await page.evaluate((tracking) => {
      const copy = JSON.parse(localStorage.getItem('velmo_start_view')!)
      copy.html +=
        `<img id="h-img" src="x:y" onerror="window.__pwned = 'img'">` +
        `<img id="h-track" src="${tracking}/pixel.gif">` +
        `<meta http-equiv="refresh" content="0;url=about:blank">` +
        `<a id="h-link" href="javascript:window.__pwned = 'link'">lien</a>` +
        `<button id="h-button" onclick="window.__pwned = 'button'" onfocus="window.__pwned = 'focus'" autofocus>b</button>` +
        `<svg><script>window.__pwned = 'svg'</script><a id="h-svg" href="javascript:1"><text>t</text></a></svg>` +
        `<iframe id="h-frame" srcdoc="<script>parent.__pwned = 'frame'</script>"></iframe>` +
        `<style>#app { display: none }</style>` +
        `<div id="h-style" style="background: url(${tracking}/bg.gif)">s</div>` +
        `<input id="h-input" type="image" src="${tracking}/input.gif">` +
        `<form id="h-form" action="${tracking}/form"><button id="h-submit">envoyer</button></form>` +
        `<base href="${tracking}/">`
      localStorage.setItem('velmo_start_view', JSON.stringify(copy))
    }, trackerUrl)
    const release = await holdBundle(context)
    await page.reload({ waitUntil: 'commit' })
    await page.locator('#app .channel-row').first().waitFor()
    // Only the document's head has run: what is on screen is its drawing of the copy.
    expect(await page.locator('#app[data-v-app]').count()).toBe(0)
    await page.locator('#h-button').click({ force: true })
    await page.waitForTimeout(300)
    const found = await page.evaluate(() => ({
      pwned: (window as unknown as { __pwned?: string }).__pwned ?? null,
      elements: ['meta', 'script', 'iframe', 'style', 'form', 'base'].filter((tag) => document.querySelector(`#app ${tag}`)),
      handlers: Array.from(document.querySelectorAll('#app *')).flatMap((e) => Array.from(e.attributes).map((a) => a.name).filter((n) => n.startsWith('on'))),
      addresses: Array.from(document.querySelectorAll('#app [href], #app input[src]')).map((e) => e.outerHTML),
      hostileImage: document.querySelector('#h-img')?.getAttribute('src') ?? null,
      tracker: document.querySelector('#h-track')?.getAttribute('src') ?? null,
      styled: (document.querySelector('#h-style') as HTMLElement | null)?.style.backgroundImage ?? '',
      appShown: getComputedStyle(document.getElementById('app')!).display !== 'none',
      url: location.href,
    }))
    expect(found).toEqual({
      pwned: null,
      elements: [],
      handlers: [],
      addresses: [],
      hostileImage: null,
      tracker: null,
      styled: '',
      appShown: true,
      url: stack.server.url,
    })
    expect(trackerHits).toEqual([])
    // The operator's own pictures come back once the settings name its hosts.
    await expect
      .poll(() => page.locator('#app .channel-row img').first().getAttribute('src'))
      .toMatch(new RegExp(`^${stack.simulator.portalAddress.replace(/[.]/g, '\\.')}`))
    release()
    await page.locator('#app[data-v-app]').waitFor()
    expect(trackerHits).toEqual([])
    // Parsing the stored text in its inert template is enough for the browser to refuse the
    // handlers it holds, under the policy, and to say so; nothing else may be reported.
    expect(errors.filter((e) => !/Executing inline event handler violates the following Content Security Policy/.test(e))).toEqual([])
    await context.close()
  })

  test.each([
    ['the caches were stamped a minute in the future', 60_000],
    ['the caches were stamped a year in the future', 365 * 86_400_000],
  ])('is removed, and the caches are fetched again, when %s', async (_, ahead) => {
    const { context, page, errors } = await firstVisit()
    await page.evaluate((stamp) => {
      const copy = JSON.parse(localStorage.getItem('velmo_start_view')!)
      copy.loginStamp = copy.lineUpStamp = stamp
      localStorage.setItem('oqee_lastUpdate', stamp)
      localStorage.setItem('oqee_channels_lastUpdate', stamp)
      localStorage.setItem('velmo_start_view', JSON.stringify(copy))
    }, String(NOW.getTime() + ahead))
    const release = await holdBundle(context)
    await page.reload({ waitUntil: 'commit' })
    await page.locator('#app').waitFor({ state: 'attached' })
    await page.waitForFunction(() => (window as unknown as { velmoEarly?: unknown }).velmoEarly !== undefined && document.getElementById('app') !== null)
    expect(await drawnRows(page)).toBe(0)
    // Removed by the head: it holds the e-mail address, its code and the line-up.
    expect(await page.evaluate(() => localStorage.getItem('velmo_start_view'))).toBeNull()
    release()
    await page.locator('.channel-row .channel-name').first().waitFor()
    // The core did not reuse the caches: it logged in and fetched the line-up again, now.
    expect(await page.evaluate(() => [localStorage.getItem('oqee_lastUpdate'), localStorage.getItem('oqee_channels_lastUpdate')])).toEqual([
      String(NOW.getTime()),
      String(NOW.getTime()),
    ])
    expect(errors).toEqual([])
    await context.close()
  })

  test('that fails its checks is removed before anything is drawn', async () => {
    const { context, page, errors } = await firstVisit()
    await page.evaluate(() => {
      const copy = JSON.parse(localStorage.getItem('velmo_start_view')!)
      copy.build = 'another build'
      localStorage.setItem('velmo_start_view', JSON.stringify(copy))
    })
    const release = await holdBundle(context)
    await page.reload({ waitUntil: 'commit' })
    await page.waitForFunction(() => (window as unknown as { velmoEarly?: unknown }).velmoEarly !== undefined && document.getElementById('app') !== null)
    expect(await drawnRows(page)).toBe(0)
    expect(await page.evaluate(() => localStorage.getItem('velmo_start_view'))).toBeNull()
    release()
    await page.locator('.channel-row .channel-name').first().waitFor()
    expect(errors).toEqual([])
    await context.close()
  })

  test.each([
    ['a renew link', '?renew=eyJ4IjoxfQ%3D%3D'],
    ['a query', '?x=1'],
    ['a fragment', '#haut'],
  ])('is not drawn on an address with %s', async (_, suffix) => {
    const { context, page, errors } = await firstVisit()
    const release = await holdBundle(context)
    // From another document: a fragment alone would only scroll the page already there.
    await page.goto('about:blank')
    await page.goto(stack.server.url + suffix, { waitUntil: 'commit' })
    await page.waitForFunction(() => (window as unknown as { velmoEarly?: unknown }).velmoEarly !== undefined && document.getElementById('app') !== null)
    await page.waitForTimeout(200)
    expect(await drawnRows(page)).toBe(0)
    release()
    await page.locator('#app[data-v-app]').waitFor()
    expect(errors.filter((e) => !e.includes('renew'))).toEqual([])
    await context.close()
  })

  test('hands over even when no frame ever comes (a hidden window)', async () => {
    const { context, page, errors } = await firstVisit()
    await context.addInitScript(() => {
      window.requestAnimationFrame = () => 0
    })
    await page.reload()
    await page.locator('#app[data-v-app]').waitFor({ timeout: 10_000 })
    await page.locator('.channel-row button').nth(1).click()
    await page.locator('#summary-channel').waitFor()
    expect(errors).toEqual([])
    await context.close()
  })

  test('leaves the screen, and the page says so, when the bundle cannot be loaded', async () => {
    const { context, page } = await firstVisit()
    await context.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort('connectionreset'))
    await page.reload()
    const failure = page.locator('#start-failure')
    await failure.waitFor({ timeout: 10_000 })
    expect(await failure.textContent()).toContain("La page n'a pas pu se charger")
    expect(await drawnRows(page)).toBe(0)
    expect((await page.locator('#start-failure button').textContent())?.trim()).toBe('Recharger la page')
    await context.close()
  })
})
