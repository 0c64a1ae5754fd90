// Where a start's time goes, read from a Chromium trace (DevTools protocol through Playwright).
//
// The page's own marks and measures (set when the benchmark asks for them, see
// bridge/startTrace.ts) cut the start into phases: script compile and evaluation, Vue mount,
// module instantiation, the core's start, the answers through the core, snapshot, render. The
// trace says what the renderer's main thread did inside each of them (compile, script, style,
// layout, paint, GC, idle) and when the frames went out: the first lifecycle update, the first
// paint, the first commit to the compositor, the compositor's first frame and the first
// contentful paint. The tasks that ran between the kept copy being in the document and its first
// frame are listed too: they are what the frame waited for.

export const traceCategories = [
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame',
  'v8',
  'v8.execute',
  'disabled-by-default-v8.compile',
  'blink.user_timing',
  'loading',
  'blink',
  'cc',
  'viz',
  'benchmark',
  'toplevel',
  'rail',
]

export interface TraceEvent {
  name: string
  cat: string
  ph: string
  ts: number
  dur?: number
  pid: number
  tid: number
  id?: string
  id2?: { local?: string; global?: string }
  args?: Record<string, unknown> & { data?: Record<string, unknown>; name?: string }
}

/** What the renderer's main thread was doing, by kind of work. */
export type Work = 'compile' | 'script' | 'wasm' | 'parse' | 'style' | 'layout' | 'paint' | 'gc' | 'other'
const workKinds: Work[] = ['compile', 'script', 'wasm', 'parse', 'style', 'layout', 'paint', 'gc', 'other']

export function kindOf(event: Pick<TraceEvent, 'name' | 'cat'>): Work {
  const { name, cat } = event
  if (/wasm/i.test(name)) return 'wasm'
  if (/GC|Sweep|Mark(ing)?\b|Scavenge|ThreadState::|Oilpan/i.test(name) && !/^UpdateLayoutTree$/.test(name)) return 'gc'
  if (/compile|parse(Function|Script|Lazy|OnBackground)|v8\.parse|PreParse|ScriptStreamer|deserialize/i.test(name) && /v8|devtools/.test(cat)) return 'compile'
  if (name === 'ParseHTML' || name === 'HTMLDocumentParser::PumpTokenizer' || name === 'HTMLParserScriptRunner::ExecuteScript') return 'parse'
  if (/^(UpdateLayoutTree|RecalculateStyles|ParseAuthorStyleSheet|ScheduleStyleRecalculation|StyleEngine|Document::UpdateStyle|InvalidateLayout)/.test(name)) return 'style'
  if (/^(Layout|UpdateLayout|LocalFrameView::UpdateLayout|LayoutNG|ScrollAnchor)/.test(name)) return 'layout'
  if (/^(PrePaint|Paint|PaintImage|Layerize|UpdateLayer|CompositeLayers|Commit|PaintArtifactCompositor|LocalFrameView::RunPaintLifecyclePhase|RasterTask|Decode)/.test(name)) return 'paint'
  if (/^(EvaluateScript|FunctionCall|TimerFire|FireAnimationFrame|EventDispatch|RunMicrotasks|FireIdleCallback|v8\.|V8\.|XHRReadyStateChange|v8\.evaluateModule|ModuleScript)/.test(name)) return 'script'
  if (/^v8/.test(cat)) return 'script'
  return 'other'
}

export type Breakdown = Record<Work, number> & { busy: number; idle: number; span: number }

interface Node {
  event: TraceEvent
  end: number
  self: number
  depth: number
}

