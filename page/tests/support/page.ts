// One fresh page of the built application, at a fixed instant, against given settings.
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { openContext, watchErrors, type PageOptions } from './browser'
import type { StaticServer } from './static-server'

export interface OpenedPage {
  page: Page
  context: BrowserContext
  errors: string[]
  close(): Promise<void>
}

export async function openApp(
  browser: Browser,
  server: StaticServer,
  now: string,
  options: PageOptions = {},
): Promise<OpenedPage> {
  const context = await openContext(browser, options)
  const page = await context.newPage()
  const errors = watchErrors(page)
  await page.clock.setFixedTime(new Date(now))
  await page.goto(server.url)
  return { page, context, errors, close: () => context.close() }
}

/** Texts of the elements matching `selector`, trimmed, in document order. */
export async function texts(page: Page, selector: string): Promise<string[]> {
  return (await page.locator(selector).allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim())
}

/** Searches a channel by name and chooses its row. */
export async function chooseChannel(page: Page, name: string) {
  await page.locator('.channel-row').first().waitFor()
  await page.fill('#search', name.toLowerCase())
  await page.locator('.channel-row button:visible', { hasText: new RegExp(`^\\s*${name}\\s*\\(`) }).first().click()
  await page.locator('#summary-channel').waitFor()
}

/** Chooses the n-th day of the list, then the slot with the given label. */
export async function chooseDayAndSlot(page: Page, dayIndex: number, slot: string) {
  await page.locator('#card-days li button').nth(dayIndex).click()
  await page.locator('#card-slots').waitFor()
  await page.locator('#card-slots button', { hasText: slot }).click()
}
