// A series that keeps only its newest two recordings and records only new episodes, in Chromium
// against the simulator: saved on Monday, the simulator a week later with one coming broadcast
// airing an episode already recorded, the offer lists the deletions and "Déjà enregistré", and
// one click books and deletes exactly what it listed.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { BrowserContext } from 'playwright-core'
import { openContext, screenshot } from './support/browser'
import { useStack } from './support/stack'
import { openPageAt, operatorGet, waitForExecutionEnd } from './support/journey'
import { chooseChannel, chooseDayAndSlot, texts } from './support/page'

const MONDAY = '2026-01-05T19:30:00Z'
const NEXT_MONDAY = '2026-01-12T19:30:00Z'
const NEXT_MONDAY_SECONDS = Date.parse(NEXT_MONDAY) / 1000

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--control', '--sample-records=false'] })
let context: BrowserContext

beforeAll(async () => {
  context = await openContext(stack.browser)
})

afterAll(async () => {
  await context?.close()
})

interface Recording {
  id: string
  diffusion: string
  start: number
  end: number
  title: string
  channel: string
}

const operator = (path: string) => operatorGet(stack.simulator.operatorApiBase, path)

/** Every recording of the simulated recorder, to come and already recorded, by id. */
async function recorder(): Promise<Map<string, Recording>> {
  const list = await operator('/api/v1/user/my_list')
  const out = new Map<string, Recording>()
  for (const group of list.result)
    if (String(group.key).startsWith('records_'))
      for (const item of group.records)
        if (item.type === 'record') {
          const r = item.record
          out.set(String(r.id), {
            id: String(r.id),
            diffusion: String(r.diffusion_id),
            start: r.start_time,
            end: r.start_time + r.duration,
            title: item.live?.title ?? '',
            channel: String(r.channel_id),
          })
        }
  return out
}

const seriesOf = (title: string) => title.replace(/ - S\d+E\d+$/, '')

