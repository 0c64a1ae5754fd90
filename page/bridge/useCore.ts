// The one owner of the WebAssembly module. Views read `snapshot` (a new object after every event
// that changed something, hence a shallowRef; unchanged slices keep their objects) and change
// state only through `send`.
import { markRaw, nextTick, ref, shallowRef, watch, type Ref, type ShallowRef } from 'vue'
import createVelmoModule, { type PageCoreHandle, type VelmoModule } from '@wasm/generated/velmo-page.js'
import { createPorts } from './ports'
import { hostBridge } from './host'
import { withSeriesFile } from './seriesFile'
import { renewalScheduleLink } from './renewalSchedule'
import { earlyFailure, earlyInstantiation, replayHeldClicks, withEarlyRequests } from './earlyStart'
import { loadSettings, type PageSettings } from './settings'
import { createSnapshotAssembler } from './snapshotMerge'
import { forgetKeptStart, isFirstScreen, keepStart, readKeptStart } from './keptStart'
import type { CommandArgs, CommandName, Snapshot } from './snapshot'
import { isTracing, measureSince, timed, traceClock } from './startTiming'

export interface CoreFailure {
  message: string
  /** The module trapped or aborted: nothing more can be sent to it. */
  fatal: boolean
}

interface CoreState {
  module: VelmoModule | null
  handle: PageCoreHandle | null
  dead: boolean
  snapshot: ShallowRef<Snapshot | null>
  settings: ShallowRef<PageSettings | null>
  failure: Ref<CoreFailure | null>
  /** Elements that the core may ask to scroll into view, by reference name. */
  scrollTargets: Map<string, HTMLElement>
  pendingScrolls: string[]
  /** The last snapshot message was unreadable: take the whole snapshot next time. */
  resync: boolean
  /** The views show the first screen kept from the last start, not yet the core's. */
  showingCopy: boolean
  /** Commands sent while the kept copy was shown, for the core once it has taken over. */
  earlyCommands: [CommandName, string][]
  /** This start's first screen has been kept for the next one. */
  kept: boolean
}

declare global {
  interface Window {
    /** Set by the page benchmark to learn where a click's time goes; unset, nothing is recorded. */
    __velmoProfile?: { core: number; merge: number }[]
  }
}

let assembler = createSnapshotAssembler()
// The start's first snapshots are measured when the benchmark traces the start.
let tracedSnapshots = isTracing() ? 6 : 0

const state: CoreState = {
  module: null,
  handle: null,
  dead: false,
  snapshot: shallowRef(null),
  settings: shallowRef(null),
  failure: ref(null),
  scrollTargets: new Map(),
  pendingScrolls: [],
  resync: false,
  showingCopy: false,
  earlyCommands: [],
  kept: false,
}

function fail(message: string, fatal: boolean) {
  if (fatal) state.dead = true
  state.failure.value = { message, fatal }
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.message
  return String(error)
}

// Publishes the snapshot after an entry point, then runs the scrolls the core asked for once
// Vue has rendered it.
function publish() {
  const handle = state.handle
  if (!handle || state.dead) return
  const profile = window.__velmoProfile
  const started = profile ? performance.now() : 0
  const snapshotStarted = traceClock()
  let text: string
  try {
    // After a message that could not be read, the next one is the whole snapshot, so that no
    // slice stays behind.
    text = state.resync ? (handle.snapshotChanges(), handle.snapshot()) : handle.snapshotChanges()
  } catch (error) {
    fail(`Le cœur de la page s'est arrêté : ${describe(error)}`, true)
    return
  }
  const built = profile ? performance.now() : 0
  try {
    const changes: unknown = JSON.parse(text)
    if (typeof changes !== 'object' || changes === null || Array.isArray(changes)) throw new Error('not an object')
    state.resync = false
    // Nothing changed: the views keep the snapshot they have and Vue has nothing to do.
    if (Object.keys(changes).length || !state.snapshot.value || state.showingCopy) {
      const previous = state.showingCopy ? null : state.snapshot.value
      const next = assembler.apply(changes as Record<string, unknown>)
      if (tracedSnapshots > 0) {
        tracedSnapshots--
        measureSince('snapshot', snapshotStarted)
        const rendering = performance.now()
        void nextTick(() => measureSince('render', rendering))
      }
      // The benchmark reads this mark: when the line-up first reaches the views from the core.
      if (!previous?.filteredChannels?.length && next.filteredChannels?.length) {
        performance.mark('velmo:channels')
      }
      state.snapshot.value = next
      if (state.showingCopy) takeOverFromCopy()
      if (!state.kept && isFirstScreen(next)) {
        state.kept = true
        // The views render the snapshot in a later task: the copy is taken from what they show.
        keepStart(
          () => assembler.slices(),
          () => !state.showingCopy && !state.dead && isFirstScreen(state.snapshot.value ?? {}),
        )
      }
    }
    if (profile) profile.push({ core: built - started, merge: performance.now() - built })
  } catch {
    state.resync = true
    fail("L'état de la page est illisible.", false)
    return
  }
  if (state.pendingScrolls.length) {
    const names = state.pendingScrolls.splice(0)
    void nextTick(() => {
      for (const name of names) {
        state.scrollTargets.get(name)?.scrollIntoView({ behavior: 'smooth', block: 'start' })
      }
    })
  }
}

