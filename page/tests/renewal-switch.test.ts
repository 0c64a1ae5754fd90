// The switch of « Mes séries » that lets the system run velmo-renew every day. On the web site
// there is no host, so no switch. Inside the host (played here by a bridge object placed before
// the page's scripts, answering as the host's schedule operations do; their system side is tested
// in the host's own suites) the switch shows what the host read back, asks one change at a time,
// and a refusal leaves it off with the host's French reason.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { openContext, screenshot, watchErrors } from './support/browser'
import { useStack } from './support/stack'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--sample-records=false'] })
let context: BrowserContext

beforeAll(async () => {
  context = await openContext(stack.browser)
})

afterAll(async () => {
  await context?.close()
})

interface HostOptions {
  /** The host answers set with this refusal. */
  refuse?: string
  /** An older host without the schedule operations. */
  older?: boolean
}

// The host's bridge: HTTP forwarding answered whole, and the schedule as the system holds it.
function hostScript(options: HostOptions) {
  const w = window as unknown as Record<string, unknown>
  const system = { enabled: false, time: '07:30', calls: [] as unknown[] }
  w.__schedule = system
  // 6 January 2026 at the chosen time, Paris (UTC+1).
  const nextAt = (time: string) => Date.UTC(2026, 0, 6, Number(time.slice(0, 2)) - 1, Number(time.slice(3))) / 1000
  const state = () => ({
    available: true,
    enabled: system.enabled,
    time: system.time,
    nextRun: system.enabled ? `2026-01-06T${system.time}` : null,
    nextRunAt: system.enabled ? nextAt(system.time) : null,
    lastRun: null,
    lastRunAt: null,
  })
  w.velmoHost = {
    async invoke(operation: string, args: Record<string, unknown>) {
      if (operation.startsWith('renewal_schedule')) system.calls.push({ operation, args })
      switch (operation) {
        case 'http_forward': {
          const response = await fetch(String(args.url), {
            method: String(args.method),
            headers: args.headers as [string, string][],
            body: (args.body as string | null) ?? undefined,
          })
          const headers: [string, string][] = []
          response.headers.forEach((value, name) => headers.push([name, value]))
          return { status: response.status, statusText: response.statusText, url: response.url, headers, body: await response.text() }
        }
        case 'series_file_read':
          return { text: null, revision: 'absent' }
        case 'series_file_write':
          return { written: true, revision: 'r1' }
        case 'renewal_schedule_state':
          if (options.older) throw new Error('opération inconnue : renewal_schedule_state')
          return state()
        case 'renewal_schedule_set':
          if (options.older) throw new Error('opération inconnue : renewal_schedule_set')
          // The system takes a moment, as a service manager does.
          await new Promise((resolve) => setTimeout(resolve, 150))
          if (options.refuse) throw new Error(options.refuse)
          system.enabled = args.enabled === true
          system.time = String(args.time)
          return state()
        default:
          return null
      }
    },
  }
}

async function open(host: HostOptions | null, hash = ''): Promise<{ page: Page; errors: string[] }> {
  const page = await context.newPage()
  const errors = watchErrors(page)
  if (host) await page.addInitScript(hostScript, host)
  await page.clock.setFixedTime(new Date('2026-01-05T19:30:00Z'))
  await page.goto(stack.server.url + hash)
  if (!hash) {
    await page.locator('#summary-profile').waitFor({ timeout: 30_000 })
    await page.click('#burger')
    await page.click('#menu-series')
  }
  await page.locator('#card-series').waitFor({ timeout: 30_000 })
  return { page, errors }
}

const calls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __schedule: { calls: { operation: string; args: unknown }[] } }).__schedule.calls)
const stateText = (page: Page) => page.locator('#renewal-schedule-state').innerText()