/** The renderer main thread's complete events (with self times) and the time origin of `url`. */
export function mainThread(events: TraceEvent[], url: string) {
  const starts = events.filter(
    (e) =>
      e.name === 'navigationStart' &&
      typeof e.args?.data?.documentLoaderURL === 'string' &&
      (e.args.data.documentLoaderURL as string).startsWith(url) &&
      e.args.data.isLoadingMainFrame !== false,
  )
  const start = starts.at(-1)
  if (!start) return null
  const { pid, tid } = start
  const own = events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && typeof e.dur === 'number' && e.ts >= start.ts)
    .sort((a, b) => a.ts - b.ts || (b.dur ?? 0) - (a.dur ?? 0))
  // Self time: each event's duration minus that of the events nested in it.
  const nodes: Node[] = []
  const stack: Node[] = []
  for (const event of own) {
    while (stack.length && stack[stack.length - 1].end <= event.ts) stack.pop()
    const node: Node = { event, end: event.ts + (event.dur ?? 0), self: event.dur ?? 0, depth: stack.length }
    const parent = stack[stack.length - 1]
    if (parent) parent.self -= Math.min(event.dur ?? 0, Math.max(0, parent.end - event.ts))
    nodes.push(node)
    stack.push(node)
  }
  return { origin: start.ts, pid, tid, nodes }
}

/** The main thread's work between two instants (ms from the time origin), by kind. */
export function breakdown(thread: NonNullable<ReturnType<typeof mainThread>>, from: number, to: number): Breakdown {
  const a = thread.origin + from * 1000
  const b = thread.origin + to * 1000
  const out = Object.fromEntries(workKinds.map((k) => [k, 0])) as Breakdown
  out.busy = 0
  for (const node of thread.nodes) {
    const start = node.event.ts
    const end = node.end
    if (end <= a || start >= b) continue
    // The part of the event's own time inside the window, in proportion.
    const overlap = Math.min(end, b) - Math.max(start, a)
    const share = (node.event.dur ?? 0) > 0 ? overlap / (node.event.dur ?? 1) : 0
    out[kindOf(node.event)] += (node.self * share) / 1000
    if (node.depth === 0) out.busy += overlap / 1000
  }
  out.span = to - from
  out.idle = Math.max(0, out.span - out.busy)
  return out
}

export function describeBreakdown(b: Breakdown): string {
  const parts = workKinds.filter((k) => b[k] >= 0.5).map((k) => `${k} ${b[k].toFixed(0)}`)
  return `${parts.join(', ') || 'nothing'}; idle ${b.idle.toFixed(0)}`
}

/** When the frames of the start went out, from the time origin (ms); -1 where none was seen. */
export function frames(events: TraceEvent[], thread: NonNullable<ReturnType<typeof mainThread>>, after = 0) {
  const at = (e: TraceEvent | undefined) => (e ? (e.ts - thread.origin) / 1000 : -1)
  const since = thread.origin + after * 1000
  const first = (test: (e: TraceEvent) => boolean) =>
    events.filter((e) => e.ts >= since && test(e)).sort((x, y) => x.ts - y.ts)[0]
  const onMain = (e: TraceEvent) => e.pid === thread.pid && e.tid === thread.tid
  return {
    beginMainFrame: at(first((e) => onMain(e) && (e.name === 'BeginMainThreadFrame' || e.name === 'ThreadProxy::BeginMainFrame' || e.name === 'ProxyMain::BeginMainFrame'))),
    paint: at(first((e) => onMain(e) && e.name === 'Paint')),
    commit: at(first((e) => e.pid === thread.pid && (e.name === 'Commit' || e.name === 'ProxyImpl::ScheduledActionCommit'))),
    drawn: at(
      first((e) => e.name === 'DrawFrame' || e.name === 'Display::DrawAndSwap' || e.name === 'Graphics.Pipeline.DrawAndSwap' || e.name === 'ProxyImpl::ScheduledActionDraw'),
    ),
    contentful: at(first((e) => e.name === 'firstContentfulPaint' && e.pid === thread.pid)),
  }
}