// Every way into the core goes through here: a trap or abort marks the module dead and is shown;
// a caught C++ failure comes back as text and is shown, and the page goes on.
function enter(step: (handle: PageCoreHandle) => string, publishAfter: () => void = publish) {
  const handle = state.handle
  if (!handle || state.dead) return
  let outcome: string
  const profile = window.__velmoProfile
  const started = profile ? performance.now() : 0
  try {
    outcome = step(handle)
  } catch (error) {
    fail(`Le cœur de la page s'est arrêté : ${describe(error)}`, true)
    return
  }
  if (profile) profile.push({ core: performance.now() - started, merge: 0 })
  if (outcome) fail(outcome, false)
  publishAfter()
}

// Answers the document's head had already received reach the core one after the other in the
// same turn: the views need one snapshot after the last of them, not one (built, parsed and
// merged) for every step between them that no frame would ever show.
let publishQueued = false
function publishSoon() {
  if (publishQueued) return
  publishQueued = true
  queueMicrotask(() => {
    publishQueued = false
    publish()
  })
}

let copiedSlices: Record<string, unknown> | null = null

/** Renders the first screen kept from the last start, when there is a trustworthy one. */
function showKeptStart() {
  const slices = readKeptStart()
  if (!slices) return
  copiedSlices = slices
  state.showingCopy = true
  state.snapshot.value = createSnapshotAssembler().apply(slices)
  performance.mark('velmo:copy')
}

const sameList = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null)

// The core's first snapshot replaces the copy in one render. Clicks made on the copy reach the
// core only when the core shows that very screen: its first screen, with the same profiles,
// channels and choices, so that an index means the same item and no click lands on a screen the
// user never saw (a renew link's, say).
function takeOverFromCopy() {
  state.showingCopy = false
  const mine = copiedSlices ?? {}
  const core = assembler.slices()
  copiedSlices = null
  const commands = state.earlyCommands.splice(0)
  if (commands.length && sameScreen(mine, core)) {
    for (const [name, json] of commands) queueMicrotask(() => enter((h) => h.command(name, json)))
  }
}

function sameScreen(copy: Record<string, unknown>, core: Record<string, unknown>): boolean {
  const mine = (copy.oqee ?? {}) as Record<string, unknown>
  const theirs = (core.oqee ?? {}) as Record<string, unknown>
  return (
    isFirstScreen(state.snapshot.value ?? {}) &&
    sameList(mine.profiles, theirs.profiles) &&
    sameList(mine.channels, theirs.channels) &&
    ['selectedProfile', 'selectedChannel', 'selectedDate', 'selectedTime', 'searchChannel'].every((key) =>
      sameList(copy[key], core[key]),
    )
  )
}

let loading: Promise<VelmoModule> | null = null

/** Loads the module once (the first caller starts it). */
export function loadModule(): Promise<VelmoModule> {
  if (loading) return loading
  // The module the document's head compiled while it streamed in, when there is one.
  const instantiateWasm = earlyInstantiation()
  const create = createVelmoModule as (options?: { instantiateWasm?: typeof instantiateWasm }) => Promise<VelmoModule>
  loading = Promise.race([create(instantiateWasm ? { instantiateWasm } : {}), earlyFailure.promise]).then((module) => {
    state.module = markRaw(module)
    return module
  })
  return loading
}

let started: Promise<void> | null = null

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