describe('the daily renewal switch', () => {
  test('the web site has no switch', async () => {
    const { page, errors } = await open(null)
    expect(await page.locator('#card-series').isVisible()).toBe(true)
    expect(await page.locator('#renewal-schedule').count()).toBe(0)
    expect(await page.getByText('Renouveler mes séries automatiquement').count()).toBe(0)
    expect(errors).toEqual([])
    await page.close()
  })

  test('an older host without the operations shows no switch', async () => {
    const { page, errors } = await open({ older: true })
    await page.waitForTimeout(300) // the state call has failed by now
    expect(await page.locator('#renewal-schedule').count()).toBe(0)
    expect(errors).toEqual([])
    await page.close()
  })

  test('on with the keyboard at the time typed, the state read back, then off', async () => {
    const { page, errors } = await open({})
    const box = page.getByRole('switch', { name: 'Renouveler mes séries automatiquement chaque jour' })
    await expect.poll(() => stateText(page)).toBe('désactivé')
    expect(await box.isChecked()).toBe(false)
    expect(await page.locator('#renewal-schedule-time').inputValue()).toBe('07:30')

    await page.locator('#renewal-schedule-time').fill('06:45')
    await page.locator('#renewal-schedule-time').press('Tab')
    expect((await calls(page)).filter((c) => c.operation === 'renewal_schedule_set')).toEqual([])
    await box.focus()
    await page.keyboard.press('Space')
    // Two more presses while the system is busy ask nothing more.
    await page.keyboard.press('Space')
    await page.keyboard.press('Space')
    await expect.poll(() => stateText(page)).toBe('activé — prochain passage : mardi 6 janvier 2026 à 06:45')
    expect(await box.isChecked()).toBe(true)
    expect((await calls(page)).filter((c) => c.operation === 'renewal_schedule_set')).toEqual([
      { operation: 'renewal_schedule_set', args: { enabled: true, time: '06:45' } },
    ])
    await screenshot(page, 'renewal-switch-on')

    // A new time while on moves the run.
    await page.locator('#renewal-schedule-time').fill('21:10')
    await page.locator('#renewal-schedule-time').press('Tab')
    await expect.poll(() => stateText(page)).toBe('activé — prochain passage : mardi 6 janvier 2026 à 21:10')

    await box.focus()
    await page.keyboard.press('Space')
    await expect.poll(() => stateText(page)).toBe('désactivé')
    expect(await box.isChecked()).toBe(false)
    expect(await page.locator('#renewal-schedule-error').count()).toBe(0)
    expect(errors).toEqual([])
    await page.close()
  })

  test('a refusal says why and leaves the switch off', async () => {
    const reason = "Le renouvellement automatique n'a pas pu être activé : le gestionnaire de services de votre session a refusé (Access denied)."
    const { page, errors } = await open({ refuse: reason })
    const box = page.locator('#renewal-schedule-switch')
    await expect.poll(() => stateText(page)).toBe('désactivé')
    await box.click()
    await expect.poll(() => page.locator('#renewal-schedule-error').innerText().catch(() => '')).toBe(reason)
    expect(await box.isChecked()).toBe(false)
    expect(await stateText(page)).toBe('désactivé')
    // A time the field cannot hold is refused by the page before the host hears of it.
    await page.evaluate(() => {
      const time = document.querySelector('#renewal-schedule-time') as HTMLInputElement
      time.type = 'text'
      time.value = '25:99'
      time.dispatchEvent(new Event('change', { bubbles: true }))
    })
    await expect
      .poll(() => page.locator('#renewal-schedule-error').innerText())
      .toBe("L'heure du renouvellement doit être de la forme HH:MM, de 00:00 à 23:59.")
    expect((await calls(page)).filter((c) => c.operation === 'renewal_schedule_set').length).toBe(1)
    expect(errors).toEqual([])
    await page.close()
  })

  test('in a narrow window the switch stays inside its card', async () => {
    const { page, errors } = await open({})
    await page.setViewportSize({ width: 320, height: 640 })
    await expect.poll(() => stateText(page)).toBe('désactivé')
    const card = await page.locator('#card-series').boundingBox()
    const section = await page.locator('#renewal-schedule').boundingBox()
    expect(section && card && section.x >= card.x && section.x + section.width <= card.x + card.width + 1).toBe(true)
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)
    expect(overflow).toBeLessThanOrEqual(0)
    await screenshot(page, 'renewal-switch-narrow')
    expect(errors).toEqual([])
    await page.close()
  })

  test('the window opened by the failure notice starts on « Mes séries »', async () => {
    const { page, errors } = await open({}, '#mes-series')
    expect(await page.locator('#card-series').isVisible()).toBe(true)
    expect(errors).toEqual([])
    await page.close()
  })
})
