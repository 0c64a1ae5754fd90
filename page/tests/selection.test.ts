// The selection journey in Chromium against the simulator at a fixed clock: what the user sees
// and what each control does.
import { describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { screenshot } from './support/browser'
import { useStack } from './support/stack'
import { serveDist } from './support/static-server'
import { startSimulator } from './support/simulator'
import { openApp, texts, chooseChannel, chooseDayAndSlot } from './support/page'

// Monday 5 January 2026, 20:30 in Paris (winter time).
const NOW = '2026-01-05T19:30:00Z'
const CONTACT = 'contact@velmo.example'

const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] }, { contactAddress: CONTACT })

/** The channel rows on screen, top to bottom (the virtual list reuses its row views in any order). */
async function channelRows(page: Page) {
  const rows = await page.locator('.channel-row:visible').evaluateAll((elements) =>
    elements.map((row) => ({
      top: row.getBoundingClientRect().top,
      name: row.querySelector('.channel-name')?.textContent?.trim() ?? '',
      number: row.querySelector('.channel-number')?.textContent?.trim() ?? '',
    })),
  )
  return rows.sort((a, b) => a.top - b.top).map(({ name, number }) => ({ name, number }))
}

/** Rows of the programme list that are shown, with their selection state. */
async function programmeRows(page: Page) {
  return page.locator('.programme-row').evaluateAll((rows) =>
    rows.map((row) => ({
      id: row.getAttribute('data-diffusion-id') ?? '',
      selected: row.querySelector('.program-selected') !== null,
    })),
  )
}

