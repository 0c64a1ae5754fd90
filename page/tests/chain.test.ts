// The whole chain in a real browser: C++ compiled to WebAssembly, loaded by the page, driven by
// the simulator, showing French dates that match the browser's own CLDR data.
import { describe, expect, test } from 'vitest'
import { screenshot } from './support/browser'
import { useStack } from './support/stack'
import { openApp, texts } from './support/page'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = '2026-01-05T19:30:00Z'

const stack = useStack({ now: NOW.slice(0, 16) + 'Z', args: ['--profiles=1'] })

function parisLongDate(instant: number) {
  return new Intl.DateTimeFormat('fr', {
    weekday: 'long',
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    timeZone: 'Europe/Paris',
  }).format(instant)
}

describe('page chain', () => {
  test('the page titled VELMO lists the days as the C++ core writes them', async () => {
    const app = await openApp(stack.browser, stack.server, NOW, { timezoneId: 'Europe/Paris' })
    const { page } = app
    expect(await page.title()).toBe('VELMO')
    await page.locator('.channel-row').first().waitFor()
    await page.locator('.channel-row:visible button').first().click()
    await page.locator('#card-days').waitFor()
    const days = await texts(page, '.day-formatted')
    const day = 24 * 3600 * 1000
    expect(days).toEqual(Array.from({ length: 13 }, (_, i) => parisLongDate(Date.parse(NOW) + i * day)))
    await screenshot(page, 'days')
    expect(app.errors).toEqual([])
    await app.close()
  })
})
