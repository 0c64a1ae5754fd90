// The kept first screen is taken whole, in one go, from what the views show then: a household
// with several profiles keeps its profile list, never the channel list of a profile chosen before
// the page went idle, and never markup that disagrees with the slices kept with it.
import { describe, expect, test } from 'vitest'
import { openContext, watchErrors } from './support/browser'
import { useStack } from './support/stack'

const NOW = new Date('2026-01-05T19:30:00Z')
const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=2'] })

interface Kept {
  html: string
  slices: { selectedProfile: unknown; oqee: { profiles: unknown[] } }
}

describe('keeping the first screen', () => {
  test('a profile chosen before the page is idle leaves no channel list kept under the profile list', async () => {
    const context = await openContext(stack.browser)
    const page = await context.newPage()
    const errors = watchErrors(page)
    await page.clock.setFixedTime(NOW)
    // The page's idle moments come when the test says (installed after the fixed clock's own).
    await page.addInitScript(() => {
      const waiting: (() => void)[] = []
      ;(window as unknown as { __idle: () => void }).__idle = () => {
        for (const run of waiting.splice(0)) run()
      }
      window.requestIdleCallback = ((run: () => void) => {
        waiting.push(run)
        return waiting.length
      }) as typeof window.requestIdleCallback
    })
    await page.goto(stack.server.url)
    const profile = page.locator('#card-profiles li button, #card-profiles button').first()
    await profile.waitFor()
    await profile.click()
    await page.locator('.channel-row .channel-name').first().waitFor()
    await page.evaluate(() => (window as unknown as { __idle: () => void }).__idle())
    // Either nothing is kept, or the profile list with the slices that go with it.
    const kept = await page.evaluate(() => localStorage.getItem('velmo_start_view'))
    const copy = kept === null ? null : (JSON.parse(kept) as Kept)
    expect(copy === null || (!copy.html.includes('channel-row') && copy.slices.selectedProfile === false), kept ?? '').toBe(true)
    expect(errors).toEqual([])
    await context.close()
  })
})
