// Which screen a start keeps for the next one, and what of the snapshot goes with it. No page
// facility is used here: the rules can be checked on their own.

type Slices = Record<string, unknown>

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export interface FirstScreen {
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
 * Whether the views show a start's first screen, untouched by the user: the profile list of a
 * household with several profiles, or the channel list of the only profile. A household with
 * several profiles starts on its profile list, so a channel list chosen from it is not kept.
 */
export function isFirstScreen(view: FirstScreen): boolean {
  if (view.showRecordings || view.modalOpen || view.menuOpen || view.loading?.programmer || view.series?.show) return false
  if (view.searchChannel || view.selectedChannel) return false
  const channels = view.filteredChannels?.length ?? 0
  const profiles = view.oqee?.profiles?.length ?? 0
  if (profiles > 1) return !view.selectedProfile
  return Boolean(view.selectedProfile) && channels > 0
}

// Parts of the page that a start may show but that are not the first screen itself: the offer
// of the saved series (it belongs to the day it was made).
export const notKept = '#card-renewal, [data-velmo-not-kept]'

/** The slices without what the next start must not show again, nor keep longer than needed. */
export function keptSlices(slices: Slices): Slices {
  const copy: Slices = { ...slices }
  if (isObject(copy.series)) {
    const series = { ...copy.series }
    delete series.renewal
    copy.series = series
  }
  // The address and its code are the reminders' business, not the first screen's.
  if ('email' in copy) copy.email = ''
  if ('code' in copy) copy.code = ''
  return copy
}