/** Reads the settings, creates the view model and runs its start-up; safe to call twice. */
export function startCore(): Promise<void> {
  started ??= (async () => {
    try {
      showKeptStart()
      // The views show the links of the frame as soon as the settings are in, module or not.
      const [settings, module] = await Promise.all([
        loadSettings().then((loaded) => {
          performance.mark('velmo:settings')
          state.settings.value = loaded.values
          return loaded
        }),
        loadModule().finally(() => performance.mark('velmo:module')),
      ])
      // Everything since the bundle ran (the views' mount, the module's instantiation, the
      // settings) has been one task of promise steps. The head's first requests were answered
      // long ago, but their bodies are read by tasks of the browser's own, and the mounted frame
      // is painted by another: traced on a first visit, the core then started and waited some
      // 250 ms, behind that one task, for bodies that were already there. One turn of the event
      // loop lets both through before the core asks for them.
      await nextTask()
      let answers = 0
      const answered = (id: number, status: number, body: string, publishAfter?: () => void) => {
        const step = () => enter((h) => h.httpCompleted(id, status, body), publishAfter)
        if (answers++ < 4) timed(`answer ${answers}`, step)
        else step()
      }
      const httpCompleted = (id: number, status: number, body: string) => answered(id, status, body)
      const created = createPorts({
        httpCompleted,
        httpFailed: (id, reason) => enter((h) => h.httpFailed(id, reason)),
        timerFired: (id) => enter((h) => h.timerFired(id)),
        scrollRequested: (name) => state.pendingScrolls.push(name),
        publish: () => {
          window.currentApp = { snapshot: () => state.snapshot.value, send }
        },
      })
      // Inside the host each save of the series list also goes to the file velmo-renew reads.
      const early = (id: number, status: number, body: string) => answered(id, status, body, publishSoon)
      const shared = withSeriesFile(withEarlyRequests(created, early), hostBridge(), {
        read: (text, atStart, unsynced) => send('seriesFileRead', { text, atStart, unsynced }),
        failed: (reason) => send('seriesFileFailed', { reason }),
      })
      state.handle = timed('core created', () => markRaw(new module.PageCore(shared.ports, settings.text)))
      // A shown copy is replaced whole, from slices of the core's own.
      if (state.showingCopy) {
        assembler = createSnapshotAssembler()
        state.resync = true
      }
      timed('core start', () => enter((h) => h.start()))
      void shared.sync?.start()
      // Inside the host: velmo-renew's daily run, switched in « Mes séries ».
      const schedule = renewalScheduleLink(hostBridge(), {
        read: (answer) => send('renewalScheduleRead', { state: answer }),
        failed: (reason) => send('renewalScheduleFailed', { reason }),
        taken: (sequence) => send('renewalScheduleTaken', { sequence }),
      })
      if (schedule) {
        watch(
          () => state.snapshot.value?.renewalSchedule?.request,
          (request) => void schedule.change(request),
        )
        void schedule.start()
      }
      // The renewer's failure notice opens the window on « Mes séries ».
      if (window.location.hash === '#mes-series') send('menuSeries')
      performance.mark('velmo:started')
    } catch (error) {
      fail(describe(error), true)
    }
  })()
  return started
}

/** Sends one command of the views to the view model. */
export function send<N extends CommandName>(name: N, ...args: CommandArgs<N>) {
  const json = args.length ? JSON.stringify(args[0]) : '{}'
  if (state.showingCopy && !state.handle) {
    state.earlyCommands.push([name, json])
    return
  }
  enter((h) => h.command(name, json))
}

/** A function ref that registers a card's element as a scroll target under `name`. */
export function scrollTarget(name: string) {
  return (target: unknown) => {
    const element =
      target instanceof HTMLElement
        ? target
        : (target as { el?: HTMLElement | null } | null)?.el ?? null
    if (element) state.scrollTargets.set(name, element)
    else state.scrollTargets.delete(name)
  }
}

/**
 * A failure of the views themselves (a render that threw): shown in the same dialog as a dead
 * module, once, since a broken region of the page can only be mended by a reload.
 */
export function reportViewFailure(error: unknown) {
  // A kept copy the views cannot draw is dropped, and the page waits for the core as on a first visit.
  if (state.showingCopy) {
    state.showingCopy = false
    state.earlyCommands.length = 0
    forgetKeptStart()
    state.snapshot.value = null
    return
  }
  if (state.failure.value?.fatal) return
  fail(`L'affichage de la page a échoué : ${describe(error)}`, true)
}

/** After the views mounted: clicks held on the head's drawing of the copy land on the views' own. */
export function replayClicksOnCopy(root: HTMLElement) {
  // Without the copy on screen the same place holds something else: the clicks are dropped.
  replayHeldClicks(root, state.showingCopy)
}

export function dismissFailure() {
  if (state.failure.value && !state.failure.value.fatal) state.failure.value = null
}

export function useCore() {
  return {
    snapshot: state.snapshot,
    settings: state.settings,
    failure: state.failure,
    send,
    scrollTarget,
    dismissFailure,
  }
}
