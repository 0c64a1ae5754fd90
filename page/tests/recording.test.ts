// The recording journeys in Chromium against the simulator at a fixed clock: options, quota,
// execution on the simulated recorder, my recordings and the dialogs on the way.
import { describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { openContext, screenshot, watchErrors } from './support/browser'
import { useStack } from './support/stack'
import { serveDist } from './support/static-server'
import { openApp, chooseChannel, chooseDayAndSlot } from './support/page'
import { startService } from './support/service'

// Monday 5 January 2026, 20:30 in Paris (winter time).
const NOW = '2026-01-05T19:30:00Z'
const NBSP = '\u00a0'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--control'] })

/** Texts of the matching elements with runs of ordinary white space collapsed; non-breaking
 * spaces are kept, since the views must write them. */
async function texts(page: Page, selector: string): Promise<string[]> {
  return (await page.locator(selector).allTextContents()).map((t) => t.replace(/[ \t\n]+/g, ' ').trim())
}

/** Moves the simulated operator's clock (its recorder refuses what has already ended). */
async function setSimulatorNow(now: string) {
  const answer = await fetch(`${stack.simulator.portalAddress}/_simulator/now`, { method: 'POST', body: now })
  expect(answer.ok).toBe(true)
}

/** Clicks the n-th listed programme and returns its title. */
async function chooseProgramme(page: Page, n: number) {
  const row = page.locator('.programme-row').nth(n)
  await row.waitFor()
  const title = (await row.locator('.programme-title').textContent())!.trim()
  await row.locator('button').click()
  await expect.poll(() => page.locator('.programme-row .program-selected').count()).toBeGreaterThan(0)
  return title
}

async function chooseFreeSlot(page: Page, dayIndex: number, start: string, end: string) {
  await page.locator('#card-days li button').nth(dayIndex).click()
  await page.click('#free-slot')
  await page.fill('#freeStartTime', start)
  await page.fill('#freeEndTime', end)
}

/** The task lines of the progress card: outcome and text. */
async function taskLines(page: Page) {
  return page.locator('.task').evaluateAll((rows) =>
    rows.map((row) => ({
      outcome: row.getAttribute('data-outcome') ?? '',
      text: (row.textContent ?? '').replace(/[ \t\n]+/g, ' ').trim(),
    })),
  )
}

async function waitForExecutionEnd(page: Page, count: number) {
  await expect
    .poll(async () => (await taskLines(page)).filter((t) => t.outcome !== 'pending').length, { timeout: 30_000 })
    .toBe(count)
}

async function acceptQuota(page: Page) {
  const quota = page.locator('#modal-quota')
  await expect.poll(() => quota.getAttribute('aria-hidden')).toBe('false')
  await page.click('#quota-accept')
  await page.locator('#card-todo').waitFor()
}

/** The heading the stylesheet draws above a row, or "none". */
function heading(page: Page, index: number) {
  return page
    .locator('.oqee-record')
    .nth(index)
    .evaluate((row) => getComputedStyle(row, '::before').content)
}

describe('recording views', () => {
  test('a one-off recording: margins, quota, done on the recorder, listed, then deleted', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await chooseDayAndSlot(page, 1, '19:00 – 01:00')
    const title = await chooseProgramme(page, 0)

    // The margins dialog always shows steppers, kept within 0 and 60.
    await page.click('#record-once')
    const marges = page.locator('#modal-marges')
    await expect.poll(() => marges.getAttribute('aria-hidden')).toBe('false')
    expect(await texts(page, '#modal-marges .marge-value')).toEqual(['5 min.', '20 min.'])
    await marges.locator('.marge[data-which="before"] .marge-minus').click()
    await marges.locator('.marge[data-which="before"] .marge-minus').click()
    await expect.poll(() => texts(page, '#modal-marges .marge-value')).toEqual(['0 min.', '20 min.'])
    for (let i = 0; i < 9; i++) await marges.locator('.marge[data-which="after"] .marge-plus').click()
    await expect.poll(() => texts(page, '#modal-marges .marge-value')).toEqual(['0 min.', '60 min.'])
    await marges.locator('.marge[data-which="before"] .marge-plus').click()
    for (let i = 0; i < 8; i++) await marges.locator('.marge[data-which="after"] .marge-minus').click()
    await expect.poll(() => texts(page, '#modal-marges .marge-value')).toEqual(['5 min.', '20 min.'])
    await screenshot(page, 'dialog-marges')
    await page.click('#marges-continue')

    // The quota warning names the allowance, what is used and what is about to be added.
    const quota = page.locator('#modal-quota')
    await expect.poll(() => quota.getAttribute('aria-hidden')).toBe('false')
    expect(await marges.getAttribute('aria-hidden')).toBe('true')
    expect(await texts(page, '#modal-quota p')).toEqual([
      `Avant de poursuivre, veuillez prendre note des informations suivantes${NBSP}:`,
    ])
    expect(await texts(page, '#quota-free')).toEqual([expect.stringMatching(/^Le quota gratuit fixé par Free est de \d+h\.$/)])
    expect(await texts(page, '#quota-total')).toEqual([
      expect.stringMatching(/^Vous êtes sur le point de programmer un total de (\d+h(\d\dmin)?|\d+min)\.$/),
    ])
    await screenshot(page, 'dialog-quota')
    // "Annuler" only closes it; the programme card is still there.
    await page.click('#quota-cancel')
    await expect.poll(() => quota.getAttribute('aria-hidden')).toBe('true')
    expect(await page.locator('#record-once').isEnabled()).toBe(true)
    await page.click('#record-once')
    await page.click('#marges-continue')
    await acceptQuota(page)

    expect(await texts(page, '#card-todo h2')).toEqual(['Programmation de 1 enregistrement'])
    await waitForExecutionEnd(page, 1)
    const [line] = await taskLines(page)
    expect(line.outcome).toBe('done')
    expect(line.text).toMatch(new RegExp(`^✓ ?enregistrement du mardi 6 janvier 2026 \\(\\d\\d:\\d\\d\\)${NBSP}:${NBSP}fait${NBSP}!$`))

    // The reminder offer: last recording tomorrow, so tomorrow and the day after, tomorrow chosen.
    expect(await page.locator('#notification-date option').evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value))).toEqual([
      '2026-01-07',
      '2026-01-06',
    ])
    expect(await page.inputValue('#notification-date')).toBe('2026-01-06')
    // With no address yet "me notifier" is disabled at three quarters, beside a 1rem grey envelope.
    expect(await page.locator('#notify-me').isDisabled()).toBe(true)
    expect(await page.locator('#notify-me').evaluate((el) => getComputedStyle(el).opacity)).toBe('0.75')
    const envelope = page.locator('#card-reminder .pointer-events-none svg')
    expect(await envelope.evaluate((el) => [getComputedStyle(el).color, el.getBoundingClientRect().width])).toEqual([
      'rgb(107, 114, 128)',
      16,
    ])
    await page.fill('#email', 'lea@example.com')
    await expect.poll(() => page.locator('#notify-me').isEnabled()).toBe(true)
    await screenshot(page, 'progress-done')

    // Without a code, "me notifier" asks for one; the field keeps four capitals.
    await page.click('#notify-me')
    const check = page.locator('#modal-check-email')
    await expect.poll(() => check.getAttribute('aria-hidden')).toBe('false')
    expect(await texts(page, '#check-email-address')).toEqual(['lea@example.com'])
    // Named for screen readers by its label.
    expect(await page.locator('#code').evaluate((el) => (el as HTMLInputElement).labels?.[0]?.textContent?.replace(/\s+/g, ' ').trim())).toBe(
      "Puis entrer ci-dessous le code fourni dans l'email reçu :",
    )
    await page.locator('#code').pressSequentially('ab1d9z')
    await expect.poll(() => page.inputValue('#code')).toBe('AB1D')
    await screenshot(page, 'dialog-check-email')
    await page.click('#code-cancel')
    await expect.poll(() => check.getAttribute('aria-hidden')).toBe('true')

    // The recorder really has it: the list shows it as still to come.
    await page.click('#see-recordings')
    await page.locator('#card-recordings .oqee-record').first().waitFor()
    expect(await texts(page, '#card-recordings h2')).toEqual(['Enregistrements dans Free TV (OQEE)'])
    const names = await texts(page, '.record-name')
    const mine = names.indexOf(title)
    expect(mine).toBeGreaterThanOrEqual(0)
    const row = page.locator('.oqee-record').nth(mine)
    expect(await row.getAttribute('data-status')).toBe('pending')
    expect(await row.locator('.record-watch').count()).toBe(0)
    expect(await heading(page, 0)).toMatch(/^"▼\u00a0enregistrements (à venir )?▼"$/)
    const statuses = await page.locator('.oqee-record').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-status')))
    for (let i = 1; i < statuses.length; i++) {
      const expected = statuses[i - 1] === 'available' && statuses[i] === 'pending' ? `"▼${NBSP}enregistrements à venir ▼"` : 'none'
      expect(await heading(page, i)).toBe(expected)
    }
    // A finished sample recording links to the portal's player.
    const available = statuses.indexOf('available')
    expect(available).toBeGreaterThanOrEqual(0)
    const watch = page.locator('.oqee-record').nth(available).locator('.record-watch')
    expect(await watch.getAttribute('href')).toMatch(new RegExp(`^${stack.simulator.portalAddress}/record/[^/]+/play$`))
    expect(await page.getAttribute('#portal-records', 'href')).toBe(`${stack.simulator.portalAddress}/my_list/records`)

    // Ticking: one row, then two, then back to one; the button follows.
    expect(await page.locator('#delete-records').count()).toBe(0)
    await row.locator('.record-toggle').click()
    await expect.poll(() => texts(page, '#delete-records')).toEqual(["Supprimer l'enregistrement"])
    await page.locator('.oqee-record').nth(available).locator('.record-toggle').click()
    await expect.poll(() => texts(page, '#delete-records')).toEqual(['Supprimer les 2 enregistrements'])
    await screenshot(page, 'recordings-ticked')
    await page.locator('.oqee-record').nth(available).locator('.record-toggle').click()
    await expect.poll(() => texts(page, '#delete-records')).toEqual(["Supprimer l'enregistrement"])
    expect(await page.locator('.record-ticked').count()).toBe(1)

    await page.click('#delete-records')
    const remove = page.locator('#modal-remove-records')
    await expect.poll(() => remove.getAttribute('aria-hidden')).toBe('false')
    expect(await texts(page, '#modal-remove-records p')).toEqual(['1 enregistrement va être supprimé.', 'Cette action est irréversible.'])
    await screenshot(page, 'dialog-remove-records')
    await page.click('#remove-confirm')
    // The list is reloaded after the deletion and is briefly empty meanwhile: wait for its end.
    await expect.poll(async () => (await texts(page, '.record-name')).length, { timeout: 15_000 }).toBe(names.length - 1)
    expect(await texts(page, '.record-name')).not.toContain(title)
    expect(await page.locator('#delete-records').count()).toBe(0)

    // Back to planning.
    await page.click('#plan-recordings')
    await page.locator('#card-channels').waitFor()
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a recurring time range on the chosen day and two ticked days, in the order ticked', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await chooseDayAndSlot(page, 2, '19:00 – 01:00')
    await chooseProgramme(page, 0)
    await page.click('#record-recurring')
    expect(await texts(page, '#summary-programmes .summary-text')).toEqual(['1 programme sélectionné'])
    expect(await texts(page, '#card-type h2')).toEqual([`Enregistrer un programme ou un créneau horaire${NBSP}?`])
    await screenshot(page, 'options-type')
    await page.click('#type-horaire')
    expect(await texts(page, '#summary-type .summary-text')).toEqual(["Enregistrement d'un horaire"])
    await page.locator('#card-recap').waitFor()

    // The margins start plain and become steppers for good once clicked.
    expect(await texts(page, '#card-recap .marge-plain')).toEqual(['5 min', '20 min'])
    const startBefore = (await texts(page, '#card-recap .detail-start b'))[0]
    await page.click('#card-recap .marge[data-which="before"] .marge-plain')
    await page.click('#card-recap .marge[data-which="before"] .marge-minus')
    await expect.poll(() => texts(page, '#card-recap .marge[data-which="before"] .marge-value')).toEqual(['0 min.'])
    expect((await texts(page, '#card-recap .detail-start b'))[0]).not.toBe(startBefore)
    await page.click('#card-recap .marge[data-which="before"] .marge-plus')
    await expect.poll(() => texts(page, '#card-recap .detail-start b')).toEqual([startBefore])

    // 29 days; the chosen day is ticked and locked.
    const days = page.locator('#recurrences input.occurrence')
    expect(await days.count()).toBe(29)
    expect(await days.nth(0).isChecked()).toBe(true)
    expect(await days.nth(0).isDisabled()).toBe(true)
    await days.nth(3).check()
    await days.nth(1).check()
    await expect.poll(() => days.nth(1).isChecked()).toBe(true)
    const labels = await texts(page, '#recurrences label')
    await screenshot(page, 'options-recap')
    await page.click('#card-recap #programmer')
    await acceptQuota(page)

    expect(await texts(page, '#card-todo h2')).toEqual(['Programmation de 3 enregistrements'])
    await waitForExecutionEnd(page, 3)
    const lines = await taskLines(page)
    expect(lines.map((l) => l.outcome)).toEqual(['done', 'done', 'done'])
    ;[labels[0], labels[3], labels[1]].forEach((label, i) => expect(lines[i].text).toContain(`enregistrement du ${label} (`))

    // Enter in the code field validates like the button: the dialog closes and the reminder is sent.
    await page.fill('#email', 'lea@example.com')
    await page.click('#notify-me')
    const check = page.locator('#modal-check-email')
    await expect.poll(() => check.getAttribute('aria-hidden')).toBe('false')
    await page.locator('#code').fill('k7p2q')
    await expect.poll(() => page.inputValue('#code')).toBe('K7P2')
    await page.locator('#code').press('Enter')
    await expect.poll(() => check.getAttribute('aria-hidden')).toBe('true')
    // No companion service answers here: the failure is told, not a spinner left forever.
    await expect.poll(() => page.locator('#modal-error').getAttribute('aria-hidden')).toBe('false')
    expect(await texts(page, '#modal-error p')).toEqual([expect.stringMatching(/^Le service de rappel ne répond pas/)])
    expect(await page.locator('#modal-spinner').count()).toBe(0)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a recurring programme after a cancelled one-off: its later broadcasts ticked and planned', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await chooseDayAndSlot(page, 1, '19:00 – 01:00')
    await chooseProgramme(page, 0)
    // The one-off path sets the type; cancelling the quota keeps it for the recurring path.
    await page.click('#record-once')
    await page.click('#marges-continue')
    await expect.poll(() => page.locator('#modal-quota').getAttribute('aria-hidden')).toBe('false')
    await page.click('#quota-cancel')
    await page.click('#record-recurring')
    expect(await texts(page, '#summary-type .summary-text')).toEqual(["Enregistrement d'un programme"])
    expect(await page.locator('#card-type').count()).toBe(0)
    await page.locator('#card-details #programmer').waitFor({ timeout: 15_000 })
    expect(await texts(page, '#card-details h2')).toEqual(['Détails des enregistrements'])

    const all = page.locator('#similar-all')
    const dayBoxes = page.locator('#similar .similar-day-box')
    const times = page.locator('#similar .similar-time input')
    const count = await times.count()
    expect(count).toBeGreaterThan(1)
    await all.check()
    await expect.poll(() => times.evaluateAll((boxes) => boxes.every((b) => (b as HTMLInputElement).checked))).toBe(true)
    expect(await dayBoxes.evaluateAll((boxes) => boxes.every((b) => (b as HTMLInputElement).checked))).toBe(true)
    // Unticking one broadcast unticks its day, never the box the user ticked.
    const firstDayTimes = page.locator('#similar .similar-day').first().locator('.similar-time input')
    await firstDayTimes.first().uncheck()
    await expect.poll(() => dayBoxes.first().isChecked()).toBe(false)
    expect(await all.isChecked()).toBe(true)
    await screenshot(page, 'options-details')
    await page.click('#card-details #programmer')
    // The chosen broadcast and every later one still ticked, checked against the recorder: one
    // that an earlier journey of this file left booked is not booked twice.
    await expect.poll(() => page.locator('#modal-quota').getAttribute('aria-hidden')).toBe('false')
    const fates = await page.locator('#quota-preview .series-line').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-fate')))
    expect(fates.length).toBe(count)
    expect(fates.every((f) => f === 'to_book' || f === 'already_booked')).toBe(true)
    const toBook = fates.filter((f) => f === 'to_book').length
    await acceptQuota(page)
    expect(await texts(page, '#card-todo h2')).toEqual([`Programmation de ${toBook} enregistrement${toBook > 1 ? 's' : ''}`])
    await waitForExecutionEnd(page, toBook)
    expect((await taskLines(page)).every((l) => l.outcome === 'done')).toBe(true)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('in a narrow window my recordings lose their pictures, and a dialog stops the page scrolling', async () => {
    const app = await openApp(stack.browser, stack.server, NOW, { width: 380, height: 700 })
    const { page } = app
    await page.locator('#summary-profile').waitFor()
    await page.click('#burger')
    await page.click('#nav >> text=voir mes enregistrements')
    const first = page.locator('.oqee-record').first()
    await first.waitFor()
    expect(await first.locator('.record-icon').isVisible()).toBe(false)
    const watch = page.locator('.oqee-record[data-status="available"] .record-watch').first()
    expect(await watch.locator('svg').isVisible()).toBe(true)
    expect(await watch.locator('.record-watch-word').isVisible()).toBe(false)
    const textLeft = await first.locator('.record-text').evaluate((el) => el.getBoundingClientRect().left)
    const buttonLeft = await first.locator('.record-toggle').evaluate((el) => el.getBoundingClientRect().left)
    expect(textLeft).toBe(buttonLeft)

    // The lock sits on the document element, which keeps the scroll offset.
    const root = page.locator('html')
    expect(await root.evaluate((el) => getComputedStyle(el).overflow)).toBe('visible')
    await first.locator('.record-toggle').click()
    await page.click('#delete-records')
    await expect.poll(() => page.locator('#modal-remove-records').getAttribute('aria-hidden')).toBe('false')
    expect(await root.evaluate((el) => getComputedStyle(el).overflow)).toBe('hidden')
    await screenshot(page, 'recordings-narrow-dialog')
    await page.click('#remove-cancel')
    await expect.poll(() => root.evaluate((el) => getComputedStyle(el).overflow)).toBe('visible')
    // Cancelling deleted nothing and kept the tick.
    expect(await page.locator('.record-ticked').count()).toBe(1)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a run of programmes longer than 240 minutes cannot be planned by time range', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await chooseDayAndSlot(page, 1, '19:00 – 01:00')
    const rows = page.locator('.programme-row')
    await rows.first().waitFor()
    // The whole slot, one neighbour after the other (the list keeps only what may join the run).
    const ids = await rows.evaluateAll((list) => list.map((row) => row.getAttribute('data-diffusion-id') ?? ''))
    for (const [i, id] of ids.entries()) {
      await page.locator(`.programme-row[data-diffusion-id="${id}"] button`).click()
      await expect.poll(() => page.locator('.programme-row .program-selected').count()).toBe(i + 1)
    }
    const last = ids.length - 1
    await page.click('#record-recurring')
    expect(await texts(page, '#summary-programmes .summary-text')).toEqual([`${last + 1} programmes sélectionnés`])
    await page.click('#type-horaire')
    expect(await texts(page, '#recap-too-long')).toEqual([
      expect.stringMatching(
        /^Erreur : vous avez sélectionné \d+ minutes de programmes à enregistrer \(avec les marges incluses\), cependant Free limite à 240 minutes\. Veuillez déselectionner des programmes\.$/,
      ),
    ])
    const minutes = Number((await texts(page, '#recap-too-long b'))[1].split(' ')[0])
    expect(minutes).toBeGreaterThan(240)
    expect(await page.locator('#card-recap #programmer').count()).toBe(0)
    expect(await page.locator('#card-recap .marge').count()).toBe(0)
    // The pencil of the selection brings back the programme list with nothing chosen.
    await page.click('#summary-programmes .summary-change')
    await rows.first().waitFor()
    expect(await page.locator('.programme-row .program-selected').count()).toBe(0)
    expect(await page.locator('#card-recap').count()).toBe(0)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('inside the desktop host a newer version offers the installer, and following it closes the notice', async () => {
    const context = await openContext(stack.browser)
    // The host's bridge as the page meets it: requests forwarded with the host's own client,
    // here fetch, and an update feed one version ahead.
    await context.addInitScript(() => {
      ;(window as unknown as { velmoHost: unknown }).velmoHost = {
        async invoke(operation: string, args: Record<string, unknown>) {
          if (operation !== 'http_forward') return null
          const url = String(args.url)
          if (url.endsWith('/windows/version.json')) return { status: 200, body: '{"current":3}' }
          const answer = await fetch(url, {
            method: String(args.method),
            headers: args.headers as [string, string][],
            body: (args.body as string | null) ?? undefined,
          })
          return { status: answer.status, body: await answer.text() }
        },
      }
    })
    const page = await context.newPage()
    const errors = watchErrors(page)
    await page.clock.setFixedTime(new Date(NOW))
    await page.goto(stack.server.url)
    const update = page.locator('#modal-update')
    await expect.poll(() => update.getAttribute('aria-hidden')).toBe('false')
    expect(await texts(page, '#modal-update .rounded-t-md')).toEqual(['Nouvelle version disponible'])
    expect(await texts(page, '#modal-update p')).toEqual([`Une nouvelle version de l'application est disponible${NBSP}!`])
    const download = page.locator('#update-download')
    expect(await download.getAttribute('href')).toBe('http://127.0.0.1:9/windows/velmo.exe')
    expect(await download.getAttribute('target')).toBe('_blank')
    await screenshot(page, 'dialog-update')
    await download.click()
    await expect.poll(() => update.getAttribute('aria-hidden')).toBe('true')
    // The planner went on behind it, through the forwarded requests.
    await page.locator('.channel-row').first().waitFor()
    expect(errors).toEqual([])
    await context.close()
  })

  test('a reminder after a recording: the code mailed by the companion service, typed, accepted', async () => {
    const own = await serveDist(stack.simulator.pageSettings())
    const service = await startService(new URL(own.url).origin, NOW)
    own.setSettings(stack.simulator.pageSettings({ serviceEndpoint: service.endpoint }))
    const app = await openApp(stack.browser, own, NOW)
    const { page } = app
    try {
      await chooseChannel(page, 'TF1')
      await chooseDayAndSlot(page, 3, '19:00 – 01:00')
      await chooseProgramme(page, 1)
      await page.click('#record-once')
      await page.click('#marges-continue')
      await acceptQuota(page)
      await waitForExecutionEnd(page, 1)
      // The last recording ends on Thursday 8: four days offered, newest first, the 8th chosen.
      expect(await page.locator('#notification-date option').evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value))).toEqual([
        '2026-01-09',
        '2026-01-08',
        '2026-01-07',
        '2026-01-06',
      ])
      expect(await page.inputValue('#notification-date')).toBe('2026-01-08')
      await page.selectOption('#notification-date', '2026-01-09')
      // Narrow windows keep the paper plane only, then lose the envelope too.
      const word = page.locator('#notify-me span')
      expect(await word.isVisible()).toBe(true)
      await page.setViewportSize({ width: 460, height: 800 })
      await expect.poll(() => word.isVisible()).toBe(false)
      expect(await page.locator('#notify-me svg').isVisible()).toBe(true)
      expect(await page.locator('#card-reminder .pointer-events-none svg').isVisible()).toBe(true)
      await page.setViewportSize({ width: 380, height: 800 })
      await expect.poll(() => page.locator('#card-reminder .pointer-events-none svg').isVisible()).toBe(false)
      await page.setViewportSize({ width: 1024, height: 900 })
      await page.fill('#email', 'lea@example.com')
      await page.click('#notify-me')
      await expect.poll(() => page.locator('#modal-check-email').getAttribute('aria-hidden')).toBe('false')
      await expect.poll(() => service.subjects().length, { timeout: 15_000 }).toBe(1)
      const code = service.subjects()[0].match(/^Vérification de l'email : ([0-9A-Z]{4})$/)?.[1]
      expect(code).toBeDefined()
      await page.locator('#code').fill(code!.toLowerCase())
      await page.click('#code-validate')
      const success = page.locator('#modal-success-reminder')
      await expect.poll(() => success.getAttribute('aria-hidden')).toBe('false')
      expect(await texts(page, '#modal-success-reminder .rounded-t-md')).toEqual(["✓ C'est fait !"])
      expect(await texts(page, '#modal-success-reminder p')).toEqual(['Vous recevrez un email de rappel le vendredi 9 janvier 2026.'])
      await screenshot(page, 'dialog-success-reminder')
      await page.click('#success-close')
      await expect.poll(() => success.getAttribute('aria-hidden')).toBe('true')
      await page.locator('#card-channels').waitFor()
      expect(app.errors).toEqual([])
    } finally {
      await app.close()
      await service.stop()
      await own.close()
    }
  })

  test('a free slot: the 240-minute limit, then a refusal of the recorder shown on its task', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    // 20:00 to 00:05 is 245 minutes: refused before anything is sent.
    await chooseFreeSlot(page, 1, '20:00', '00:05')
    await page.click('#free-slot-continue')
    expect(await texts(page, '#summary-free-range .summary-text')).toEqual([`Horaire de l'enregistrement${NBSP}: 20:00 – 00:05`])
    expect(await texts(page, '#recap-too-long')).toEqual([
      "Erreur : vous avez sélectionné 245 minutes d'enregistrement, cependant Free limite à 240 minutes. Veuillez modifier les horaires de début et de fin.",
    ])
    expect(await page.locator('#card-recap #programmer').count()).toBe(0)
    await screenshot(page, 'options-too-long')

    // Exactly 240 minutes passes. Today from 21:00 to 22:00, and tomorrow too.
    await page.click('#summary-free-range .summary-change')
    expect(await page.inputValue('#freeStartTime')).toBe('20:00')
    await page.click('#summary-day .summary-change')
    await chooseFreeSlot(page, 0, '21:00', '22:00')
    await page.click('#free-slot-continue')
    await page.locator('#card-recap #programmer').waitFor()
    expect(await page.locator('#card-recap .marge').count()).toBe(0)
    expect(await texts(page, '#card-recap .detail-duration')).toEqual(['1h'])
    await page.locator('#recurrences input.occurrence').nth(1).check()
    await page.click('#card-recap #programmer')

    // Meanwhile the operator's clock passed 22:00: today's range has ended there.
    await setSimulatorNow('2026-01-05T21:30Z')
    try {
      await acceptQuota(page)
      await waitForExecutionEnd(page, 2)
    } finally {
      await setSimulatorNow('2026-01-05T19:30Z')
    }
    const lines = await taskLines(page)
    expect(lines.map((l) => l.outcome)).toEqual(['failed', 'done'])
    expect(lines[0].text).toMatch(new RegExp(`^✗ ?enregistrement du lundi 5 janvier 2026 \\(21:00\\)${NBSP}:${NBSP}erreur \\(Ce programme est déjà terminé\\.\\)\\.$`))
    expect(await texts(page, '#card-todo .task-error')).toEqual(['Ce programme est déjà terminé.'])
    // Every task has an outcome: the way back is offered whatever they were.
    expect(await texts(page, '#new-recording')).toEqual(['✚ Programmer un nouvel enregistrement'])
    await screenshot(page, 'progress-error')
    // A free slot has no programme a reminder could find again: none is offered.
    expect(await page.locator('#card-reminder').count()).toBe(0)
    await page.click('#new-recording')
    await page.locator('#card-channels').waitFor()
    expect(app.errors).toEqual([])
    await app.close()
  })
})
