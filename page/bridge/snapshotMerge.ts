// Turns the core's snapshot changes into the snapshot the views read.
//
// The core sends only the slices that changed since its last message, and each long list once:
// the filtered channels and the chosen and shown programmes come as positions in the line-up and
// the guide window. Here the slices are kept, and the positions become the items themselves.
// An item list is rebuilt only when its list or its positions changed, so the views get the
// very same objects from one event to the next and Vue patches nothing it does not need to.
import type { Channel, Programme, Snapshot } from './snapshot'

type Slices = Record<string, unknown>

/** The members of the views' snapshot that the core sends as positions. */
const positionLists = [
  { member: 'filteredChannels', list: 'channels' },
  { member: 'selectedProgrammes', list: 'programmes' },
  { member: 'filteredProgrammes', list: 'programmes' },
] as const

interface Expansion {
  list: unknown
  positions: unknown
  items: unknown[]
}

function itemsAt<T>(list: T[], positions: unknown): T[] {
  if (!Array.isArray(positions)) return []
  const items: T[] = []
  for (const position of positions) {
    if (Number.isInteger(position) && position >= 0 && position < list.length) items.push(list[position])
  }
  return items
}

export interface SnapshotAssembler {
  /** Applies one message of changes (a JSON object) and gives the views' snapshot. */
  apply(changes: Slices): Snapshot
  /** The slices as last applied (never changed in place: each message makes new objects). */
  slices(): Slices
}

export function createSnapshotAssembler(): SnapshotAssembler {
  let slices: Slices = {}
  const expansions = new Map<string, Expansion>()

  function expand(member: string, list: unknown): unknown[] {
    const positions = slices[member]
    const kept = expansions.get(member)
    if (kept && kept.list === list && kept.positions === positions) return kept.items
    const items = itemsAt(Array.isArray(list) ? list : [], positions)
    expansions.set(member, { list, positions, items })
    return items
  }

  return {
    apply(changes) {
      const next: Slices = { ...slices }
      const copied = new Set<string>()
      for (const [name, value] of Object.entries(changes)) {
        const dot = name.indexOf('.')
        if (dot < 0) {
          next[name] = value
          continue
        }
        // "oqee.channels": a member of one of the snapshot's objects, copied once per message.
        const parent = name.slice(0, dot)
        if (!copied.has(parent)) {
          const current = next[parent]
          next[parent] = typeof current === 'object' && current !== null ? { ...current } : {}
          copied.add(parent)
        }
        ;(next[parent] as Slices)[name.slice(dot + 1)] = value
      }
      slices = next

      const oqee = (slices.oqee ?? {}) as { channels?: Channel[]; programmes?: Programme[] }
      const view: Slices = { ...slices }
      for (const { member, list } of positionLists) view[member] = expand(member, oqee[list])
      return view as unknown as Snapshot
    },
    slices: () => slices,
  }
}
