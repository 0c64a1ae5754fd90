// The glue's side of the snapshot: changed slices kept, members of `oqee` merged, positions turned
// into the items, and unchanged lists handed back as the very same objects.
import { describe, expect, it } from 'vitest'
import { createSnapshotAssembler } from '../bridge/snapshotMerge'

const channels = [
  { id: 1, name: 'TF1' },
  { id: '2', name: 'France 2' },
  { id: 7, name: 'Arte' },
]
const programmes = [{ diffusion_id: 'a' }, { diffusion_id: 'b' }, { diffusion_id: 'c' }]

function firstMessage() {
  return {
    'oqee.hasToken': true,
    'oqee.channels': channels,
    'oqee.programmes': programmes,
    'oqee.quota': { current: '1', totalFree: '100' },
    searchChannel: '',
    filteredChannels: [0, 1, 2],
    selectedProgrammes: [1],
    filteredProgrammes: [0, 1, 2],
  }
}

describe('snapshot assembler', () => {
  it('keeps every slice and merges the members of oqee', () => {
    const assembler = createSnapshotAssembler()
    const first = assembler.apply(firstMessage())
    expect(first.oqee.channels).toBe(channels)
    expect(first.filteredChannels.map((c) => c.name)).toEqual(['TF1', 'France 2', 'Arte'])
    expect(first.selectedProgrammes).toEqual([programmes[1]])

    const next = assembler.apply({ 'oqee.quota': { current: '2', totalFree: '99' } })
    expect(next.oqee.quota.current).toBe('2')
    expect(next.oqee.channels).toBe(channels) // the siblings stay
    expect(first.oqee.quota.current).toBe('1') // the earlier snapshot is not changed under the views
    expect(next.searchChannel).toBe('')
  })

  it('hands back the same item lists until their list or positions change', () => {
    const assembler = createSnapshotAssembler()
    const first = assembler.apply(firstMessage())
    const typed = assembler.apply({ searchChannel: 'ar', filteredChannels: [2] })
    expect(typed.filteredChannels).toEqual([channels[2]])
    expect(typed.filteredChannels[0]).toBe(first.filteredChannels[2]) // the same object for Vue
    expect(typed.filteredProgrammes).toBe(first.filteredProgrammes)
    expect(typed.selectedProgrammes).toBe(first.selectedProgrammes)

    const reloaded = assembler.apply({ 'oqee.programmes': [{ diffusion_id: 'z' }] })
    expect(reloaded.filteredProgrammes).toEqual([{ diffusion_id: 'z' }]) // positions past the end go
    expect(reloaded.selectedProgrammes).toEqual([])
  })

  it('skips positions that name nothing and survives a whole snapshot sent again', () => {
    const assembler = createSnapshotAssembler()
    assembler.apply(firstMessage())
    const odd = assembler.apply({ filteredChannels: [-1, 1.5, '0', 1, 99] })
    expect(odd.filteredChannels).toEqual([channels[1]])
    // After an unreadable message the glue sends the whole snapshot, `oqee` as one object.
    const whole = assembler.apply({
      oqee: { hasToken: false, channels: [], programmes: [], records: [], quota: { current: '', totalFree: '' } },
      filteredChannels: [],
    })
    expect(whole.oqee.channels).toEqual([])
    expect(whole.filteredChannels).toEqual([])
    expect(whole.selectedProgrammes).toEqual([])
  })
})
