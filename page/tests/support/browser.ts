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
      // Every new tab of this Chromium builds the address bar's two pop-up pages (some 400 of
      // its own module requests, traced) on the same cores as the page under test, right in
      // the middle of a measured start; no user's tab pays that when it loads a page.
      '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup',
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

// Console lines that are not faults of the page: the core's one diagnostic line, and the
// browser's note on every request to a peer that failed or answered an error status (the core
// handles those answers; the tests provoke many). A file of the page's own site that fails to
// load still counts.
const expectedConsole = [/^Missing channels: /]
function peerFailure(page: Page, text: string, url: string) {
  if (!text.startsWith('Failed to load resource')) return false
  try {
    return new URL(url).origin !== new URL(page.url()).origin
  } catch {
    return false
  }
}

/** Collects uncaught page errors and console errors so a test can assert the page stayed healthy. */
export function watchErrors(page: Page): string[] {
  const errors: string[] = []
  page.on('pageerror', (error) => errors.push(error.message))
  page.on('console', (message) => {
    if (message.type() !== 'error') return
    const text = message.text()
    if (expectedConsole.some((pattern) => pattern.test(text))) return
    if (peerFailure(page, text, message.location().url)) return
    errors.push(`console: ${text}`)
  })
  return errors
}

/** A full-page picture; animations are settled first unless `moving` asks to keep them. */
export async function screenshot(page: Page, name: string, moving = false) {
  mkdirSync(artifactsDir, { recursive: true })
  // From the top, so the fixed header sits where a user sees it.
  await page.evaluate(() => window.scrollTo(0, 0))
  await page.screenshot({ path: `${artifactsDir}${name}.png`, fullPage: true, animations: moving ? 'allow' : 'disabled' })
}
