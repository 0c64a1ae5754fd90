// The look that the views promise, measured in the browser: widths at phone size, where the
// buttons sit, and the sizes and colours of the small pictures.
import { describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { screenshot } from './support/browser'
import { useStack } from './support/stack'
import { openApp, chooseChannel } from './support/page'

// Monday 5 January 2026, 20:30 in Paris.
const NOW = '2026-01-05T19:30:00Z'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })

const box = (page: Page, selector: string) =>
  page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect()
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }
  })

/** A free slot from 21:00 to 22:00 tomorrow, up to the "Récapitulatif" card. */
async function freeSlotRecap(page: Page) {
  await chooseChannel(page, 'TF1')
  await page.locator('#card-days li button').nth(1).click()
  await page.click('#free-slot')
  await page.fill('#freeStartTime', '21:00')
  await page.fill('#freeEndTime', '22:00')
  await page.click('#free-slot-continue')
  await page.locator('#card-recap #programmer').waitFor()
}

describe('layout', () => {
  test.each([
    [375, true],
    [640, false],
  ])('at %i px "Programmer" fills its card: %s', async (width, full) => {
    const app = await openApp(stack.browser, stack.server, NOW, { width, height: 800 })
    const { page } = app
    await freeSlotRecap(page)
    const button = await box(page, '#card-recap #programmer')
    const row = await page.locator('#card-recap #programmer').evaluate((el) => el.parentElement!.getBoundingClientRect().width)
    if (full) expect(button.width).toBe(row)
    else expect(button.width).toBeLessThan(row / 2)
    if (width === 375) await screenshot(page, 'recap-375')
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('the free slot summary writes its start time at 16 units in the television', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await freeSlotRecap(page)
    const text = page.locator('#summary-free-range svg text')
    expect(await text.getAttribute('font-size')).toBe('16')
    expect(await text.getAttribute('font-weight')).toBe('bold')
    expect((await text.textContent())?.trim()).toBe('21:00')
    expect(await text.getAttribute('textLength')).toBeNull()
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('the margin steppers use 24 × 18 icons', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await page.locator('#card-days li button').nth(1).click()
    await page.locator('#card-slots button', { hasText: '19:00 – 01:00' }).click()
    await page.locator('.programme-row button').first().click()
    await page.click('#record-once')
    await expect.poll(() => page.locator('#modal-marges').getAttribute('aria-hidden')).toBe('false')
    // Wait for the opening animation to end before measuring.
    await expect.poll(async () => (await box(page, '#modal-marges .marge-minus svg')).width).toBe(24)
    for (const selector of ['.marge-minus svg', '.marge-plus svg']) {
      const { width, height } = await box(page, `#modal-marges ${selector}`)
      expect({ width, height }).toEqual({ width: 24, height: 18 })
    }
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('my recordings keep their two buttons inside their card, at every width', async () => {
    const app = await openApp(stack.browser, stack.server, NOW, { width: 375, height: 800 })
    const { page } = app
    await page.locator('#summary-profile').waitFor()
    await page.click('#burger')
    await page.click('#nav >> text=voir mes enregistrements')
    await page.locator('.oqee-record').first().waitFor()
    await page.locator('.record-toggle').first().click()
    for (const width of [375, 1024]) {
      await page.setViewportSize({ width, height: 800 })
      const card = await box(page, '#card-recordings')
      for (const selector of ['#delete-records', '#plan-recordings']) {
        const button = await box(page, selector)
        expect(button.left).toBeGreaterThanOrEqual(card.left)
        expect(button.right).toBeLessThanOrEqual(card.right)
        expect(button.bottom).toBeLessThanOrEqual(card.bottom)
      }
    }
    await screenshot(page, 'recordings-buttons')
    expect(app.errors).toEqual([])
    await app.close()
  })
})
