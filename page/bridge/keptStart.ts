// A returning user's first screen, drawn before the module is even compiled.
//
// Most starts are not first visits: the login and the line-up are cached for a day, so the core
// will show exactly what it showed last time. The slices the views read right after the last
// start are kept in local storage and rendered at once; the core's own snapshot then takes over.
// The copy is only trusted while it describes the very caches the core is about to read: same
// build of the page, same login and line-up (their update stamps), both still younger than a day.
// Anything else (stale, damaged, another build) is ignored and the page starts as before.

const KEY = 'velmo_start_view'
const FORMAT = 1

type Slices = Record<string, unknown>

interface KeptCopy {
  format: number
  build: string
  loginStamp: string
  lineUpStamp: string
  slices: Slices
}

function storage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

/** Names this build: a copy written by another build may not have the slices this one reads. */
function buildName(): string {
  return `${window.velmoEarly?.wasmUrl ?? ''} ${import.meta.url}`
}

/** The stamps the core's caches carry; a copy goes with exactly these. */
function cacheStamps(store: Storage) {
  return { login: store.getItem('oqee_lastUpdate'), lineUp: store.getItem('oqee_channels_lastUpdate') }
}

// The core reuses a cache younger than one local calendar day; so does the copy.
function youngerThanADay(stamp: string, now: number): boolean {
  const at = Number(stamp)
  if (!Number.isFinite(at)) return false
  const cutoff = new Date(now)
  cutoff.setDate(cutoff.getDate() - 1)
  return at > cutoff.getTime()
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// Enough of the shape for the first screen's views to read without failing.
function plausibleSlices(slices: unknown): slices is Slices {
  if (!isObject(slices)) return false
  const oqee = slices.oqee
  return (
    isObject(oqee) &&
    Array.isArray(oqee.profiles) &&
    Array.isArray(oqee.channels) &&
    Array.isArray(slices.filteredChannels) &&
    isObject(slices.loading) &&
    isObject(slices.modals)
  )
}

/** The kept first screen, when it still describes what the core will show; else null. */
export function readKeptStart(now = Date.now()): Slices | null {
  const store = storage()
  if (!store) return null
  try {
    const text = store.getItem(KEY)
    if (!text) return null
    const copy = JSON.parse(text) as Partial<KeptCopy>
    const stamps = cacheStamps(store)
    if (
      !isObject(copy) ||
      copy.format !== FORMAT ||
      copy.build !== buildName() ||
      !stamps.login ||
      !stamps.lineUp ||
      copy.loginStamp !== stamps.login ||
      copy.lineUpStamp !== stamps.lineUp ||
      !youngerThanADay(stamps.login, now) ||
      !youngerThanADay(stamps.lineUp, now) ||
      !plausibleSlices(copy.slices)
    ) {
      return null
    }
    return copy.slices
  } catch {
    return null
  }
}

/** Drops a copy that could not be shown. */
export function forgetKeptStart() {
  try {
    storage()?.removeItem(KEY)
  } catch {
    // Nothing kept, nothing to drop.
  }
}

interface FirstScreen {
  showRecordings?: unknown
  modalOpen?: unknown
  menuOpen?: unknown
  searchChannel?: unknown
  selectedChannel?: unknown
  selectedProfile?: unknown
  loading?: { programmer?: unknown }
  series?: { show?: unknown }
  filteredChannels?: unknown[]
  oqee?: { profiles?: unknown[] }
}

/**
 * Whether the views show a start's first screen, untouched by the user: the channel list, or
 * the profile list of a household with several profiles.
 */
export function isFirstScreen(view: FirstScreen): boolean {
  if (view.showRecordings || view.modalOpen || view.menuOpen || view.loading?.programmer || view.series?.show) return false
  if (view.searchChannel || view.selectedChannel) return false
  const channels = view.filteredChannels?.length ?? 0
  const profiles = view.oqee?.profiles?.length ?? 0
  return view.selectedProfile ? channels > 0 : profiles > 1
}

/** Keeps `slices` as the next start's first screen, written when the page is idle. */
export function keepStart(slices: Slices) {
  const store = storage()
  if (!store) return
  const write = () => {
    const stamps = cacheStamps(store)
    if (!stamps.login || !stamps.lineUp) return
    const copy: KeptCopy = { format: FORMAT, build: buildName(), loginStamp: stamps.login, lineUpStamp: stamps.lineUp, slices }
    try {
      store.setItem(KEY, JSON.stringify(copy))
    } catch {
      // A full storage only costs the next start its head start.
    }
  }
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(write, { timeout: 2000 })
  else setTimeout(write, 0)
}
