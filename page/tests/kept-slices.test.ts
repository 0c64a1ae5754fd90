// What the kept first screen keeps of the snapshot: the first screen's slices, without the saved
// series' offer (it belongs to the day it was made) nor the reminders' address and code.
import { describe, expect, it } from 'vitest'
import { isFirstScreen, keptSlices } from '../bridge/firstScreen'

describe('the kept slices', () => {
  const renewal = { status: 'ready', dismissed: false, toBook: 3, moved: [] }
  const slices = {
    oqee: { profiles: [{ id: 1 }], channels: [{ id: 1, name: 'TF1' }] },
    filteredChannels: [0],
    selectedProfile: { id: 1 },
    series: { show: false, plans: [{ title: 'Série' }], renewal },
    email: 'moi@example.org',
    code: 'AB12',
  }

  it('leave out the renewal offer, the address and its code, and keep the rest as it is', () => {
    const kept = keptSlices(slices)
    expect(kept).toEqual({
      oqee: slices.oqee,
      filteredChannels: [0],
      selectedProfile: { id: 1 },
      series: { show: false, plans: [{ title: 'Série' }] },
      email: '',
      code: '',
    })
    // The page's own snapshot is not touched.
    expect(slices.series.renewal).toBe(renewal)
    expect(slices.email).toBe('moi@example.org')
  })

  it.each([
    ['the only profile, its channel list', { oqee: { profiles: [{}] }, selectedProfile: {}, filteredChannels: [0] }, true],
    ['the profile list of a household of two', { oqee: { profiles: [{}, {}] }, selectedProfile: false, filteredChannels: [0] }, true],
    ['a channel list chosen from two profiles', { oqee: { profiles: [{}, {}] }, selectedProfile: {}, filteredChannels: [0] }, false],
    ['the only profile, no line-up yet', { oqee: { profiles: [{}] }, selectedProfile: {}, filteredChannels: [] }, false],
    ['a chosen channel', { oqee: { profiles: [{}] }, selectedProfile: {}, filteredChannels: [0], selectedChannel: {} }, false],
    ['the series view', { oqee: { profiles: [{}] }, selectedProfile: {}, filteredChannels: [0], series: { show: true } }, false],
  ])('%s is a first screen: %s', (_, view, first) => {
    expect(isFirstScreen(view)).toBe(first)
  })
})
