// The page inside the desktop host shares its series list with velmo-renew through the host's
// file operations. The host is played here by a bridge object placed before the page's scripts,
// with the same operations and answers as the host's (its file side is tested in the host's own
// suite): read at start, writes over the revision last seen, a list the renewer rewrote meanwhile
// merged rather than overwritten, the renewer's last run told, a failed write told.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { openContext, screenshot, watchErrors } from './support/browser'
import { useStack } from './support/stack'
import { texts } from './support/page'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1', '--sample-records=false'] })
let context: BrowserContext

beforeAll(async () => {
  context = await openContext(stack.browser)
})

afterAll(async () => {
  await context?.close()
})

const plan = {
  kind: 'programme',
  profile: 'p',
  channelId: '612',
  channelName: 'TF1',
  title: 'Le Phare des Anges',
  after: '17:40',
  before: '18:10',
  margeBefore: 5,
  margeAfter: 20,
  newEpisodesOnly: true,
  seenEpisodes: ['Le Phare des Anges|S6E1'],
}
// Monday 5 January 2026, 07:30 in Paris.
const lastRun = { at: 1767594600, ok: true, booked: 3, deleted: 1, failed: 0, failures: [] }
const listText = (plans: unknown[], run: unknown) => JSON.stringify({ format: 'velmo-series', version: 1, plans, lastRun: run })

// The host's bridge: HTTP forwarding answered whole, and the series file with its revisions.
function hostScript(initial: string | null) {
  const w = window as unknown as Record<string, unknown>
  const file = { text: initial as string | null, revision: 0, failWith: '' }
  w.__seriesFile = file
  const revision = () => (file.text === null ? 'absent' : `r${file.revision}`)
  w.velmoHost = {
    async invoke(operation: string, args: Record<string, unknown>) {
      switch (operation) {
        case 'http_forward': {
          const response = await fetch(String(args.url), {
            method: String(args.method),
            headers: args.headers as [string, string][],
            body: (args.body as string | null) ?? undefined,
          })
          const headers: [string, string][] = []
          response.headers.forEach((value, name) => headers.push([name, value]))
          return {
            status: response.status,
            statusText: response.statusText,
            url: response.url,
            headers,
            body: await response.text(),
          }
        }
        case 'series_file_read':
          return { text: file.text, revision: revision() }
        case 'series_file_write':
          if (file.failWith) throw new Error(file.failWith)
          if (args.revision !== revision()) return { written: false, text: file.text, revision: revision() }
          file.text = String(args.text)
          file.revision += 1
          return { written: true, revision: revision() }
        default:
          return null
      }
    },
  }
}

async function openInHost(initial: string | null): Promise<{ page: Page; errors: string[] }> {
  const page = await context.newPage()
  const errors = watchErrors(page)
  await page.addInitScript(hostScript, initial)
  await page.clock.setFixedTime(new Date('2026-01-05T19:30:00Z'))
  await page.goto(stack.server.url)
  await page.locator('#summary-profile').waitFor({ timeout: 30_000 })
  await page.click('#burger')
  await page.click('#menu-series')
  await page.locator('#card-series').waitFor()
  return { page, errors }
}

const fileText = (page: Page) => page.evaluate(() => (window as unknown as { __seriesFile: { text: string | null } }).__seriesFile.text)
const fileJson = async (page: Page) => JSON.parse((await fileText(page)) ?? 'null')

async function changeSetting(page: Page, selector: string, value: string) {
  const saved = page.locator('.saved-series').first()
  if (!(await saved.locator('.series-settings').evaluate((d) => (d as HTMLDetailsElement).open)))
    await saved.locator('.series-settings summary').click()
  await saved.locator(selector).fill(value)
  await saved.locator(selector).press('Tab')
}

