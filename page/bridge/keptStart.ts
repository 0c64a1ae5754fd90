// A returning user's first screen, drawn before the module is even compiled.
//
// Most starts are not first visits: the login and the line-up are cached for a day, so the core
// will show exactly what it showed last time. The markup and the slices the views read right
// after the last start are kept in local storage: the document's head draws the markup as soon
// as the root exists, the views render the slices when they mount, and the core's own snapshot
// then takes over. The copy is only trusted while it describes the very caches the core is about
// to read: same build of the page, same login and line-up (their update stamps), both still
// younger than a day (checked by the head, bridge/early-start.js). Anything else (stale,
// damaged, another build) is ignored and the page starts as before.

import { takeKeptCopy } from './earlyStart'
import { isFirstScreen, keptSlices, notKept } from './firstScreen'

export { isFirstScreen }

const KEY = 'velmo_start_view'
const FORMAT = 1

type Slices = Record<string, unknown>

interface KeptCopy {
  format: number
  build: string
  loginStamp: string
  lineUpStamp: string
  slices: Slices
  /** The root's markup as the core drew that screen, drawn by the head on the next start. */
  html: string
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
  return window.velmoEarly?.build ?? ''
}

/** The stamps the core's caches carry; a copy goes with exactly these. */
function cacheStamps(store: Storage) {
  return { login: store.getItem('oqee_lastUpdate'), lineUp: store.getItem('oqee_channels_lastUpdate') }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/**
 * The kept first screen, when it still describes what the core will show; else null. The
 * document's head has already checked it against the build, the caches and the slices' shape
 * (bridge/early-start.js), since it draws the copy's markup before this bundle runs.
 */
export function readKeptStart(): Slices | null {
  const copy = takeKeptCopy()
  return isObject(copy) && isObject(copy.slices) ? copy.slices : null
}

/** Drops a copy that could not be shown. */
export function forgetKeptStart() {
  try {
    storage()?.removeItem(KEY)
  } catch {
    // Nothing kept, nothing to drop.
  }
}

/** The root's markup, without the parts above. */
function keptMarkup(root: HTMLElement): string {
  const copy = root.cloneNode(true) as HTMLElement
  for (const part of copy.querySelectorAll(notKept)) part.remove()
  return copy.innerHTML
}

/**
 * Keeps the first screen for the next start, written when the page is idle, or as the page is
 * left if that comes first. The slices and the markup are taken in the same task, from what the
 * views show then (`currentSlices`), and only while they still show the first screen
 * (`stillFirstScreen`): a user who moved on meanwhile leaves nothing kept.
 */
export function keepStart(currentSlices: () => Slices, stillFirstScreen: () => boolean) {
  const store = storage()
  if (!store) return
  let done = false
  const write = () => {
    if (done) return
    done = true
    removeEventListener('pagehide', write)
    const stamps = cacheStamps(store)
    const root = document.getElementById('app')
    if (!stamps.login || !stamps.lineUp || !root || !stillFirstScreen()) return
    const copy: KeptCopy = {
      format: FORMAT,
      build: buildName(),
      loginStamp: stamps.login,
      lineUpStamp: stamps.lineUp,
      slices: keptSlices(currentSlices()),
      html: keptMarkup(root),
    }
    try {
      store.setItem(KEY, JSON.stringify(copy))
    } catch {
      // A full storage only costs the next start its head start.
    }
  }
  addEventListener('pagehide', write)
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(write, { timeout: 2000 })
  else setTimeout(write, 0)
}
