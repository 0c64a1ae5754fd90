import { takeEarlySettings } from './earlyStart'

// The page's settings: one JSON file served next to index.html, read once at start. The core
// reads the addresses it calls from the same text; the views read the ones they link to.

export interface PageSettings {
  operatorApiBase: string
  proxyAddress: string
  programmeSearchAddress: string
  serviceEndpoint: string
  companionSite: string
  publicPageAddress: string
  portalAddress: string
  contactAddress: string
  authorCredit: string
  authorSite: string
  devServerPrefix: string
  twitterCreator: string
  fontStylesheet: string
  /** Where the operator's pictures come from (addresses separated by spaces); empty: its API and portal. */
  pictureAddresses: string
}

const keys: (keyof PageSettings)[] = [
  'operatorApiBase',
  'proxyAddress',
  'programmeSearchAddress',
  'serviceEndpoint',
  'companionSite',
  'publicPageAddress',
  'portalAddress',
  'contactAddress',
  'authorCredit',
  'authorSite',
  'devServerPrefix',
  'twitterCreator',
  'fontStylesheet',
  'pictureAddresses',
]

// Settings the page calls or links to: each must be an https address, or an http one on this
// machine's loopback interface (the embedded default's local peers). Anything else (a
// `javascript:` link, a plain-http installer download) is refused when the file is read.
const addressKeys: (keyof PageSettings)[] = [
  'operatorApiBase',
  'proxyAddress',
  'programmeSearchAddress',
  'serviceEndpoint',
  'companionSite',
  'publicPageAddress',
  'portalAddress',
  'authorSite',
]

export function acceptableAddress(address: string): boolean {
  let url: URL
  try {
    url = new URL(address)
  } catch {
    return false
  }
  if (url.username || url.password) return false
  if (url.protocol === 'https:') return url.hostname !== ''
  const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.hostname === '[::1]'
  return url.protocol === 'http:' && loopback
}

/** The French reason the settings cannot be used, or null. */
export function refusedSetting(values: PageSettings): string | null {
  for (const key of addressKeys) {
    const value = values[key]
    if (value !== '' && !acceptableAddress(value)) {
      return `Le réglage « ${key} » n'est pas une adresse https : « ${value.slice(0, 200)} ».`
    }
  }
  for (const address of values.pictureAddresses.split(/\s+/).filter(Boolean)) {
    if (!acceptableAddress(address)) {
      return `Le réglage « pictureAddresses » n'est pas une liste d'adresses https : « ${address.slice(0, 200)} ».`
    }
  }
  const contact = values.contactAddress
  if (contact !== '' && !/^[^\s@:/?#&]+@[^\s@:/?#&]+$/.test(contact)) {
    return `Le réglage « contactAddress » n'est pas une adresse e-mail : « ${contact.slice(0, 200)} ».`
  }
  return null
}

export interface LoadedSettings {
  text: string
  values: PageSettings
}

async function fetchSettings(url: string): Promise<{ status: number; text: string }> {
  const response = await fetch(url, { cache: 'no-store' })
  return { status: response.status, text: response.ok ? await response.text() : '' }
}

/**
 * Reads settings.json; a missing or broken file is an error the page shows. The document starts
 * the request itself while the bundle is still on its way; it is taken over here, once.
 */
export async function loadSettings(url = './settings.json'): Promise<LoadedSettings> {
  const early = await takeEarlySettings()
  const answer = early?.value ?? (await fetchSettings(url))
  if (answer.status < 200 || answer.status > 299) {
    throw new Error(`Le fichier de réglages est introuvable (${answer.status}).`)
  }
  const text = answer.text
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    throw new Error("Le fichier de réglages n'est pas du JSON valide.")
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    throw new Error("Le fichier de réglages n'est pas un objet JSON.")
  }
  const record = parsed as Record<string, unknown>
  const values = {} as PageSettings
  for (const key of keys) values[key] = typeof record[key] === 'string' ? (record[key] as string) : ''
  const refused = refusedSetting(values)
  if (refused) throw new Error(refused)
  return { text, values }
}