describe('the series list shared with velmo-renew', () => {
  test('the file is read at start, the last run told, and each change written with what the renewer wrote meanwhile', async () => {
    const { page, errors } = await openInHost(listText([plan], lastRun))
    expect(await page.locator('.saved-series').count()).toBe(1)
    expect(await texts(page, '#series-last-run p')).toEqual([
      'Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – 3 enregistrements programmés, 1 supprimé, aucun échec.',
    ])

    // A change goes to the file, with the renewer's outcome and memory kept.
    await changeSetting(page, '.series-keep', '3')
    await expect.poll(async () => (await fileJson(page))?.plans?.[0]?.keep).toBe(3)
    let file = await fileJson(page)
    expect(file.lastRun).toEqual(lastRun)
    expect(file.plans[0].seenEpisodes).toEqual(['Le Phare des Anges|S6E1'])

    // The renewer writes the list while the page is open: one more episode, a new outcome.
    const renewed = { ...lastRun, at: lastRun.at + 86_400, booked: 1, deleted: 0, failed: 2, ok: false, failures: ['« Le Phare des Anges » : quota plein'] }
    await page.evaluate(
      (text) => {
        const f = (window as unknown as { __seriesFile: { text: string; revision: number } }).__seriesFile
        f.text = text
        f.revision += 1
      },
      listText([{ ...file.plans[0], seenEpisodes: ['Le Phare des Anges|S6E1', 'Le Phare des Anges|S6E2'] }], renewed),
    )
    // The page's next change runs into it: both survive.
    await changeSetting(page, '.series-marge-before', '10')
    await expect.poll(async () => (await fileJson(page))?.plans?.[0]?.margeBefore).toBe(10)
    file = await fileJson(page)
    expect(file.plans[0].keep).toBe(3)
    expect(file.plans[0].seenEpisodes).toEqual(['Le Phare des Anges|S6E1', 'Le Phare des Anges|S6E2'])
    expect(file.lastRun).toEqual(renewed)
    expect(await texts(page, '#series-last-run p')).toEqual([
      'Dernier passage du renouvellement : mardi 6 janvier 2026 à 07:30 – 1 enregistrement programmé, 2 échecs.',
    ])
    expect(await texts(page, '#series-last-run li')).toEqual(['« Le Phare des Anges » : quota plein'])
    await screenshot(page, 'series-last-run')

    // A write the host refuses is told; the next one that passes clears it.
    await page.evaluate(() => {
      ;(window as unknown as { __seriesFile: { failWith: string } }).__seriesFile.failWith = 'disque plein'
    })
    await changeSetting(page, '.series-keep', '4')
    await page.locator('#series-file-message').waitFor()
    expect((await texts(page, '#series-file-message'))[0]).toContain('disque plein')
    expect((await fileJson(page)).plans[0].keep).toBe(3)
    await page.evaluate(() => {
      ;(window as unknown as { __seriesFile: { failWith: string } }).__seriesFile.failWith = ''
    })
    await changeSetting(page, '.series-keep', '5')
    await expect.poll(async () => (await fileJson(page))?.plans?.[0]?.keep).toBe(5)
    expect(await page.locator('#series-file-message').count()).toBe(0)
    expect(errors).toEqual([])
    await page.close()
  })

  test('with no file yet, the list this page kept becomes it; an unreadable file is told and kept aside', async () => {
    // The same browser storage as the test above: its list is written to a new file.
    let { page, errors } = await openInHost(null)
    await expect.poll(async () => (await fileJson(page))?.plans?.length).toBe(1)
    expect((await fileJson(page)).plans[0].title).toBe('Le Phare des Anges')
    await page.close()

    const broken = '{"format":"velmo-series","plans":'
    ;({ page, errors } = await openInHost(broken))
    await page.locator('#series-problem').waitFor()
    expect(await fileText(page)).toBe(broken)
    expect((await texts(page, '#series-problem p'))[0]).toContain('series.json')
    expect(await page.locator('.saved-series').count()).toBe(1)
    expect(await page.locator('#series-damaged-download').count()).toBe(1)
    expect(errors).toEqual([])
    await page.close()
  })
  test('a deletion the file refused is retried until it has it, and stays deleted after a restart', async () => {
    const other = { ...plan, channelId: '613', channelName: 'France 2', title: 'Les Heures Claires', seenEpisodes: [] }
    let { page, errors } = await openInHost(listText([plan, other], lastRun))
    await expect.poll(() => page.locator('.saved-series').count()).toBe(2)
    // The renewer holds the list (or the disk is full): the write is refused.
    await page.evaluate(() => {
      ;(window as unknown as { __seriesFile: { failWith: string } }).__seriesFile.failWith = 'liste occupée'
    })
    const gone = page.locator('.saved-series', { hasText: 'Les Heures Claires' })
    await gone.locator('.series-delete').click()
    await expect.poll(() => page.locator('.saved-series').count()).toBe(1)
    await page.locator('#series-file-message').waitFor()
    expect((await fileJson(page)).plans.length).toBe(2)
    // Once the file takes writes again, the page tries again by itself.
    await page.evaluate(() => {
      ;(window as unknown as { __seriesFile: { failWith: string } }).__seriesFile.failWith = ''
    })
    await expect.poll(async () => (await fileJson(page)).plans.map((p: { title: string }) => p.title), { timeout: 10_000 }).toEqual(['Le Phare des Anges'])
    expect(errors).toEqual([])
    await page.close()

    // The window closed before the file took the deletion: at the next start, the page's list wins.
    ;({ page, errors } = await openInHost(listText([plan], lastRun)))
    await page.evaluate(() => {
      ;(window as unknown as { __seriesFile: { failWith: string } }).__seriesFile.failWith = 'liste occupée'
    })
    await page.locator('.saved-series .series-delete').first().click()
    await expect.poll(() => page.locator('.saved-series').count()).toBe(0)
    await page.locator('#series-file-message').waitFor()
    await page.close()
    ;({ page, errors } = await openInHost(listText([plan], lastRun)))
    await expect.poll(async () => (await fileJson(page))?.plans?.length).toBe(0)
    expect(await page.locator('.saved-series').count()).toBe(0)
    expect(await page.evaluate(() => localStorage.getItem('velmo_series_unsynced'))).toBeNull()
    expect(errors).toEqual([])
    await page.close()
  })
})
