// Saved series in Chromium against the simulator: a recurring plan checked and saved, the
// simulator's clock moved a week, the page started again in the same browser (same local
// storage), the new broadcasts offered with the reason of every skipped one and booked, a
// programme the channel moved re-booked, and the calendar file of my recordings.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { openContext, screenshot } from './support/browser'
import { useStack } from './support/stack'
import { openPageAt, operatorGet, waitForExecutionEnd } from './support/journey'
import { chooseChannel, chooseDayAndSlot, texts } from './support/page'

// Monday 5 January 2026, 20:30 in Paris; then the same time a week later.
const MONDAY = '2026-01-05T19:30:00Z'
const NEXT_MONDAY = '2026-01-12T19:30:00Z'
const NEXT_MONDAY_SECONDS = Date.parse(NEXT_MONDAY) / 1000

const reasons: Record<string, string> = {
  to_book: 'À enregistrer',
  already_booked: 'Déjà programmé',
  too_long: 'Plus de 240 minutes (limite de Free)',
  outside_slot: 'Hors du créneau choisi',
  past: 'Déjà commencé ou passé',
  beyond_guide: 'Au-delà du guide des programmes',
}

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--control', '--sample-records=false'] })
let context: BrowserContext

beforeAll(async () => {
  // One context for the whole file: its local storage is what a restarted page finds.
  context = await openContext(stack.browser)
})

afterAll(async () => {
  await context?.close()
})

/** The simulated recorder's recordings to come: start (seconds) to id and diffusion id. */
async function recorder(): Promise<Map<number, { id: string; diffusion: string }>> {
  const list = await operatorGet(stack.simulator.operatorApiBase, '/api/v1/user/my_list')
  const out = new Map<number, { id: string; diffusion: string }>()
  for (const group of list.result)
    if (group.key === 'records_incoming')
      for (const item of group.records)
        if (item.type === 'record') out.set(item.record.start_time, { id: String(item.record.id), diffusion: String(item.record.diffusion_id) })
  return out
}

/** Fate and reason of every broadcast line under `root`. */
async function lines(page: Page, root: string) {
  return page.locator(`${root} .series-line`).evaluateAll((rows) =>
    rows.map((row) => ({
      fate: row.getAttribute('data-fate') ?? '',
      reason: (row.querySelector('.series-reason')?.textContent ?? '').trim(),
    })),
  )
}

