// Inside the desktop host the saved series are also a file of the host's data folder, the list
// velmo-renew reads and writes back into. The core keeps the list in local storage as anywhere;
// this glue reads the file at start, hands it to the core, and sends each save of the list to
// the file. A write is made over the revision last seen, so a list the renewer changed since is
// handed back to the core to merge instead of being overwritten. A save the file has not taken
// yet is marked in local storage and retried with back-off until it has: otherwise a deleted
// series would come back from the file at the next start. While the page is open the host tells
// it when the renewer rewrote the file, and the core merges the run's outcome and episodes.
import type { JsPorts } from '@wasm/generated/velmo-page.js'
import type { HostBridge } from './host'

export const seriesStorageKey = 'velmo_series'
/** Set while the list kept here is one the file has not taken yet. */
export const seriesUnsyncedKey = 'velmo_series_unsynced'

/** Where the file's news go: the core's commands. */
export interface SeriesFileSink {
  read(text: string, atStart: boolean, unsynced: boolean): void
  failed(reason: string): void
}

/** Local storage, as the ports give it. */
export interface SeriesFileStorage {
  get(key: string): string | null
  set(key: string, value: string): void
  remove(key: string): void
}

// Conflicts in a row before waiting: each needs the renewer to write again in between, so more
// means something keeps rewriting the file.
const maxConflicts = 3
// Waits before writing again after a failure: doubled each time, up to a minute.
export const retryFirstMs = 1000
const retryMostMs = 60_000
// A watch that fails (an older host without it, a closed window) is asked again after this.
const watchAgainMs = 5000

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
  private retryMs = 0
  private retryTimer: ReturnType<typeof setTimeout> | null = null
  private watching = false
  private stopped = false

  constructor(
    private readonly bridge: HostBridge,
    private readonly sink: SeriesFileSink,
    private readonly storage: SeriesFileStorage,
  ) {}

  /** Ends the retries and the watch (tests, a page going away). */
  stop() {
    this.stopped = true
    if (this.retryTimer) clearTimeout(this.retryTimer)
    this.retryTimer = null
  }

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
    const unsynced = this.storage.get(seriesUnsyncedKey) !== null
    if (text !== null) {
      this.sink.read(text, true, unsynced)
    } else {
      // No file yet (first start with this version): the list kept here becomes it.
      const local = this.storage.get(seriesStorageKey)
      if (local) this.queued = local
    }
    if (this.queued === null && unsynced) {
      // The merge kept the file's text (nothing of this page's was missing from it).
      const local = this.storage.get(seriesStorageKey)
      if (local === null || local === text) this.storage.remove(seriesUnsyncedKey)
      else this.queued = local
    }
    void this.watch()
    await this.pump()
  }

  /** A save of the list by the core. */
  save(text: string) {
    if (text !== this.known) this.storage.set(seriesUnsyncedKey, '1')
    this.queued = text
    void this.pump()
  }

  private async pump(): Promise<void> {
    if (this.writing || this.revision === null || this.broken || this.retryTimer || this.stopped) return
    this.writing = true
    try {
      while (this.queued !== null) {
        const text = this.queued
        this.queued = null
        if (text === this.known) continue
        if (!(await this.write(text))) {
          // Kept for the retry, unless a newer save came meanwhile.
          this.queued ??= text
          this.retryLater()
          return
        }
      }
      if (this.storage.get(seriesStorageKey) === this.known) this.storage.remove(seriesUnsyncedKey)
    } finally {
      this.writing = false
    }
  }

  private retryLater() {
    this.retryMs = this.retryMs === 0 ? retryFirstMs : Math.min(retryMostMs, this.retryMs * 2)
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null
      void this.pump()
    }, this.retryMs)
  }

  /** False when the file did not take it and it must be tried again later. */
  private async write(text: string): Promise<boolean> {
    let answer: unknown
    try {
      answer = await this.bridge.invoke('series_file_write', { text, revision: this.revision })
    } catch (error) {
      this.sink.failed(reasonOf(error))
      return false
    }
    const result = (answer ?? {}) as { written?: unknown; revision?: unknown; text?: unknown }
    if (typeof result.revision !== 'string') {
      this.sink.failed('réponse du logiciel illisible')
      return false
    }
    this.revision = result.revision
    if (result.written === true) {
      this.known = text
      this.conflicts = 0
      this.retryMs = 0
      this.sink.failed('')
      return true
    }
    // Someone else wrote the file since: the core merges, and its save comes back here.
    this.known = typeof result.text === 'string' ? result.text : null
    this.conflicts += 1
    if (this.conflicts > maxConflicts) {
      this.conflicts = 0
      this.sink.failed('le fichier change sans cesse')
      return false
    }
    if (typeof result.text === 'string') {
      this.sink.read(result.text, false, false)
    } else {
      this.queued ??= text // the file was removed: it is written again
    }
    return true
  }

  // The host answers a watch once the file is at another revision than the one given: a run of
  // the renewer ended (or a person replaced the list). Its text is merged like a conflict's.
  private async watch(): Promise<void> {
    if (this.watching) return
    this.watching = true
    try {
      while (!this.stopped && !this.broken && this.revision !== null) {
        let answer: unknown
        try {
          answer = await this.bridge.invoke('series_file_watch', { revision: this.revision })
        } catch {
          await new Promise((resolve) => setTimeout(resolve, watchAgainMs))
          continue
        }
        const { text, revision } = (answer ?? {}) as { text?: unknown; revision?: unknown }
        if (typeof revision !== 'string' || (text !== null && typeof text !== 'string')) {
          await new Promise((resolve) => setTimeout(resolve, watchAgainMs))
          continue
        }
        // Our own write may have moved the revision on meanwhile: only news count.
        if (revision === this.revision || text === this.known) continue
        if (this.writing) {
          // The write in flight meets it as a conflict and moves the revision on.
          await new Promise((resolve) => setTimeout(resolve, 200))
          continue
        }
        this.revision = revision
        this.known = text
        if (text !== null) this.sink.read(text, false, false)
        else this.queued ??= this.storage.get(seriesStorageKey)
        void this.pump()
      }
    } finally {
      this.watching = false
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
  const sync = new SeriesFileSync(bridge, sink, {
    get: (key) => ports.storageGet(key) ?? null,
    set: (key, value) => ports.storageSet(key, value),
    remove: (key) => ports.storageRemove(key),
  })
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
