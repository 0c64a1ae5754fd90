// Debian's Chromium driven by playwright-core (no browser download). Playwright gives every
// launch a fresh temporary profile.
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

export const chromiumPath = process.env.VELMO_CHROMIUM ?? '/usr/bin/chromium'

export const artifactsDir = fileURLToPath(new URL('../../../artifacts/page/', import.meta.url))

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      '--disable-quic',
      '--lang=fr-FR',
    ],
  })
}

export interface PageOptions {
  timezoneId?: string
  width?: number
  height?: number
  /** Abort every request that leaves loopback (on by default; each request then passes the driver). */
  loopbackOnly?: boolean
}

/** A fresh context (empty local storage) whose requests may only reach loopback. */
export async function openContext(browser: Browser, options: PageOptions = {}): Promise<BrowserContext> {
  const context = await browser.newContext({
    locale: 'fr-FR',
    timezoneId: options.timezoneId ?? 'Europe/Paris',
    viewport: { width: options.width ?? 1024, height: options.height ?? 900 },
  })
  if (options.loopbackOnly ?? true) {
    await context.route(
      (url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost',
      (route) => route.abort('blockedbyclient'),
    )
  }
  return context
}

/** Collects uncaught page errors so a test can assert the page stayed healthy. */
export function watchErrors(page: Page): string[] {
  const errors: string[] = []
  page.on('pageerror', (error) => errors.push(error.message))
  return errors
}

/** A full-page picture; animations are settled first unless `moving` asks to keep them. */
export async function screenshot(page: Page, name: string, moving = false) {
  mkdirSync(artifactsDir, { recursive: true })
  // From the top, so the fixed header sits where a user sees it.
  await page.evaluate(() => window.scrollTo(0, 0))
  await page.screenshot({ path: `${artifactsDir}${name}.png`, fullPage: true, animations: moving ? 'allow' : 'disabled' })
}
