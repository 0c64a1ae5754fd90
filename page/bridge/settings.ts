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
]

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
  return { text, values }
}
