// The page's content security policy, written once for every place that serves the page: the
// build writes it (and the hashes of the two scripts it inlines) into dist/content-policy.json,
// the companion service sends the site's policy as a header with every file it serves, the
// desktop host sends the window's with every answer of its asset table, and the browser tests'
// server composes it again for each test's own settings.
import { createHash } from 'node:crypto'

/** The policy's value for an inline script's exact text. */
export function scriptHash(source: string): string {
  return `'sha256-${createHash('sha256').update(source, 'utf8').digest('base64')}'`
}

/** Scheme, host and port of an https address (or http on loopback); null for anything else. */
export function policyOrigin(address: string): string | null {
  let url: URL
  try {
    url = new URL(address)
  } catch {
    return null
  }
  const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.hostname === '[::1]'
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && loopback)) return null
  return url.origin
}

function originsOf(addresses: string[]): string[] {
  return [...new Set(addresses.map(policyOrigin).filter((o): o is string => o !== null))]
}

type Settings = Record<string, unknown>
const text = (settings: Settings, key: string) => (typeof settings[key] === 'string' ? (settings[key] as string) : '')

/** The sites the page itself calls: operator API, guide proxy, programme search, service, companion site. */
export function calledSites(settings: Settings): string[] {
  return originsOf(['operatorApiBase', 'proxyAddress', 'programmeSearchAddress', 'serviceEndpoint', 'companionSite'].map((k) => text(settings, k)))
}

/** Where the operator's pictures come from: `pictureAddresses` when set, else its API and portal. */
export function pictureSites(settings: Settings): string[] {
  const listed = text(settings, 'pictureAddresses').split(/\s+/).filter(Boolean)
  return originsOf(listed.length ? listed : [text(settings, 'operatorApiBase'), text(settings, 'portalAddress')])
}

export interface PolicyParts {
  /** Hashes of the inline scripts, from scriptHash. */
  scripts: string[]
  /** The web font's stylesheet address (empty: no web font). */
  fontStylesheet: string
  /** Origins the page may fetch from besides its own. */
  connect: string[]
  /** Origins pictures may come from besides the page and inlined pictures. */
  pictures: string[]
}

// The web font service serves its stylesheet from one host and the font files from another.
const fontFileHosts = ['https://fonts.gstatic.com']

export function composePolicy(parts: PolicyParts): string {
  const font = policyOrigin(parts.fontStylesheet)
  const directives: [string, string[]][] = [
    ['default-src', ["'self'"]],
    // The module needs 'wasm-unsafe-eval' to be compiled; nothing else is evaluated.
    ['script-src', ["'self'", "'wasm-unsafe-eval'", ...parts.scripts]],
    // Vue and the scroller set styles through the style object; the head holds one style rule.
    ['style-src', ["'self'", "'unsafe-inline'", ...(font ? [font] : [])]],
    ['font-src', ["'self'", ...(font ? fontFileHosts : [])]],
    ['img-src', ["'self'", 'data:', ...parts.pictures]],
    ['connect-src', ["'self'", ...parts.connect]],
    ['manifest-src', ["'self'"]],
    ['worker-src', ["'none'"]],
    ['frame-src', ["'none'"]],
    ['object-src', ["'none'"]],
    ['base-uri', ["'none'"]],
    ['form-action', ["'none'"]],
    ['frame-ancestors', ["'none'"]],
    // Markup from text is refused everywhere but in Vue's own static content and in the inert
    // parse of the kept first screen.
    ['require-trusted-types-for', ["'script'"]],
    ['trusted-types', ['vue', 'velmo-kept']],
  ]
  return directives.map(([name, values]) => `${name} ${values.join(' ')}`).join('; ')
}

/** The file the build writes next to index.html. */
export interface PolicyFile {
  scripts: string[]
  /** The web site's policy, for the settings the page was built with. */
  site: string
  /**
   * The desktop window's policy: requests go only to the host's endpoint, pictures to the host's
   * allow-list; the host puts those in place of ENDPOINT_ORIGIN and PICTURE_ORIGINS.
   */
  window: string
}

export function policyFile(scripts: string[], settings: Settings): PolicyFile {
  const fontStylesheet = text(settings, 'fontStylesheet')
  return {
    scripts,
    site: composePolicy({ scripts, fontStylesheet, connect: calledSites(settings), pictures: pictureSites(settings) }),
    window: composePolicy({ scripts, fontStylesheet, connect: ['ENDPOINT_ORIGIN'], pictures: ['PICTURE_ORIGINS'] }),
  }
}
