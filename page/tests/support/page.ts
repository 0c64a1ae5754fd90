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
