// A standard checker (axe-core) over every screen and dialog a user can meet: no serious or
// critical finding anywhere. Each journey collects the findings of every stop and compares the
// whole list once, so one run names every screen that fails, not only the first.
import { createRequire } from 'node:module'
import { readFileSync } from 'node:fs'
import { describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { openContext, watchErrors } from './support/browser'
import { useStack } from './support/stack'
import { serveDist } from './support/static-server'
import { startSimulator } from './support/simulator'
import { startService } from './support/service'
import { openApp, chooseChannel, chooseDayAndSlot } from './support/page'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = '2026-01-05T19:30:00Z'
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

// Two profiles, so that the profile list is a screen of its own.
const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=2'] })

interface Finding {
  screen: string
  rule: string
  impact: string
  targets: string[]
}

/** Runs axe over the whole document and returns its serious and critical findings. */
async function audit(page: Page, screen: string, findings: Finding[]) {
  // Transitions and the spinner's turn would let axe read a colour half-way.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' })
  // Run by the driver, not as a script of the document: the page's content policy refuses inline scripts.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource)
  const result = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<AxeResult> } }).axe
    interface AxeResult {
      violations: { id: string; impact: string | null; nodes: { target: unknown[] }[] }[]
      passes: { id: string }[]
    }
    const r = await axe.run(document, { resultTypes: ['violations'] })
    return {
      violations: r.violations.map((v) => ({ id: v.id, impact: v.impact ?? '', targets: v.nodes.map((n) => n.target.join(' ')) })),
      checkedContrast: r.passes.some((p) => p.id === 'color-contrast'),
    }
  })
  // The check must have looked at text colours at all, or an empty list would prove nothing.
  expect(result.checkedContrast, `${screen}: axe read no text colour`).toBe(true)
  for (const v of result.violations) {
    if (v.impact === 'serious' || v.impact === 'critical') findings.push({ screen, rule: v.id, impact: v.impact, targets: v.targets })
  }
}

async function shown(page: Page, id: string) {
  await expect.poll(() => page.locator(`#${id}`).getAttribute('aria-hidden')).toBe('false')
}

async function closed(page: Page, id: string) {
  await expect.poll(() => page.locator(`#${id}`).getAttribute('aria-hidden')).toBe('true')
}

async function chooseProgramme(page: Page, n: number) {
  const row = page.locator('.programme-row').nth(n)
  await row.waitFor()
  await row.locator('button').click()
  await expect.poll(() => page.locator('#record-recurring').isEnabled()).toBe(true)
}

