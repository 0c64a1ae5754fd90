// Views the first screen does not show are fetched while the page is idle. A connection that
// drops then must not cost the user the view: its first real opening still gets it.
import { describe, expect, test } from 'vitest'
import { openContext, watchErrors } from './support/browser'
import { useStack } from './support/stack'

const NOW = new Date('2026-01-05T19:30:00Z')
const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })

describe('a later view', () => {
  test('whose idle fetches all failed still opens when it is first asked for', async () => {
    const context = await openContext(stack.browser)
    // The recordings view's code fails to arrive four times, then arrives.
    let refused = 0
    await context.route(/\/assets\/RecordingsView-[^/]*\.js$/, async (route) => {
      if (refused < 4) {
        refused++
        await route.abort('connectionreset')
      } else await route.continue()
    })
    const page = await context.newPage()
    const errors = watchErrors(page)
    await page.clock.setFixedTime(NOW)
    await page.goto(stack.server.url)
    await page.locator('.channel-row .channel-name').first().waitFor()
    // The idle preload has tried, and failed, before the user asks for the view.
    await expect.poll(() => refused, { timeout: 15_000 }).toBeGreaterThanOrEqual(3)
    await page.click('#burger')
    await page.click('#nav >> text=voir mes enregistrements')
    await page.locator('#card-recordings').waitFor({ timeout: 15_000 })
    expect(await page.locator('#modal-failure[aria-hidden="false"]').count()).toBe(0)
    // The failed fetches are the browser's notes, not the page's faults.
    expect(errors.filter((e) => !e.includes('ERR_CONNECTION_RESET'))).toEqual([])
    await context.close()
  })
})
