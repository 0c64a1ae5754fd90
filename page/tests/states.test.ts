// States a user meets less often: an empty recorder, a programme with no later broadcast and the
// wait for that answer, the recordings opened while recordings are being created, and the page
// opened from a renew link.
import { describe, expect, test } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { openContext, screenshot, watchErrors } from './support/browser'
import { useStack } from './support/stack'
import { serveDist } from './support/static-server'
import { startSimulator } from './support/simulator'
import { openApp, chooseChannel, chooseDayAndSlot, texts } from './support/page'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = '2026-01-05T19:30:00Z'

// The programme search sees one day ahead only: tomorrow's programmes have no later broadcast.
const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--search-days=1'] })

/** Holds every request to the programme search until `release` is called. */
async function holdSearch(context: BrowserContext) {
  let release = () => {}
  const gate = new Promise<void>((resolve) => (release = resolve))
  await context.route(
    (url) => url.href.startsWith(stack.simulator.programmeSearchAddress),
    async (route) => {
      await gate
      await route.continue()
    },
  )
  return release
}

async function chooseFirstProgramme(page: Page, day = 1) {
  await chooseChannel(page, 'TF1')
  await chooseDayAndSlot(page, day, '19:00 – 01:00')
  const row = page.locator('.programme-row').first()
  await row.waitFor()
  await row.locator('button').click()
  await expect.poll(() => page.locator('#record-recurring').isEnabled()).toBe(true)
  return row
}

