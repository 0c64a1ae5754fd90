// A returning user's start: the first screen kept from the last start is drawn before the module
// runs, the core's own then takes over without a visible jump, and a copy that no longer
// describes the caches is ignored.
import { describe, expect, test } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { openContext, watchErrors } from './support/browser'
import { useStack } from './support/stack'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = new Date('2026-01-05T19:30:00Z')
const KEPT = 'Copie gardée'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })

// From navigation start: every distinct text of the first channel row, whether the rows ever
// vanished once shown, and whether the "looking for your profile" card ever showed after them.
const watchFirstRow = () => {
  const log = { names: [] as string[], vanished: false, searchingAfterList: false }
  ;(window as unknown as { __rows: typeof log }).__rows = log
  let shown = false
  new MutationObserver(() => {
    // The scroller recycles row views, so the first row is the topmost one, not the first in the DOM.
    let top = Infinity
    let name = ''
    for (const row of document.querySelectorAll('.channel-row')) {
      const y = row.getBoundingClientRect().top
      if (y < top) {
        top = y
        name = row.querySelector('.channel-name')?.textContent?.trim() ?? ''
      }
    }
    if (name && log.names.at(-1) !== name) log.names.push(name)
    if (name) shown = true
    else if (shown) log.vanished = true
    if (shown && document.getElementById('card-searching')) log.searchingAfterList = true
  }).observe(document, { subtree: true, childList: true, characterData: true })
}

interface RowLog {
  names: string[]
  vanished: boolean
  searchingAfterList: boolean
}

/** A first visit in a fresh context, left once the next start's copy has been written. */
async function firstVisit(): Promise<{ context: BrowserContext; page: Page; errors: string[]; firstName: string }> {
  const context = await openContext(stack.browser)
  const page = await context.newPage()
  const errors = watchErrors(page)
  await page.clock.setFixedTime(NOW)
  await page.goto(stack.server.url)
  await page.locator('.channel-row .channel-name').first().waitFor()
  await expect.poll(() => page.evaluate(() => localStorage.getItem('velmo_start_view') !== null)).toBe(true)
  // The topmost row, not the first in the DOM: the scroller recycles its row views in any order.
  const firstName = await page.evaluate(() => {
    let top = Infinity
    let name = ''
    for (const row of document.querySelectorAll('.channel-row')) {
      const y = row.getBoundingClientRect().top
      if (y < top) {
        top = y
        name = row.querySelector('.channel-name')?.textContent?.trim() ?? ''
      }
    }
    return name
  })
  await context.addInitScript(watchFirstRow)
  return { context, page, errors, firstName }
}

/**
 * Renames, in the kept copy (its slices and its markup), the channel the list shows first, so the
 * test can tell copy from core.
 */
async function markCopy(page: Page) {
  await page.evaluate((kept) => {
    const copy = JSON.parse(localStorage.getItem('velmo_start_view')!)
    const first = copy.slices.filteredChannels[0]
    const channel = copy.slices.oqee.channels[first]
    copy.html = copy.html.replaceAll(`>${channel.name}<`, `>${kept}<`)
    channel.name = kept
    localStorage.setItem('velmo_start_view', JSON.stringify(copy))
  }, KEPT)
}

async function restart(page: Page): Promise<RowLog> {
  await page.reload()
  await page.locator('.channel-row .channel-name').first().waitFor()
  // The core has taken over once the real name is back (or was the only one).
  await expect.poll(() => page.evaluate(() => (window as unknown as { __rows: RowLog }).__rows.names.at(-1))).not.toBe(KEPT)
  return page.evaluate(() => (window as unknown as { __rows: RowLog }).__rows)
}

describe('a later start', () => {
  test('draws the kept channel list first, and the core takes it over in place', async () => {
    const { context, page, errors, firstName } = await firstVisit()
    await markCopy(page)
    const log = await restart(page)
    expect(log, JSON.stringify(log)).toEqual({ names: [KEPT, firstName], vanished: false, searchingAfterList: false })
    // The core's start writes a fresh copy, with the real name again.
    await expect
      .poll(() => page.evaluate(() => localStorage.getItem('velmo_start_view')?.includes('Copie gardée')))
      .toBe(false)
    expect(errors).toEqual([])
    await context.close()
  })

  test.each([
    ['the line-up was fetched again since', `localStorage.setItem('oqee_channels_lastUpdate', String(Date.now() - 1000))`],
    ['the copy is not JSON', `localStorage.setItem('velmo_start_view', '{"format":1,')`],
    ['another build wrote it', `{ const c = JSON.parse(localStorage.getItem('velmo_start_view')); c.build = 'older'; localStorage.setItem('velmo_start_view', JSON.stringify(c)) }`],
    ['its slices lack the line-up', `{ const c = JSON.parse(localStorage.getItem('velmo_start_view')); delete c.slices.oqee; localStorage.setItem('velmo_start_view', JSON.stringify(c)) }`],
    ['the login cache is gone', `localStorage.removeItem('oqee_lastUpdate')`],
  ])('ignores the copy when %s', async (_, spoil) => {
    const { context, page, errors, firstName } = await firstVisit()
    await markCopy(page)
    await page.evaluate(spoil)
    const log = await restart(page)
    expect(log, JSON.stringify(log)).toEqual({ names: [firstName], vanished: false, searchingAfterList: false })
    expect(errors).toEqual([])
    await context.close()
  })

  test('ignores a copy older than a day, with the caches it went with', async () => {
    const { context, page, errors, firstName } = await firstVisit()
    await markCopy(page)
    await page.clock.setFixedTime(new Date(NOW.getTime() + 2 * 86_400_000))
    const log = await restart(page)
    expect(log.names).toEqual([firstName])
    expect(errors).toEqual([])
    await context.close()
  })

  test("the copy's markup is on screen before the bundle runs, and a click on it is chosen once the core runs", async () => {
    const { context, page, errors } = await firstVisit()
    // The page's script is held back: only the document's head and body have run.
    let release = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    await context.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
      await gate
      await route.continue()
    })
    await page.reload({ waitUntil: 'commit' })
    const row = page.locator('.channel-row button').nth(2)
    await row.waitFor()
    // Drawn by the document, not by the views.
    expect(await page.locator('#app[data-v-app]').count()).toBe(0)
    const name = (await row.locator('.channel-name').textContent())!.trim()
    await row.click()
    release()
    await expect.poll(() => page.locator('#summary-channel .summary-text').textContent()).toMatch(new RegExp(`^\\s*${name} \\(`))
    expect(errors).toEqual([])
    await context.close()
  })

  test('a channel clicked on the copy is chosen once the core runs', async () => {
    const { context, page, errors } = await firstVisit()
    // The module is held back, so the copy is all there is when the click lands.
    let release = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    await context.route(/\.wasm$/, async (route) => {
      await gate
      await route.continue()
    })
    await page.reload()
    const third = page.locator('.channel-row button').nth(2)
    await third.waitFor()
    const name = (await third.locator('.channel-name').textContent())!.trim()
    // By its name, not its place: the views may mount the copy's slices meanwhile, and their
    // scroller orders its row views differently.
    const exactly = new RegExp(`^\\s*${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`)
    await page.locator('.channel-row button', { has: page.locator('.channel-name', { hasText: exactly }) }).click()
    expect(await page.locator('#summary-channel').count()).toBe(0)
    release()
    await expect.poll(() => page.locator('#summary-channel .summary-text').textContent()).toMatch(new RegExp(`^\\s*${name} \\(`))
    expect(errors).toEqual([])
    await context.close()
  })
})