/** The longest top-level tasks of a window, each with the three names that took most of it. */
export function longTasks(thread: NonNullable<ReturnType<typeof mainThread>>, from: number, to: number, limit = 4, atLeast = 8) {
  const a = thread.origin + from * 1000
  const b = thread.origin + to * 1000
  const tops = thread.nodes.filter((n) => n.depth === 0 && n.end > a && n.event.ts < b && (n.event.dur ?? 0) >= atLeast * 1000)
  tops.sort((x, y) => (y.event.dur ?? 0) - (x.event.dur ?? 0))
  return tops.slice(0, limit).map((top) => {
    const names = new Map<string, number>()
    for (const node of thread.nodes) {
      if (node.event.ts < top.event.ts || node.end > top.end) continue
      const name = node.event.name === 'FunctionCall' || node.event.name === 'EvaluateScript' ? `${node.event.name}(${scriptName(node.event)})` : node.event.name
      names.set(name, (names.get(name) ?? 0) + node.self / 1000)
    }
    const heavy = [...names].sort((x, y) => y[1] - x[1]).slice(0, 3)
    return {
      at: (top.event.ts - thread.origin) / 1000,
      ms: (top.event.dur ?? 0) / 1000,
      what: heavy.map(([name, ms]) => `${name} ${ms.toFixed(0)}`).join(', '),
    }
  })
}

function scriptName(event: TraceEvent): string {
  const data = event.args?.data ?? {}
  const url = typeof data.url === 'string' ? data.url : ''
  const fn = typeof data.functionName === 'string' ? data.functionName : ''
  const file = url.split('/').pop() ?? ''
  return [file, fn].filter(Boolean).join(' ') || 'inline'
}

export interface PageTiming {
  marks: [string, number][]
  measures: [string, number, number][]
}

/**
 * The attribution of one start, as lines for the benchmark's output: the page's phases (measures,
 * in time order) with the main thread's work inside each, the segments between the page's marks,
 * the frames, and what held the first frame after `heldFrom` (a mark's name).
 */
export function attribution(events: TraceEvent[], url: string, timing: PageTiming, heldFrom?: string): string[] {
  const thread = mainThread(events, url)
  if (!thread) return ['    (no trace of the start: the navigation was not found)']
  const lines: string[] = []
  const measures = [...timing.measures].sort((x, y) => x[1] - y[1])
  for (const [name, start, duration] of measures) {
    lines.push(`      ${name.replace('velmo:', '').padEnd(22)} ${start.toFixed(0).padStart(5)} +${duration.toFixed(1).padStart(6)} ms: ${describeBreakdown(breakdown(thread, start, start + duration))}`)
  }
  const marks = [['navigation start', 0] as [string, number], ...[...timing.marks].sort((x, y) => x[1] - y[1])]
  for (let i = 1; i < marks.length; i++) {
    const [from, a] = marks[i - 1]
    const [to, b] = marks[i]
    if (b - a < 0.5) continue
    lines.push(`      ${`${from.replace('velmo:', '')} → ${to.replace('velmo:', '')}`.padEnd(34)} ${(b - a).toFixed(0).padStart(4)} ms: ${describeBreakdown(breakdown(thread, a, b))}`)
  }
  const held = heldFrom ? timing.marks.find(([name]) => name === heldFrom)?.[1] : undefined
  const f = frames(events, thread, held ?? 0)
  const ms = (v: number) => (v < 0 ? 'none' : `${v.toFixed(0)}`)
  lines.push(
    `      frames${held !== undefined ? ` after ${heldFrom!.replace('velmo:', '')} (${held.toFixed(0)})` : ''}: lifecycle ${ms(f.beginMainFrame)}, paint ${ms(f.paint)}, commit ${ms(f.commit)}, compositor's frame ${ms(f.drawn)}, first contentful paint ${ms(f.contentful)}`,
  )
  if (held !== undefined && f.contentful > held) {
    lines.push(`      until that paint: ${describeBreakdown(breakdown(thread, held, f.contentful))}`)
    for (const task of longTasks(thread, held, f.contentful)) {
      lines.push(`        task at ${task.at.toFixed(0)} of ${task.ms.toFixed(0)} ms: ${task.what}`)
    }
  }
  return lines
}