describe('axe finds nothing serious', () => {
  test('on the selection, the guide, the plan, the quota, the execution, the reminder, my recordings, the series and the menu', async () => {
    const own = await serveDist(stack.simulator.pageSettings())
    const service = await startService(new URL(own.url).origin, NOW)
    own.setSettings(stack.simulator.pageSettings({ serviceEndpoint: service.endpoint }))
    const app = await openApp(stack.browser, own, NOW)
    const { page } = app
    const findings: Finding[] = []
    try {
      await page.locator('#card-profiles li button').first().waitFor()
      await audit(page, 'profiles', findings)
      await page.locator('#card-profiles li button').first().click()
      await page.locator('.channel-row').first().waitFor()
      await audit(page, 'channels', findings)

      await page.click('#burger')
      await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('true')
      await audit(page, 'menu', findings)
      await page.click('#burger')
      await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('false')

      await chooseChannel(page, 'TF1')
      await audit(page, 'days', findings)
      await page.locator('#card-days li button').nth(1).click()
      await page.locator('#card-slots').waitFor()
      await audit(page, 'slots', findings)
      await page.click('#free-slot')
      await page.locator('#freeStartTime').waitFor()
      await audit(page, 'free slot', findings)
      await page.click('#summary-day .summary-change')
      await chooseDayAndSlot(page, 1, '19:00 – 01:00')
      await page.locator('.programme-row').first().waitFor()
      await audit(page, 'guide', findings)
      await chooseProgramme(page, 1)
      await audit(page, 'programme chosen', findings)

      await page.click('#record-recurring')
      await page.locator('#card-type button').first().waitFor()
      await audit(page, 'recording type', findings)
      await page.locator('#card-type button').nth(1).click()
      await page.locator('#recurrences input.occurrence').first().waitFor()
      await audit(page, 'plan by time range', findings)
      await page.click('#summary-type .summary-change')
      await page.locator('#card-type button').first().click()
      await page.locator('#card-details #programmer').waitFor({ timeout: 20_000 })
      await audit(page, 'plan by programme', findings)
      await page.click('#summary-type .summary-change')
      await page.click('#summary-programmes .summary-change')

      await chooseProgramme(page, 1)
      await page.click('#record-once')
      await shown(page, 'modal-marges')
      await audit(page, 'margins dialog', findings)
      await page.click('#marges-continue')
      await shown(page, 'modal-quota')
      await audit(page, 'quota dialog', findings)
      await page.click('#quota-accept')
      await page.locator('#card-todo').waitFor()
      await audit(page, 'execution', findings)
      await expect.poll(() => page.locator('.task[data-outcome="pending"]').count(), { timeout: 30_000 }).toBe(0)
      await page.locator('#email').waitFor()
      await audit(page, 'execution done, reminder offer', findings)

      await page.fill('#email', 'lea@example.com')
      await page.click('#notify-me')
      await shown(page, 'modal-check-email')
      await audit(page, 'code dialog', findings)
      await expect.poll(() => service.subjects().length, { timeout: 15_000 }).toBe(1)
      const code = service.subjects()[0].match(/([0-9A-Z]{4})$/)?.[1] ?? ''
      await page.locator('#code').fill(code)
      await page.click('#code-validate')
      await shown(page, 'modal-success-reminder')
      await audit(page, 'reminder success dialog', findings)
      await page.click('#success-close')
      await closed(page, 'modal-success-reminder')

      await page.click('#burger')
      await page.click('#nav >> text=voir mes enregistrements')
      await page.locator('.oqee-record').first().waitFor()
      await audit(page, 'my recordings', findings)
      await page.locator('.record-toggle').first().click()
      await page.click('#delete-records')
      await shown(page, 'modal-remove-records')
      await audit(page, 'delete dialog', findings)
      await page.click('#remove-cancel')
      await closed(page, 'modal-remove-records')

      await page.click('#burger')
      await page.click('#menu-series')
      await page.locator('#card-series').waitFor()
      await audit(page, 'my series', findings)

      expect(findings).toEqual([])
      expect(app.errors).toEqual([])
    } finally {
      await app.close()
      await own.close()
      await service.stop()
    }
  }, 180_000)

  // Each opens its own page and leaves it on the screen to check.
  const errorScreens: [string, (findings: Finding[]) => Promise<void>][] = [
    [
      'a refused login',
      async (findings) => {
        const refusing = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--refuse-login=true'] })
        const own = await serveDist(refusing.pageSettings())
        const app = await openApp(stack.browser, own, NOW)
        try {
          await app.page.locator('#card-apology').waitFor()
          await audit(app.page, 'refused login', findings)
          expect(app.errors).toEqual([])
        } finally {
          await app.close()
          await own.close()
          await refusing.stop()
        }
      },
    ],
    [
      'the error dialog',
      async (findings) => {
        // A renew link naming a profile that is gone ends in the error dialog.
        const payload = { startDate: '2026-01-05', channel: 'TF1', profile: 'nobody', program: { title: 'X', before: '21', after: '20' } }
        const renew = encodeURIComponent(Buffer.from(JSON.stringify(payload)).toString('base64'))
        const app = await openApp(stack.browser, stack.server, NOW)
        try {
          await app.page.goto(`${stack.server.url}?renew=${renew}`)
          await shown(app.page, 'modal-error')
          await audit(app.page, 'error dialog', findings)
          expect(app.errors).toEqual([])
        } finally {
          await app.close()
        }
      },
    ],
    [
      'a dead module',
      async (findings) => {
        // Unreadable settings: the module cannot start and the page says so with a reload button.
        const broken = await serveDist('{"operatorApiBase": ')
        const app = await openApp(stack.browser, broken, NOW)
        try {
          await shown(app.page, 'modal-failure')
          await audit(app.page, 'dead module', findings)
        } finally {
          await app.close()
          await broken.close()
        }
      },
    ],
    [
      'the update notice and the spinner',
      async (findings) => {
        // Inside the desktop host, with a newer version on offer and a quota that never answers.
        const context = await openContext(stack.browser)
        await context.addInitScript(() => {
          ;(window as unknown as { velmoHost: unknown }).velmoHost = {
            async invoke(operation: string, args: Record<string, unknown>) {
              if (operation !== 'http_forward') return null
              const url = String(args.url)
              if (url.endsWith('/windows/version.json')) return { status: 200, body: '{"current":3}' }
              if (url.includes('/npvr/quota')) return new Promise(() => {})
              const answer = await fetch(url, {
                method: String(args.method),
                headers: args.headers as [string, string][],
                body: (args.body as string | null) ?? undefined,
              })
              return { status: answer.status, body: await answer.text() }
            },
          }
        })
        try {
          const page = await context.newPage()
          const errors = watchErrors(page)
          await page.clock.setFixedTime(new Date(NOW))
          await page.goto(stack.server.url)
          await shown(page, 'modal-update')
          await audit(page, 'update notice', findings)
          await page.click('#update-cancel')
          await closed(page, 'modal-update')
          await page.locator('#card-profiles li button').first().click()
          await chooseChannel(page, 'TF1')
          await page.locator('#card-days li button').nth(1).click()
          await page.click('#free-slot')
          await page.fill('#freeStartTime', '21:00')
          await page.fill('#freeEndTime', '21:30')
          await page.click('#free-slot-continue')
          await page.click('#card-recap #programmer')
          await page.locator('#modal-spinner').waitFor()
          await audit(page, 'spinner', findings)
          expect(errors).toEqual([])
        } finally {
          await context.close()
        }
      },
    ],
  ]

  test.each(errorScreens)('on %s', async (_, visit) => {
    const findings: Finding[] = []
    await visit(findings)
    expect(findings).toEqual([])
  })
})
