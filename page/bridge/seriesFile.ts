// Inside the desktop host the saved series are also a file of the host's data folder, the list
// velmo-renew reads and writes back into. The core keeps the list in local storage as anywhere;
// this glue reads the file once at start, hands it to the core, and sends each save of the list
// to the file. A write is made over the revision last seen, so a list the renewer changed since
// is handed back to the core to merge instead of being overwritten.
import type { JsPorts } from '@wasm/generated/velmo-page.js'
import type { HostBridge } from './host'

export const seriesStorageKey = 'velmo_series'

/** Where the file's news go: the core's commands. */
export interface SeriesFileSink {
  read(text: string, atStart: boolean): void
  failed(reason: string): void
}

// Conflicts in a row before giving up: each needs the renewer to write again in between, so more
// means something keeps rewriting the file.
const maxConflicts = 3

function reasonOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

export class SeriesFileSync {
  /** Null until the first read answered; writes wait for it. */
  private revision: string | null = null
  /** The file's text as last read or written. */
  private known: string | null = null
  private queued: string | null = null
  private writing = false
  private conflicts = 0
  private broken = false

  constructor(
    private readonly bridge: HostBridge,
    private readonly sink: SeriesFileSink,
    private readonly localText: () => string | null,
  ) {}

  async start(): Promise<void> {
    let answer: unknown
    try {
      answer = await this.bridge.invoke('series_file_read', {})
    } catch (error) {
      // An unreadable file must not be replaced by the page's list: writes stay off.
      this.broken = true
      this.sink.failed(reasonOf(error))
      return
    }
    const { text, revision } = (answer ?? {}) as { text?: unknown; revision?: unknown }
    if (typeof revision !== 'string' || (text !== null && typeof text !== 'string')) {
      this.broken = true
      this.sink.failed('réponse du logiciel illisible')
      return
    }
    this.revision = revision
    this.known = text
    // Saves made before the file was read are in local storage: the merge below covers them.
    this.queued = null
    if (text !== null) {
      this.sink.read(text, true)
    } else {
      // No file yet (first start with this version): the list kept here becomes it.
      const local = this.localText()
      if (local) this.queued = local
    }
    await this.pump()
  }

  /** A save of the list by the core. */
  save(text: string) {
    this.queued = text
    void this.pump()
  }

  private async pump(): Promise<void> {
    if (this.writing || this.revision === null || this.broken) return
    this.writing = true
    try {
      while (this.queued !== null) {
        const text = this.queued
        this.queued = null
        if (text === this.known) continue
        await this.write(text)
      }
    } finally {
      this.writing = false
    }
  }

  private async write(text: string): Promise<void> {
    let answer: unknown
    try {
      answer = await this.bridge.invoke('series_file_write', { text, revision: this.revision })
    } catch (error) {
      this.sink.failed(reasonOf(error))
      return
    }
    const result = (answer ?? {}) as { written?: unknown; revision?: unknown; text?: unknown }
    if (typeof result.revision !== 'string') {
      this.sink.failed('réponse du logiciel illisible')
      return
    }
    this.revision = result.revision
    if (result.written === true) {
      this.known = text
      this.conflicts = 0
      this.sink.failed('')
      return
    }
    // Someone else wrote the file since: the core merges, and its save comes back here.
    this.known = typeof result.text === 'string' ? result.text : null
    this.conflicts += 1
    if (this.conflicts > maxConflicts) {
      this.conflicts = 0
      this.sink.failed('le fichier change sans cesse')
      return
    }
    if (typeof result.text === 'string') {
      this.sink.read(result.text, false)
    } else {
      this.queued ??= text // the file was removed: it is written again
    }
  }
}

/**
 * The ports with each save of the series list also sent to the file, when the host offers it;
 * the ports unchanged otherwise (the web site keeps its export).
 */
export function withSeriesFile(
  ports: JsPorts,
  bridge: HostBridge | null,
  sink: SeriesFileSink,
): { ports: JsPorts; sync: SeriesFileSync | null } {
  if (!bridge) return { ports, sync: null }
  const sync = new SeriesFileSync(bridge, sink, () => ports.storageGet(seriesStorageKey))
  return {
    ports: {
      ...ports,
      storageSet(key, value) {
        ports.storageSet(key, value)
        if (key === seriesStorageKey) sync.save(value)
      },
    },
    sync,
  }
}
