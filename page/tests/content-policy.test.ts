// The page runs under its content security policy, as the companion service sends it: the whole
// start works, and what the policy is there to stop is refused and reported.
import { describe, expect, test } from 'vitest'
import { openContext } from './support/browser'
import { serveDist } from './support/static-server'
import { useStack } from './support/stack'

const NOW = new Date('2026-01-05T19:30:00Z')
const stack = useStack({ now: '2026-01-05T19:30Z', args: ['--profiles=1'] })

// A page whose console lines and policy violations (as `window.__violations`, each told by
// `describe`) are kept for the test to read.
async function watchedPage(describe: 'directive' | 'directive and address') {
  const context = await openContext(stack.browser)
  const page = await context.newPage()
  const console: string[] = []
  page.on('console', (message) => console.push(message.text()))
  await context.addInitScript((withAddress) => {
    const seen: string[] = []
    ;(window as unknown as { __violations: string[] }).__violations = seen
    document.addEventListener('securitypolicyviolation', (event) =>
      seen.push(withAddress ? `${event.effectiveDirective} ${event.blockedURI}` : event.effectiveDirective),
    )
  }, describe === 'directive and address')
  await page.clock.setFixedTime(NOW)
  return { context, page, console }
}

describe('the content security policy', () => {
  test('is sent with the document, and the page starts under it without a violation', async () => {
    const { context, page, console } = await watchedPage('directive and address')
    const response = await page.goto(stack.server.url)
    const policy = (await response!.allHeaders())['content-security-policy'] ?? ''
    for (const part of [
      "script-src 'self' 'wasm-unsafe-eval' 'sha256-",
      "frame-ancestors 'none'",
      "base-uri 'none'",
      "object-src 'none'",
      "require-trusted-types-for 'script'",
      `connect-src 'self' ${stack.simulator.operatorApiBase}`,
    ]) {
      expect(policy).toContain(part)
    }
    expect(policy).not.toContain("'unsafe-eval'")
    await page.locator('.channel-row .channel-name').first().waitFor()
    await page.locator('.channel-row button').nth(1).click()
    await page.locator('#summary-channel').waitFor()
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([])
    expect(console.filter((line) => line.includes('Content Security Policy') || line.includes('Trusted'))).toEqual([])
    await context.close()
  })

  test('refuses an injected inline handler, markup from text, a policy of its own and an unlisted address, and reports each', async () => {
    const { context, page, console } = await watchedPage('directive')
    // Markup injected into the document by the site (a stored injection, say), under the same
    // policy header.
    const injected = await serveDist(stack.simulator.pageSettings(), {}, (html) =>
      html.replace(
        '<body>',
        `<body><img id="injected" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" onerror="window.__ran = 'parsed handler'" onload="window.__ran = 'parsed handler'">`,
      ),
    )
    await page.goto(injected.url)
    await page.locator('.channel-row .channel-name').first().waitFor()
    const outcome = await page.evaluate(async () => {
      const w = window as unknown as { __ran?: string; __violations: string[] }
      const attempt = (step: () => unknown) => {
        try {
          step()
          return 'accepted'
        } catch (error) {
          return (error as Error).name
        }
      }
      // An inline handler put in by script.
      const button = document.createElement('button')
      const handler = attempt(() => button.setAttribute('onclick', "window.__ran = 'script handler'"))
      document.body.append(button)
      button.click()
      // Markup from text. (Code from text cannot be tried from here: the driver's own evaluation
      // is exempt; the start above runs with no 'unsafe-eval' and reports no violation.)
      const markup = attempt(() => (document.createElement('div').innerHTML = '<b>x</b>'))
      // A policy of its own, to get round the two the page has.
      const types = (window as unknown as { trustedTypes?: { createPolicy(name: string, rules: object): unknown } }).trustedTypes
      const policy = attempt(() => types?.createPolicy('mine', { createHTML: (t: string) => t }))
      // An address the settings do not list.
      let fetched = 'accepted'
      try {
        await fetch('http://localhost:1/unlisted')
      } catch (error) {
        fetched = (error as Error).name
      }
      await new Promise((resolve) => setTimeout(resolve, 200))
      return { ran: w.__ran ?? null, handler, markup, policy, fetched, violations: [...new Set(w.__violations)].sort() }
    })
    expect(outcome).toEqual({
      ran: null,
      handler: 'TypeError',
      markup: 'TypeError',
      policy: 'TypeError',
      fetched: 'TypeError',
      violations: ['connect-src', 'require-trusted-types-for', 'script-src-attr', 'trusted-types'],
    })
    // The browser says so on the console too.
    expect(console.some((line) => /'http:\/\/localhost:1\/unlisted'.*violates the following Content Security Policy directive: "connect-src/.test(line)), console.join('\n')).toBe(true)
    expect(console.some((line) => /inline event handler violates the following Content Security Policy/.test(line))).toBe(true)
    await context.close()
    await injected.close()
  })
})