describe('saved series', () => {
  test('a programme series saved, renewed a week later, a moved broadcast followed', async () => {
    // ---- Monday: a recurring programme, checked against the recorder, then saved.
    let { page, errors } = await openPageAt(context, stack.server.url, MONDAY)
    await chooseChannel(page, 'TF1')
    await chooseDayAndSlot(page, 1, '19:00 – 01:00')
    const row = page.locator('.programme-row').first()
    await row.waitFor()
    await row.locator('button').click()
    await page.click('#record-recurring')
    await page.click('#type-programme')
    await page.locator('#card-details #programmer').waitFor({ timeout: 15_000 })
    await page.locator('#similar-all').check()
    await page.click('#card-details #programmer')
    const quota = page.locator('#modal-quota')
    await expect.poll(() => quota.getAttribute('aria-hidden'), { timeout: 30_000 }).toBe('false')
    // Nothing was booked yet: every broadcast is to be recorded, and the forecast is shown.
    const planned = await lines(page, '#quota-preview')
    expect(planned.length).toBeGreaterThan(1)
    expect(planned.every((l) => l.fate === 'to_book' && l.reason === reasons.to_book)).toBe(true)
    expect(await texts(page, '#quota-forecast .forecast-added')).toEqual([expect.stringMatching(/^\d+h/)])
    expect(await page.locator('#quota-forecast .forecast-allowance').count()).toBe(1)
    await screenshot(page, 'series-quota-preview')
    await page.click('#quota-accept')
    await waitForExecutionEnd(page)
    expect(await page.locator('.task[data-outcome="done"]').count()).toBe(planned.length)
    await page.click('#save-series')
    await page.locator('#series-saved').waitFor()
    const firstRun = await recorder()
    expect(firstRun.size).toBe(planned.length)

    // "Mes séries" from the menu lists it.
    await page.click('#burger')
    await page.click('#menu-series')
    await page.locator('#card-series').waitFor()
    expect(await page.locator('.saved-series').count()).toBe(1)
    expect(await texts(page, '.saved-series .series-schedule')).toEqual([expect.stringMatching(/^Programme vers \d\d:\d\d à ± 15 min sur TF1/)])
    await screenshot(page, 'series-list')
    expect(errors).toEqual([])
    await page.close()

    // ---- A week later: the channel moved one booked broadcast of the series 45 minutes later.
    const now = NEXT_MONDAY_SECONDS
    expect((await fetch(`${stack.simulator.portalAddress}/_simulator/now`, { method: 'POST', body: NEXT_MONDAY })).ok).toBe(true)
    const later = [...firstRun.keys()].filter((start) => start > now + 86_400).sort((a, b) => a - b)
    expect(later.length).toBeGreaterThan(0)
    const target = later[0]
    const move = await fetch(`${stack.simulator.portalAddress}/_simulator/move`, {
      method: 'POST',
      body: `${firstRun.get(target)!.diffusion}:2700`,
    })
    expect(move.ok).toBe(true)

    // ---- The page starts again with its saved series.
    ;({ page, errors } = await openPageAt(context, stack.server.url, NEXT_MONDAY))
    const banner = page.locator('#card-renewal')
    await banner.waitFor({ timeout: 30_000 })
    const title = (await texts(page, '#card-renewal .renewal-title'))[0]
    const offered = Number(title.match(/^(\d+) nouvelles? diffusions? trouvées?$/)?.[1])
    expect(offered).toBeGreaterThan(0)
    await page.locator('#card-renewal details').first().evaluate((d) => ((d as HTMLDetailsElement).open = true))
    const renewal = await lines(page, '#card-renewal')
    expect(renewal.filter((l) => l.fate === 'to_book').length).toBe(offered)
    // Last week's bookings that are still to come are skipped as already booked; every skipped
    // broadcast says why.
    expect(renewal.some((l) => l.fate === 'already_booked')).toBe(true)
    for (const l of renewal) expect(l.reason).toBe(reasons[l.fate])
    expect(await page.locator('#card-renewal .series-forecast').count()).toBe(1)
    // The moved broadcast, with its one-click re-booking.
    const moved = page.locator('#card-renewal .moved-programme')
    expect(await moved.count()).toBe(1)
    const newTime = new Intl.DateTimeFormat('fr-FR', { timeZone: 'Europe/Paris', hour: '2-digit', minute: '2-digit' }).format(
      new Date((target + 2700) * 1000),
    )
    expect(await texts(page, '#card-renewal .moved-rebook')).toEqual([`Reprogrammer à ${newTime}`])
    await screenshot(page, 'series-renewal-offer')

    await moved.locator('.moved-rebook').click()
    await expect.poll(() => moved.getAttribute('data-state'), { timeout: 20_000 }).toBe('done')
    let onRecorder = await recorder()
    expect(onRecorder.has(target)).toBe(false)
    expect(onRecorder.has(target + 2700)).toBe(true)
    const beforeBooking = onRecorder.size

    // One click books the new broadcasts through the ordinary execution.
    await page.click('#card-renewal .renewal-book')
    await waitForExecutionEnd(page)
    expect(await page.locator('.task[data-outcome="done"]').count()).toBe(offered)
    onRecorder = await recorder()
    expect(onRecorder.size).toBe(beforeBooking + offered)
    // The renewal is not offered for saving as another series.
    expect(await page.locator('#card-save-series').count()).toBe(0)

    // ---- The calendar of my recordings: one event per recording still to come, with its stable
    // id; the past ones stay listed on the page but out of the calendar.
    await page.click('#see-recordings')
    await page.locator('#download-calendar').waitFor()
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-calendar')])
    expect(download.suggestedFilename()).toBe('velmo-enregistrements.ics')
    const path = await download.path()
    const { readFileSync } = await import('node:fs')
    const ics = readFileSync(path, 'utf8')
    const uids = [...ics.matchAll(/^UID:recording-(.+)@velmo\r$/gm)].map((m) => m[1])
    const listed = await page.locator('.oqee-record').count()
    expect([...uids].sort()).toEqual([...onRecorder.values()].map((r) => r.id).sort())
    expect(listed).toBeGreaterThan(uids.length)
    expect(ics.match(/^BEGIN:VEVENT\r$/gm)?.length).toBe(uids.length)
    expect(ics).toMatch(/^LOCATION:TF1\r$/m)
    expect(errors).toEqual([])
    await page.close()
  })

  test('"Mes séries" in a narrow window: a bad file is refused with a clear message, the list exported', async () => {
    const { page, errors } = await openPageAt(context, stack.server.url, NEXT_MONDAY)
    await page.setViewportSize({ width: 360, height: 740 })
    await page.locator('#summary-profile').waitFor()
    await page.click('#burger')
    await page.click('#menu-series')
    await page.locator('#card-series').waitFor()
    await page.setInputFiles('#series-import-file', { name: 'pas-une-serie.json', mimeType: 'application/json', buffer: Buffer.from('{"plans": 3') })
    await page.locator('#series-import-message').waitFor()
    expect((await texts(page, '#series-import-message'))[0]).toMatch(/^Ce fichier n'a pas pu être importé : /)
    // The saved series is still there, and exports as a file the renewer reads.
    expect(await page.locator('.saved-series').count()).toBe(1)
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#series-export')])
    const { readFileSync } = await import('node:fs')
    const exported = JSON.parse(readFileSync(await download.path(), 'utf8'))
    expect(exported.format).toBe('velmo-series')
    expect(exported.plans.length).toBe(1)
    // Nothing sticks out of a 360 px window, and the buttons are reached with the keyboard.
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(360)
    await page.locator('#series-export').focus()
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('series-import')
    await screenshot(page, 'series-narrow')
    // Deleting it from the keyboard empties the list.
    await page.locator('.series-delete').focus()
    await page.keyboard.press('Enter')
    await page.locator('#series-empty').waitFor()
    expect(errors).toEqual([])
    await page.close()
  })
})
