// Whatever goes wrong at start, the page shows it and stays alive.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import type { Browser } from 'playwright-core'
import { launchBrowser, screenshot } from './support/browser'
import { serveDist } from './support/static-server'
import { startSimulator } from './support/simulator'
import { openApp, texts } from './support/page'

const NOW = '2026-01-05T19:30:00Z'
let browser: Browser

beforeAll(async () => {
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
})

describe('start-up failures', () => {
  test.each([
    ['a settings file that is not JSON', '{"operatorApiBase": ', "Le fichier de réglages n'est pas du JSON valide.", 'failure-settings-not-json'],
    ['a settings file that is not an object', '["http://127.0.0.1:7401"]', "Le fichier de réglages n'est pas un objet JSON.", 'failure-settings-not-object'],
  ])('%s gives a visible error over the frame, not a blank page', async (_, text, message, shot) => {
    const server = await serveDist(text)
    try {
      const app = await openApp(browser, server, NOW)
      const dialog = app.page.locator('#modal-failure')
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('false')
      expect((await dialog.locator('p').first().textContent())?.trim()).toBe(message)
      expect(await app.page.locator('#modal-failure button').textContent()).toContain('Recharger')
      expect(await app.page.locator('header img').getAttribute('alt')).toBe("Logo d'velmo")
      await screenshot(app.page, shot)
      expect(app.errors).toEqual([])
      await app.close()
    } finally {
      await server.close()
    }
  })

  // An address the page calls or links to is refused unless it is https (or http on this
  // machine's loopback interface): the settings are not used at all, and nothing links to it.
  test.each([
    ['portalAddress', 'javascript:alert(document.domain)'],
    ['companionSite', 'http://downloads.example.org'],
    ['authorSite', 'data:text/html,<script>alert(1)</script>'],
    ['serviceEndpoint', 'https://user:secret@service.example.org/api'],
    ['operatorApiBase', 'ftp://127.0.0.1:7401'],
  ])('a settings file whose %s is %s is refused when it is read', async (key, value) => {
    const server = await serveDist({ [key]: value, contactAddress: 'contact@velmo.example' })
    try {
      const app = await openApp(browser, server, NOW)
      const dialog = app.page.locator('#modal-failure')
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('false')
      expect((await dialog.locator('p').first().textContent())?.trim()).toBe(
        `Le réglage « ${key} » n'est pas une adresse https : « ${value} ».`,
      )
      const links = await app.page.evaluate(() => Array.from(document.querySelectorAll('a[href]')).map((a) => a.getAttribute('href')))
      expect(links.filter((href) => href && !/^(https:|http:\/\/127\.0\.0\.1|mailto:|#|\.?\/)/.test(href))).toEqual([])
      await app.close()
    } finally {
      await server.close()
    }
  })

  test.each([
    ['contactAddress', 'x@y.example?body=hello', "Le réglage « contactAddress » n'est pas une adresse e-mail : « x@y.example?body=hello »."],
    ['pictureAddresses', 'https://img.example.org http://img.example.org', "Le réglage « pictureAddresses » n'est pas une liste d'adresses https : « http://img.example.org »."],
  ])('a settings file whose %s is %s is refused too', async (key, value, message) => {
    const server = await serveDist({ [key]: value })
    try {
      const app = await openApp(browser, server, NOW)
      const dialog = app.page.locator('#modal-failure')
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('false')
      expect((await dialog.locator('p').first().textContent())?.trim()).toBe(message)
      await app.close()
    } finally {
      await server.close()
    }
  })

  test('a render that throws shows the failure dialog, not a blank region, and is reported on the console', async () => {
    const simulator = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })
    const server = await serveDist(simulator.pageSettings())
    try {
      const app = await openApp(browser, server, NOW)
      const { page } = app
      await page.locator('.channel-row').first().waitFor()
      // The next attribute the views write for the burger fails once, as a broken browser
      // facility or a view bug would.
      await page.evaluate(() => {
        const original = Element.prototype.setAttribute
        Element.prototype.setAttribute = function (name: string, value: string) {
          if (name === 'aria-expanded') {
            Element.prototype.setAttribute = original
            throw new Error('rendu impossible')
          }
          return original.call(this, name, value)
        }
      })
      await page.click('#burger')
      const dialog = page.locator('#modal-failure')
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('false')
      expect((await dialog.locator('p').first().textContent())?.trim()).toBe("L'affichage de la page a échoué : rendu impossible")
      expect(await texts(page, '#modal-failure button')).toEqual(['Recharger'])
      await expect.poll(async () => (await page.evaluate(() => document.activeElement?.textContent ?? '')).trim()).toBe('Recharger')
      await screenshot(page, 'failure-render')
      expect(app.errors).toEqual([expect.stringMatching(/^console: .*rendu impossible/)])
      await app.close()
    } finally {
      await server.close()
      await simulator.stop()
    }
  })

  test('while the login gets no answer, the searching card and its moving bar stay', async () => {
    const simulator = await startSimulator({ now: '2026-01-05T19:30Z', args: ['--hang-path=/api/v5/user/login'] })
    const server = await serveDist(simulator.pageSettings())
    try {
      const app = await openApp(browser, server, NOW)
      const { page } = app
      await page.locator('#card-searching').waitFor()
      expect(await texts(page, '#card-searching h2')).toEqual(['Recherche de votre profil Free TV (OQEE)'])
      const bar = page.locator('#card-searching [role="progressbar"] > div')
      expect(await bar.evaluate((el) => getComputedStyle(el).animationName)).toBe('progress')
      await screenshot(page, 'searching', true)
      expect(app.errors).toEqual([])
      await app.close()
    } finally {
      await server.close()
      await simulator.stop()
    }
  })

  test('a login answer that is not JSON is reported in the error dialog and the page keeps working', async () => {
    const simulator = await startSimulator({
      now: '2026-01-05T19:30Z',
      args: ['--fault-path=/api/v5/user/login', '--not-json-rate=1'],
    })
    const server = await serveDist(simulator.pageSettings())
    try {
      const app = await openApp(browser, server, NOW)
      const { page } = app
      const dialog = page.locator('#modal-error')
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('false')
      expect((await dialog.locator('p').textContent())?.trim()).not.toBe('')
      await screenshot(page, 'login-unreadable')
      await dialog.locator('button', { hasText: 'Fermer' }).click()
      await expect.poll(() => dialog.getAttribute('aria-hidden')).toBe('true')
      // The module is alive: the menu still answers.
      await page.click('#burger')
      await expect.poll(() => page.locator('#nav').evaluate((nav) => nav.getBoundingClientRect().top)).toBeGreaterThanOrEqual(0)
      expect(await page.locator('#modal-failure').getAttribute('aria-hidden')).toBe('true')
      expect(app.errors).toEqual([])
      await app.close()
    } finally {
      await server.close()
      await simulator.stop()
    }
  })
})