describe('less common states', () => {
  test('a programme without later broadcasts: "chargement…" while the search runs, then the sentence that says so', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page, context } = app
    const release = await holdSearch(context)
    await chooseFirstProgramme(page)
    await page.click('#record-recurring')
    await page.locator('#card-type button').first().click()
    const details = page.locator('#card-details')
    await details.waitFor()
    expect(await texts(page, '#card-details > div')).toEqual(['chargement…'])
    expect(await page.locator('#card-details #programmer').count()).toBe(0)
    await screenshot(page, 'details-loading', true)
    release()
    await page.locator('#similar-none').waitFor()
    expect(await texts(page, '#similar-none')).toEqual([
      expect.stringMatching(/^Aucun programme similaire n'a été trouvé entre le mardi 6 janvier 2026 et le .+\.$/),
    ])
    expect(await page.locator('#card-details #programmer').isVisible()).toBe(true)
    await screenshot(page, 'details-none-similar')
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a recorder with no recordings says "Aucun enregistrement trouvé."', async () => {
    const empty = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--sample-records=false'] })
    const own = await serveDist(empty.pageSettings())
    try {
      const app = await openApp(stack.browser, own, NOW)
      const { page } = app
      await page.locator('#summary-profile').waitFor()
      await page.click('#burger')
      await page.click('#nav >> text=voir mes enregistrements')
      await page.locator('#no-records').waitFor()
      expect(await texts(page, '#no-records')).toEqual(['Aucun enregistrement trouvé.'])
      expect(await page.locator('.oqee-record').count()).toBe(0)
      expect(await page.locator('#delete-records').count()).toBe(0)
      expect(await page.locator('#plan-recordings').isVisible()).toBe(true)
      await screenshot(page, 'recordings-empty')
      expect(app.errors).toEqual([])
      await app.close()
    } finally {
      await own.close()
      await empty.stop()
    }
  })

  test('"voir mes enregistrements" during an execution shows the recordings, and the execution still ends on the recorder', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await page.locator('#card-days li button').nth(1).click()
    await page.click('#free-slot')
    await page.fill('#freeStartTime', '21:00')
    await page.fill('#freeEndTime', '21:30')
    await page.click('#free-slot-continue')
    // Three days: the chosen one and two more, created 1.5 s apart.
    await page.locator('#recurrences input.occurrence').nth(1).check()
    await page.locator('#recurrences input.occurrence').nth(2).check()
    await page.click('#card-recap #programmer')
    await expect.poll(() => page.locator('#modal-quota').getAttribute('aria-hidden')).toBe('false')
    await page.click('#quota-accept')
    await page.locator('#card-todo').waitFor()
    expect(await page.locator('.task[data-outcome="pending"]').count()).toBeGreaterThan(0)

    await page.click('#burger')
    await page.click('#nav >> text=voir mes enregistrements')
    await page.locator('#card-recordings').waitFor()
    expect(await page.locator('#card-todo').count()).toBe(0)
    // The creations go on behind the view: a later load of the list has all three (a recording
    // by time range is listed by its length alone).
    const created = () =>
      page.locator('.oqee-record[data-status="pending"] .record-details').evaluateAll(
        (rows) => rows.filter((row) => row.textContent?.trim() === 'Durée : 30 min.').length,
      )
    await expect
      .poll(
        async () => {
          await page.click('#burger')
          await page.click('#nav >> text=voir mes enregistrements')
          await page.locator('.oqee-record').first().waitFor()
          return created()
        },
        { timeout: 20_000, intervals: [1500] },
      )
      .toBe(3)
    expect(await page.locator('#card-todo').count()).toBe(0)
    await screenshot(page, 'recordings-during-execution')
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a renew link chooses the profile, the channel and the day of the next broadcast, with the spinner on the way', async () => {
    // Learn a real programme of today (the search here sees today only) and the profile id from
    // an ordinary visit first.
    const first = await openApp(stack.browser, stack.server, NOW)
    const row = await chooseFirstProgramme(first.page, 0)
    const title = (await row.locator('.programme-title').textContent())!.trim().replace(/ - S\d+E\d+$/, '')
    const times = (await row.locator('.programme-times').textContent()) ?? ''
    const [start, end] = times.match(/\d\d:\d\d/g) ?? ['19:00', '20:00']
    const profiles = JSON.parse((await first.page.evaluate(() => localStorage.getItem('oqee_profiles'))) ?? '[]')
    await first.close()
    const payload = {
      startDate: '2026-01-04',
      channel: 'TF1',
      profile: profiles[0].id,
      program: { title, before: String(Number(end.slice(0, 2))), after: start.slice(0, 2) },
    }
    // The link carries ASCII JSON: every other character as a \u escape.
    const ascii = JSON.stringify(payload).replace(/[\u0080-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)
    const renew = encodeURIComponent(Buffer.from(ascii, 'latin1').toString('base64'))

    const context = await openContext(stack.browser)
    const page = await context.newPage()
    const errors = watchErrors(page)
    await page.clock.setFixedTime(new Date(NOW))
    const release = await holdSearch(context)
    await page.goto(`${stack.server.url}?renew=${renew}`)
    const spinner = page.locator('#modal-spinner')
    await spinner.waitFor()
    expect(await texts(page, '#modal-spinner-text')).toEqual(['Recherche du programme…'])
    await screenshot(page, 'renew-spinner', true)
    release()
    await spinner.waitFor({ state: 'detached' })
    const error = page.locator('#modal-error')
    expect({ shown: await error.getAttribute('aria-hidden'), text: await texts(page, '#modal-error p') }).toMatchObject({ shown: 'true' })
    expect(await texts(page, '#summary-channel .summary-text')).toEqual([expect.stringMatching(/^TF1 \(\d+\)$/)])
    await page.locator('#summary-day').waitFor()
    // The first broadcast after the payload's day is today's, the one seen above.
    expect(await texts(page, '#summary-day .summary-text')).toEqual(['lundi 5 janvier 2026'])
    // The address lost its query, so a reload does not run the flow again.
    expect(new URL(page.url()).search).toBe('')
    expect(await page.locator('#modal-error').getAttribute('aria-hidden')).toBe('true')
    await screenshot(page, 'renew-done')
    expect(errors).toEqual([])
    await context.close()
  })

  test('a quota that never answers leaves the spinner on "Opération en cours…", with the header still usable above it', async () => {
    const hung = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--hang-path=/api/v1/user/npvr/quota'] })
    const own = await serveDist(hung.pageSettings())
    try {
      const app = await openApp(stack.browser, own, NOW)
      const { page } = app
      await chooseChannel(page, 'TF1')
      await page.locator('#card-days li button').nth(1).click()
      await page.click('#free-slot')
      await page.fill('#freeStartTime', '21:00')
      await page.fill('#freeEndTime', '21:30')
      await page.click('#free-slot-continue')
      await page.click('#card-recap #programmer')
      await page.locator('#modal-spinner').waitFor()
      expect(await texts(page, '#modal-spinner-text')).toEqual(['Opération en cours…'])
      await expect.poll(() => page.evaluate(() => document.activeElement?.closest('#modal-spinner') !== null)).toBe(true)
      expect(await page.locator('#column').evaluate((c) => (c as HTMLElement).inert)).toBe(true)
      await screenshot(page, 'spinner-default', true)
      // The header stays above the spinner and answers the keyboard.
      await page.focus('#burger')
      await page.keyboard.press('Enter')
      await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('true')
      expect(await page.locator('#modal-spinner').isVisible()).toBe(true)
      expect(app.errors).toEqual([])
      await app.close()
    } finally {
      await own.close()
      await hung.stop()
    }
  })

  test('a renew link for a profile that is gone ends in the error dialog and chooses nothing', async () => {
    const payload = { startDate: '2026-01-05', channel: 'TF1', profile: 'nobody', program: { title: 'X', before: '21', after: '20' } }
    const app = await openApp(stack.browser, stack.server, NOW)
    await app.page.goto(`${stack.server.url}?renew=${encodeURIComponent(Buffer.from(JSON.stringify(payload)).toString('base64'))}`)
    const { page } = app
    await expect.poll(() => page.locator('#modal-error').getAttribute('aria-hidden')).toBe('false')
    expect(await texts(page, '#modal-error p')).toEqual(["Le profil OQEE demandé n'existe pas ou plus."])
    expect(await page.locator('#summary-channel').count()).toBe(0)
    await screenshot(page, 'renew-unknown-profile')
    expect(app.errors).toEqual([])
    await app.close()
  })
})
