// Steps the series journeys share: the page opened at a given time in a kept context, an
// execution waited for to its end, and the simulated operator asked directly, as a client would.
import { expect } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { watchErrors } from './browser'

/** A new page of `context` on `url`, its clock fixed at `now`, with its errors collected. */
export async function openPageAt(context: BrowserContext, url: string, now: string): Promise<{ page: Page; errors: string[] }> {
  const page = await context.newPage()
  const errors = watchErrors(page)
  await page.clock.setFixedTime(new Date(now))
  await page.goto(url)
  return { page, errors }
}

/** Waits until the execution card shows no task still pending. */
export async function waitForExecutionEnd(page: Page) {
  await page.locator('#card-todo').waitFor()
  await expect.poll(() => page.locator('.task[data-outcome="pending"]').count(), { timeout: 60_000 }).toBe(0)
}

/** GET `path` on the simulated operator, logged in by address as the page is, first profile. */
export async function operatorGet(apiBase: string, path: string) {
  const login = await (await fetch(`${apiBase}/api/v5/user/login`, { method: 'POST', body: '{"type":"ip"}' })).json()
  const headers = { Authorization: `Bearer ${login.result.token}`, 'X-OQEE-Profile': String(login.result.profiles[0].id) }
  return (await fetch(`${apiBase}${path}`, { headers })).json()
}
