// The page with the keyboard alone, and the scroll position of a reader who opens a dialog or
// the menu: closed dialogs and the closed menu are out of reach, focus goes into a dialog and
// comes back, and the page stays where it was.
import { describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { screenshot } from './support/browser'
import { useStack } from './support/stack'
import { openApp, chooseChannel, chooseDayAndSlot } from './support/page'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = '2026-01-05T19:30:00Z'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })

interface Focused {
  id: string
  text: string
  /** Inside a dialog that is not shown, or inside the menu while it is closed. */
  hidden: boolean
  inDialog: string | null
}

function focused(page: Page): Promise<Focused> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    // Tab leaves the document for the browser's own controls once round: nothing of the page.
    if (!el || el === document.body) return { id: 'document', text: '', hidden: false, inDialog: null }
    const dialog = el?.closest<HTMLElement>('[role="dialog"]') ?? null
    const nav = el?.closest('#nav') ?? null
    const menuOpen = document.getElementById('burger')?.getAttribute('aria-expanded') === 'true'
    return {
      id: el?.id ?? '',
      text: (el?.textContent ?? '').replace(/\s+/g, ' ').trim(),
      hidden: (dialog !== null && dialog.getAttribute('aria-hidden') === 'true') || (nav !== null && !menuOpen),
      inDialog: dialog?.id ?? null,
    }
  })
}

/** Every control that Tab reaches from the current focus, once round the document. */
async function tabWalk(page: Page, limit = 80): Promise<Focused[]> {
  const seen: Focused[] = []
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab')
    const now = await focused(page)
    if (seen.length && now.id && now.id === seen[0].id && now.text === seen[0].text) break
    seen.push(now)
  }
  return seen
}

async function shown(page: Page, id: string) {
  await expect.poll(() => page.locator(`#${id}`).getAttribute('aria-hidden')).toBe('false')
}
async function closed(page: Page, id: string) {
  await expect.poll(() => page.locator(`#${id}`).getAttribute('aria-hidden')).toBe('true')
}

async function chooseProgramme(page: Page) {
  await chooseChannel(page, 'TF1')
  await chooseDayAndSlot(page, 1, '19:00 – 01:00')
  await page.locator('.programme-row').nth(3).waitFor()
  await page.locator('.programme-row button').first().click()
  await expect.poll(() => page.locator('#record-once').isEnabled()).toBe(true)
}

const scrollY = (page: Page) => page.evaluate(() => window.scrollY)
/** Waits two frames, so a wheel or a layout change has had its effect. */
const settle = (page: Page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))