describe('selection views', () => {
  test('a fresh start chooses the only profile and lists the channels', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await page.locator('.channel-row').first().waitFor()
    await expect.poll(() => texts(page, '#summary-profile .summary-text')).toEqual([expect.stringMatching(/\S/)])
    // One profile: nothing to change, so no pencil.
    expect(await page.locator('#summary-profile .summary-change').count()).toBe(0)
    expect(await page.locator('#card-profiles').count()).toBe(0)
    // The virtual list renders only the rows in view plus its buffer, not the whole line-up.
    const rendered = (await channelRows(page)).length
    expect(rendered).toBeGreaterThan(4)
    expect(rendered).toBeLessThan(20)
    // Scrolling to the end of the line-up reuses the same few row views.
    const list = page.locator('#channel-list')
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight))
    await expect.poll(async () => (await channelRows(page)).at(-1)?.name).not.toBe('TF1')
    expect(await page.locator('.channel-row').count()).toBeLessThan(20)
    expect(await page.textContent('#card-channels h2')).toContain('Choisir la chaîne du programme')
    expect(await page.getAttribute('#search', 'placeholder')).toBe('Chercher parmi les chaînes…')
    await screenshot(page, 'channels')
    // Served from loopback, not from the development address: nothing is published.
    expect(await page.evaluate(() => 'currentApp' in window)).toBe(false)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('searching "tf" keeps TF1, TF1 SÉRIES FILMS and TFX, and a row selects its own channel', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await page.locator('.channel-row').first().waitFor()
    expect(await texts(page, '#search-button .sr-only')).toEqual(['Chercher'])
    await page.fill('#search', 'tf')
    // The simulator spells names as the operator does and lists TF1 under two numbers.
    await expect
      .poll(async () => [...new Set((await channelRows(page)).map((r) => r.name.toUpperCase()))].sort())
      .toEqual(['TF1', 'TF1 SÉRIES FILMS', 'TFX'])
    expect(await texts(page, '#search-button .sr-only')).toEqual(['Supprimer la recherche'])
    await screenshot(page, 'search-tf')
    const tfxNumber = (await channelRows(page)).find((r) => r.name === 'TFX')!.number
    await page.locator('.channel-row:visible button', { hasText: 'TFX' }).click()
    await expect.poll(() => texts(page, '#summary-channel .summary-text')).toEqual([`TFX ${tfxNumber}`])

    // Undoing the channel brings the card back with an empty search and the full line-up.
    await page.click('#summary-channel .summary-change')
    await page.locator('.channel-row').first().waitFor()
    expect(await page.inputValue('#search')).toBe('')
    expect((await channelRows(page)).length).toBeGreaterThan(3)

    // The clear button empties the search.
    await page.fill('#search', 'zzzz')
    await expect.poll(async () => (await channelRows(page)).length).toBe(0)
    expect(await page.locator('#channel-list').evaluate((el) => el.getBoundingClientRect().height)).toBe(320)
    expect(await page.locator('#channel-list').evaluate((el) => (el as HTMLElement).innerText.trim())).toBe('')
    await page.click('#search-button')
    await expect.poll(async () => (await channelRows(page)).length).toBeGreaterThan(3)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('a day, a slot and a run of three programmes, one neighbour on each side, with a loader', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    expect(await texts(page, '#card-days h2')).toEqual(['Choisir la date de la première occurrence du programme'])
    // Tomorrow offers its four winter slots.
    await page.locator('#card-days li button').nth(1).click()
    await page.locator('#card-slots').waitFor()
    expect(await texts(page, '.slot-time')).toEqual(['01:00 – 07:00', '07:00 – 13:00', '13:00 – 19:00', '19:00 – 01:00'])
    await screenshot(page, 'slots')
    await page.locator('#card-slots button', { hasText: '19:00 – 01:00' }).click()
    await expect.poll(() => texts(page, '#summary-slot .summary-text')).toEqual(['19:00 – 01:00'])
    await expect.poll(async () => (await programmeRows(page)).length).toBeGreaterThan(3)

    // Nothing chosen: both loaders, both recording buttons disabled.
    expect(await page.locator('#load-earlier').isVisible()).toBe(true)
    expect(await page.locator('#load-later').isVisible()).toBe(true)
    expect(await page.locator('#record-once').isDisabled()).toBe(true)
    expect(await page.locator('#record-recurring').isDisabled()).toBe(true)
    const all = await programmeRows(page)

    // The first programme: only its later neighbour stays, and the earlier loader with it.
    await page.locator(`.programme-row[data-diffusion-id="${all[0].id}"] button`).click()
    await expect.poll(() => programmeRows(page)).toEqual([
      { id: all[0].id, selected: true },
      { id: all[1].id, selected: false },
    ])
    expect(await page.locator('#load-earlier').isVisible()).toBe(true)
    expect(await page.locator('#load-later').count()).toBe(0)
    expect(await page.locator('#record-once').isEnabled()).toBe(true)
    expect(await page.locator('#record-recurring').isEnabled()).toBe(true)

    // Merging the earlier window keeps the choice and shows its new neighbour before it.
    await page.click('#load-earlier')
    await expect.poll(async () => (await programmeRows(page)).length).toBe(3)
    expect(await page.locator('#load-earlier').count()).toBe(0)
    const merged = await programmeRows(page)
    expect(merged[1]).toEqual({ id: all[0].id, selected: true })
    expect(merged[0].selected).toBe(false)

    // Extending on both sides: a run of three with one neighbour on each side.
    await page.locator(`.programme-row[data-diffusion-id="${merged[0].id}"] button`).click()
    await page.locator(`.programme-row[data-diffusion-id="${all[1].id}"] button`).click()
    await expect.poll(async () => (await programmeRows(page)).filter((r) => r.selected).map((r) => r.id)).toEqual([
      merged[0].id,
      all[0].id,
      all[1].id,
    ])
    const run = await programmeRows(page)
    expect(run).toHaveLength(5)
    expect(run[0].selected).toBe(false)
    expect(run[4]).toEqual({ id: all[2].id, selected: false })
    expect(await page.locator('.programme-row .program-selected').count()).toBe(3)
    await screenshot(page, 'programmes-run')

    // Clicking the middle of the run (in click order) keeps only what was clicked before it.
    await page.locator(`.programme-row[data-diffusion-id="${merged[0].id}"] button`).click()
    await expect.poll(async () => (await programmeRows(page)).filter((r) => r.selected).map((r) => r.id)).toEqual([
      all[0].id,
    ])
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('the free-slot form enables "Continuer" only for two valid times, and its pencil empties them', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'M6')
    await page.locator('#card-days li button').nth(2).click()
    await page.click('#free-slot')
    await page.locator('#card-free-slot').waitFor()
    expect(await texts(page, '#card-free-slot label')).toEqual(['Heure de début :', 'Heure de fin :'])
    const continuer = page.locator('#free-slot-continue')
    expect(await continuer.isDisabled()).toBe(true)
    await page.fill('#freeStartTime', '23:30')
    expect(await continuer.isDisabled()).toBe(true)
    // An end before the start runs to the next day: still valid.
    await page.fill('#freeEndTime', '00:30')
    await expect.poll(() => continuer.isEnabled()).toBe(true)
    await screenshot(page, 'free-slot')
    await page.click('#summary-slot .summary-change')
    await page.locator('#card-slots').waitFor()
    await page.click('#free-slot')
    expect(await page.inputValue('#freeStartTime')).toBe('')
    expect(await page.inputValue('#freeEndTime')).toBe('')
    expect(await continuer.isDisabled()).toBe(true)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('the menu slides in, hides the column without losing it, and brings back the channel picker', async () => {
    const app = await openApp(stack.browser, stack.server, NOW)
    const { page } = app
    await chooseChannel(page, 'TF1')
    await page.locator('#card-days').waitFor()
    await page.click('#burger')
    await expect.poll(() => page.locator('#nav').evaluate((nav) => nav.getBoundingClientRect().top)).toBeGreaterThanOrEqual(0)
    expect(await page.locator('#column').isVisible()).toBe(false)
    expect(await texts(page, '#nav li')).toEqual(['programmer un enregistrement', 'voir mes enregistrements', 'mes séries'])
    await screenshot(page, 'menu-open')
    await page.click('#nav >> text=programmer un enregistrement')
    await page.locator('#card-channels').waitFor({ state: 'visible' })
    expect(await page.locator('#summary-profile').isVisible()).toBe(true)
    await expect.poll(() => page.locator('#nav').evaluate((nav) => nav.getBoundingClientRect().bottom)).toBeLessThanOrEqual(0)
    expect(app.errors).toEqual([])
    await app.close()
  })

  test('the frame shows the about and contact cards, and the footer credit only from 640px', async () => {
    const app = await openApp(stack.browser, stack.server, NOW, { width: 1024 })
    const { page } = app
    await page.locator('.channel-row').first().waitFor()
    const titles = await page.locator('main > .my-card h2').allTextContents()
    expect(titles.map((t) => t.trim())).toContain("C'est quoi «\u00a0velmo\u00a0»\u00a0?")
    expect(await page.getAttribute(`a[href="mailto:${CONTACT}"]`, 'target')).toBe('_blank')
    expect(await page.locator('footer p').isVisible()).toBe(true)
    await page.setViewportSize({ width: 380, height: 800 })
    expect(await page.locator('footer p').isVisible()).toBe(false)
    // A window narrower than the column gets a menu exactly as wide as itself.
    expect(await page.locator('#nav').evaluate((nav) => nav.getBoundingClientRect().width)).toBe(380)
    await screenshot(page, 'narrow')
    await app.close()
  })
})

describe('development address', () => {
  test('a page served from the development prefix publishes currentApp, which reads the snapshot', async () => {
    const own = await serveDist(stack.simulator.pageSettings({ devServerPrefix: 'http://127.0.0.1:' }))
    try {
      const app = await openApp(stack.browser, own, NOW)
      const { page } = app
      await page.locator('.channel-row').first().waitFor()
      const menuOpen = await page.evaluate(
        () => (window as unknown as { currentApp: { snapshot(): { menuOpen: boolean } } }).currentApp.snapshot().menuOpen,
      )
      expect(menuOpen).toBe(false)
      await app.close()
    } finally {
      await own.close()
    }
  })
})

describe('a household of three profiles', () => {
  test('the profile card lists them, a row chooses one, and its pencil brings the list back', async () => {
    const household = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--profiles=3'] })
    const own = await serveDist(household.pageSettings())
    try {
      const app = await openApp(stack.browser, own, NOW)
      const { page } = app
      await page.locator('#card-profiles').waitFor()
      expect(await texts(page, '#card-profiles h2')).toEqual(['Choisir le profil à utiliser'])
      const names = await texts(page, '#card-profiles li')
      expect(names).toHaveLength(3)
      // Every avatar is named for screen readers after its profile.
      expect(await page.locator('#card-profiles li img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('alt')))).toEqual(names)
      await screenshot(page, 'profiles')
      await page.locator('#card-profiles li button').nth(1).click()
      await expect.poll(() => texts(page, '#summary-profile .summary-text')).toEqual([names[1]])
      await page.locator('#card-channels').waitFor()
      await page.click('#summary-profile .summary-change')
      await page.locator('#card-profiles').waitFor()
      expect(await page.locator('#card-channels').count()).toBe(0)
      expect(app.errors).toEqual([])
      await app.close()
    } finally {
      await own.close()
      await household.stop()
    }
  })
})

describe('the operator says no', () => {
  test('a refused login shows the apology card and nothing else of the flow', async () => {
    const refusing = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--refuse-login=true'] })
    const own = await serveDist(refusing.pageSettings())
    try {
      const app = await openApp(stack.browser, own, NOW)
      const { page } = app
      await page.locator('#card-apology').waitFor()
      expect(await texts(page, '#card-apology h2')).toEqual(['Désolé :-('])
      expect(await texts(page, '#card-apology p')).toEqual([
        "Le système n'arrive pas à trouver votre profil sur Free TV (OQEE).",
        'Vérifiez que vous êtes connecté·e depuis chez vous (cela ne marche que depuis le réseau du domicile), et que vous n\'avez pas activé un VPN.',
      ])
      expect(await page.locator('#card-searching, #card-profiles, #card-channels').count()).toBe(0)
      await screenshot(page, 'apology')
      await app.close()
    } finally {
      await own.close()
      await refusing.stop()
    }
  })

  test('a guide error shows the operator text and the note in the error dialog', async () => {
    const failing = await startSimulator({
      now: '2026-01-05T19:30Z',
      args: ['--profiles=1', '--fault-path=/api/v1/epg', '--error-rate=1'],
    })
    const own = await serveDist(failing.pageSettings({ contactAddress: CONTACT }))
    try {
      const app = await openApp(stack.browser, own, NOW)
      const { page } = app
      await chooseChannel(page, 'TF1')
      await chooseDayAndSlot(page, 1, '13:00 – 19:00')
      const dialog = page.locator('#modal-error')
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('false')
      expect(await dialog.locator('p').textContent()).toBe(
        `simulated failure\n\n(l'erreur a été envoyée au développeur – contactez-le via ${CONTACT})`,
      )
      await screenshot(page, 'guide-error')
      await dialog.locator('button', { hasText: 'Fermer' }).click()
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('true')
      await app.close()
    } finally {
      await own.close()
      await failing.stop()
    }
  })
})
