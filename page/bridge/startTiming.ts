// The start's phases as User Timing measures, for the benchmark's trace: recorded only when the
// page was told to before its scripts ran (window.__velmoTrace), so a user's start measures
// nothing but the few marks the benchmark reads anyway.

declare global {
  interface Window {
    __velmoTrace?: boolean
  }
}

const tracing = typeof window !== 'undefined' && window.__velmoTrace === true

/** Runs `step`, recorded as the measure "velmo:<name>" when tracing. */
export function timed<T>(name: string, step: () => T): T {
  if (!tracing) return step()
  const start = performance.now()
  try {
    return step()
  } finally {
    performance.measure(`velmo:${name}`, { start, end: performance.now() })
  }
}

/** Records "velmo:<name>" from `start` (performance.now()) until now, when tracing. */
export function measureSince(name: string, start: number) {
  if (tracing) performance.measure(`velmo:${name}`, { start, end: performance.now() })
}

/** performance.now() when tracing, else 0 (nothing will be recorded). */
export function traceClock(): number {
  return tracing ? performance.now() : 0
}

export const isTracing = () => tracing