describe('keyboard', () => {
  test('the first Tab reaches the burger; Enter and Space open and close the menu, whose entries are only reachable while open', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await page.locator('.channel-row').first().waitFor()
    const walk = await tabWalk(page)
    expect(walk[0].id).toBe('burger')
    expect(walk.filter((f) => f.hidden)).toEqual([])
    expect(walk.map((f) => f.text)).not.toContain('programmer un enregistrement')

    await page.focus('#burger')
    expect(await page.getAttribute('#burger', 'aria-expanded')).toBe('false')
    await page.keyboard.press('Enter')
    await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('true')
    expect(await page.getAttribute('#burger', 'aria-controls')).toBe('nav')
    await page.keyboard.press('Tab')
    expect((await focused(page)).text).toBe('programmer un enregistrement')
    await page.keyboard.press('Tab')
    expect((await focused(page)).text).toBe('voir mes enregistrements')
    await screenshot(page, 'keyboard-menu-open')
    await page.keyboard.press('Shift+Tab')
    await page.keyboard.press('Shift+Tab')
    expect((await focused(page)).id).toBe('burger')
    await page.keyboard.press('Space')
    await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('false')
    // Closed again: Tab goes from the burger into the page, not into the hidden entries.
    await page.keyboard.press('Tab')
    const next = await focused(page)
    expect(next.hidden).toBe(false)
    expect(next.text).not.toBe('programmer un enregistrement')
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a cancelled quota gives focus back, and its hidden "J\'accepte" can no longer be reached', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseProgramme(page)
    await page.focus('#record-once')
    await page.keyboard.press('Enter')
    await shown(page, 'modal-marges')
    // Focus moved into the margins dialog, and Tab stays inside it.
    expect((await focused(page)).inDialog).toBe('modal-marges')
    const inMarges = await tabWalk(page, 12)
    // Only the dialog and the header above it (which stays usable over every dialog) remain.
    expect(inMarges.filter((f) => f.inDialog !== 'modal-marges' && f.id !== 'burger' && f.id !== 'document')).toEqual([])
    await page.focus('#marges-continue')
    await page.keyboard.press('Enter')
    await shown(page, 'modal-quota')
    await expect.poll(async () => (await focused(page)).inDialog).toBe('modal-quota')
    expect(await page.locator('#modal-marges').evaluate((d) => (d as HTMLElement).inert)).toBe(true)
    await screenshot(page, 'keyboard-quota')

    await page.focus('#quota-cancel')
    await page.keyboard.press('Enter')
    await closed(page, 'modal-quota')
    await expect.poll(async () => (await focused(page)).id).toBe('record-once')

    // The closed dialog's buttons take no focus, so Enter cannot run the cancelled plan.
    await page.locator('#quota-accept').focus()
    expect((await focused(page)).id).not.toBe('quota-accept')
    const walk = await tabWalk(page)
    expect(walk.filter((f) => f.hidden || f.inDialog)).toEqual([])
    expect(walk.map((f) => f.id)).not.toContain('quota-accept')
    // A round trip through the core, then: no execution started.
    await page.click('#burger')
    await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('true')
    expect(await page.locator('#card-todo').count()).toBe(0)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('my recordings by keyboard: a tick, the confirmation cancelled, and no way to its hidden "Supprimer"', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await page.locator('#summary-profile').waitFor()
    await page.focus('#burger')
    await page.keyboard.press('Enter')
    await page.keyboard.press('Tab')
    await page.keyboard.press('Tab')
    expect((await focused(page)).text).toBe('voir mes enregistrements')
    await page.keyboard.press('Enter')
    await page.locator('.oqee-record').first().waitFor()
    // Leaving the menu by an entry leaves the focus on the burger, not lost at the top.
    expect((await focused(page)).id).toBe('burger')
    const count = await page.locator('.oqee-record').count()

    await page.focus('.record-toggle')
    await page.keyboard.press('Space')
    await expect.poll(() => page.locator('.record-ticked').count()).toBe(1)
    await page.focus('#delete-records')
    await page.keyboard.press('Enter')
    await shown(page, 'modal-remove-records')
    await expect.poll(async () => (await focused(page)).inDialog).toBe('modal-remove-records')
    expect((await focused(page)).id).toBe('remove-cancel')
    await page.keyboard.press('Enter')
    await closed(page, 'modal-remove-records')
    await expect.poll(async () => (await focused(page)).id).toBe('delete-records')

    const walk = await tabWalk(page)
    expect(walk.map((f) => f.id)).not.toContain('remove-confirm')
    expect(walk.filter((f) => f.hidden || f.inDialog)).toEqual([])
    // Nothing was deleted: the list and the tick are as they were.
    await page.click('#burger')
    await page.click('#burger')
    await expect.poll(() => page.getAttribute('#burger', 'aria-expanded')).toBe('false')
    expect(await page.locator('.oqee-record').count()).toBe(count)
    expect(await page.locator('.record-ticked').count()).toBe(1)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('the search field and the menu are named for screen readers, and closed dialogs are hidden from them', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await page.locator('.channel-row').first().waitFor()
    const name = (selector: string) =>
      page.locator(selector).evaluate((el) => {
        const labelled = (el as HTMLInputElement).labels?.[0]?.textContent ?? el.getAttribute('aria-label') ?? ''
        return labelled.replace(/\s+/g, ' ').trim()
      })
    expect(await name('#search')).not.toBe('')
    expect(await name('#burger')).toBe('Menu')
    // The closed dialogs are hidden from assistive technology as a whole (those a start may open
    // are there from the start; the others only once first opened).
    const dialogs = await page.locator('[role="dialog"]').evaluateAll((all) =>
      all.map((d) => ({ hidden: d.getAttribute('aria-hidden'), inert: (d as HTMLElement).inert })),
    )
    expect(dialogs.length).toBeGreaterThanOrEqual(3)
    expect(dialogs.every((d) => d.hidden === 'true' && d.inert)).toBe(true)
    expect(app.errors).toEqual([])
    await app.close()
  })
})

describe('scroll position', () => {
  test('a dialog neither moves the page nor lets it scroll, and closing it leaves the reader where they were', async () => {
    const app = await openApp(stack.browser, stack.server, NOW, { width: 1024, height: 600 })
    const { page } = app
    await chooseProgramme(page)
    await page.locator('#record-once').scrollIntoViewIfNeeded()
    await page.evaluate(() => window.scrollBy(0, 40))
    const before = await scrollY(page)
    expect(before).toBeGreaterThan(100)

    await page.click('#record-once')
    await shown(page, 'modal-marges')
    expect(await scrollY(page)).toBe(before)
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).overflow)).toBe('hidden')
    await page.mouse.move(20, 300)
    await page.mouse.wheel(0, 600)
    await settle(page)
    expect(await scrollY(page)).toBe(before)
    await page.click('#marges-cancel')
    await closed(page, 'modal-marges')
    expect(await scrollY(page)).toBe(before)
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).overflow)).not.toBe('hidden')
    // And the page scrolls again.
    await page.mouse.wheel(0, -60)
    await expect.poll(() => scrollY(page)).toBeLessThan(before)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('opening and closing the menu brings the reader back to the same place', async () => {
    const app = await openApp(stack.browser, stack.server, NOW, { width: 1024, height: 600 })
    const { page } = app
    await chooseProgramme(page)
    await page.locator('#record-once').scrollIntoViewIfNeeded()
    const before = await scrollY(page)
    expect(before).toBeGreaterThan(100)
    await page.click('#burger')
    await expect.poll(() => page.locator('#column').isVisible()).toBe(false)
    await page.mouse.wheel(0, 400)
    await settle(page)
    await page.click('#burger')
    await expect.poll(() => page.locator('#column').isVisible()).toBe(true)
    expect(await scrollY(page)).toBe(before)
    expect(app.errors).toEqual([])
    await app.close()
  })
})
