// The whole chain in a real browser: C++ compiled to WebAssembly, loaded by the page, computing
// a French date that matches the browser's own CLDR data.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser } from 'playwright-core'
import { launchBrowser, openContext, screenshot, watchErrors } from './support/browser'
import { serveDist, type StaticServer } from './support/static-server'

let browser: Browser
let server: StaticServer

beforeAll(async () => {
  server = await serveDist({})
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
})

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
  test('the page titled VELMO shows the long date of now computed by the C++ core', async () => {
    // A zone far from Paris: the date shown must still be the Paris one.
    const context = await openContext(browser, { timezoneId: 'Pacific/Kiritimati' })
    const page = await context.newPage()
    const errors = watchErrors(page)
    const before = Date.now()
    await page.goto(server.url)
    await expect.poll(() => page.title()).toBe('VELMO')
    const shown = page.locator('#long-date')
    await expect.poll(async () => (await shown.textContent())?.trim() ?? '', { timeout: 10_000 }).not.toBe('')
    const text = (await shown.textContent())!.trim()
    // Midnight may pass between the two readings; either day is right then.
    expect([parisLongDate(before), parisLongDate(Date.now())]).toContain(text)
    await screenshot(page, 'chain')
    expect(errors).toEqual([])
    await context.close()
  })
})