describe('a series that keeps two recordings and records only new episodes', () => {
  test('a week later the offer deletes the older recordings, skips an episode already recorded, and books the rest', async () => {
    // ---- Monday: an afternoon series booked on every broadcast, then saved.
    let { page, errors } = await openPageAt(context, stack.server.url, MONDAY)
    await chooseChannel(page, 'TF1')
    await chooseDayAndSlot(page, 1, '13:00 – 19:00')
    const row = page.locator('.programme-row', { hasText: / - S\d+E\d+/ }).first()
    await row.waitFor()
    await row.locator('button').click()
    await page.click('#record-recurring')
    await page.click('#type-programme')
    await page.locator('#card-details #programmer').waitFor({ timeout: 15_000 })
    await page.locator('#similar-all').check()
    await page.click('#card-details #programmer')
    const quota = page.locator('#modal-quota')
    await expect.poll(() => quota.getAttribute('aria-hidden'), { timeout: 30_000 }).toBe('false')
    await page.click('#quota-accept')
    await waitForExecutionEnd(page)
    await page.click('#save-series')
    await page.locator('#series-saved').waitFor()
    const firstRun = await recorder()
    expect(firstRun.size).toBeGreaterThan(3)
    const title = seriesOf([...firstRun.values()][0].title)
    expect([...firstRun.values()].every((r) => seriesOf(r.title) === title)).toBe(true)

    // Its settings: keep the newest two, new episodes only.
    await page.click('#burger')
    await page.click('#menu-series')
    const saved = page.locator('.saved-series')
    await saved.waitFor()
    await saved.locator('.series-settings summary').click()
    await saved.locator('.series-keep').fill('2')
    await saved.locator('.series-keep').press('Tab')
    await saved.locator('.series-new-only').check()
    await expect
      .poll(() => texts(page, '.saved-series .series-schedule'))
      .toEqual([expect.stringContaining('garde les 2 plus récents, nouveaux épisodes seulement')])
    expect(errors).toEqual([])
    await page.close()

    // ---- A week later. The first coming broadcast velmo has not booked airs the episode of the
    // newest one already recorded.
    expect((await fetch(`${stack.simulator.portalAddress}/_simulator/now`, { method: 'POST', body: NEXT_MONDAY })).ok).toBe(true)
    const now = NEXT_MONDAY_SECONDS
    const recorded = [...firstRun.values()].filter((r) => r.end <= now).sort((a, b) => a.start - b.start)
    expect(recorded.length).toBeGreaterThan(2)
    const toDelete = recorded.slice(0, recorded.length - 2)
    const newest = recorded[recorded.length - 1]
    const booked = new Set([...firstRun.values()].map((r) => r.diffusion))
    let rerun: { id: string; start: number } | null = null
    const firstWindow = now - ((now - Date.parse('2026-01-12T00:00:00Z') / 1000) % 21_600)
    for (let w = 0; w < 4 * 6 && !rerun; w++) {
      const guide = await operator(`/api/v1/epg/by_channel/${newest.channel}/${firstWindow + w * 21_600}`)
      for (const entry of guide.result?.entries ?? []) {
        const live = entry.live
        if (live.start > now + 3600 && seriesOf(live.title) === title && !booked.has(String(live.id))) {
          rerun = { id: String(live.id), start: live.start }
          break
        }
      }
    }
    expect(rerun).not.toBeNull()
    const aired = await fetch(`${stack.simulator.portalAddress}/_simulator/rerun`, {
      method: 'POST',
      body: `${rerun!.id}:${newest.diffusion}`,
    })
    expect(aired.status).toBe(200)
    expect((await aired.json()).title).toBe(newest.title)

    // ---- The page opens: the offer lists each deletion and the episode already recorded.
    ;({ page, errors } = await openPageAt(context, stack.server.url, NEXT_MONDAY))
    const banner = page.locator('#card-renewal')
    await banner.waitFor({ timeout: 30_000 })
    await page.locator('#card-renewal details').first().evaluate((d) => ((d as HTMLDetailsElement).open = true))
    const deletions = page.locator('#card-renewal .renewal-deletion')
    expect(await deletions.count()).toBe(toDelete.length)
    for (const text of await texts(page, '#card-renewal .renewal-deletion'))
      expect(text).toContain('Supprimé : la série garde ses 2 enregistrements les plus récents')
    const lines = await page.locator('#card-renewal .series-line').evaluateAll((rows) =>
      rows.map((row) => ({
        fate: row.getAttribute('data-fate') ?? '',
        reason: (row.querySelector('.series-reason')?.textContent ?? '').trim(),
      })),
    )
    const skipped = lines.filter((l) => l.fate === 'already_recorded')
    expect(skipped).toEqual([{ fate: 'already_recorded', reason: 'Déjà enregistré' }])
    const offered = lines.filter((l) => l.fate === 'to_book').length
    expect(offered).toBeGreaterThan(0)
    await screenshot(page, 'series-keep-offer')

    // ---- One click: exactly the listed bookings and deletions, nothing else.
    const before = await recorder()
    await page.click('#card-renewal .renewal-book')
    await waitForExecutionEnd(page)
    expect(await page.locator('.task[data-outcome="done"]').count()).toBe(offered)
    await expect
      .poll(async () => [...(await recorder()).keys()].filter((id) => toDelete.some((r) => r.id === id)).length, { timeout: 30_000 })
      .toBe(0)
    const after = await recorder()
    const added = [...after.values()].filter((r) => !before.has(r.id))
    const removed = [...before.values()].filter((r) => !after.has(r.id))
    expect(removed.map((r) => r.id).sort()).toEqual(toDelete.map((r) => r.id).sort())
    expect(added.length).toBe(offered)
    expect(added.every((r) => seriesOf(r.title) === title && r.start > now)).toBe(true)
    expect(added.some((r) => r.diffusion === rerun!.id)).toBe(false)
    expect(after.has(newest.id)).toBe(true)
    expect(errors).toEqual([])
    await page.close()
  })
})
