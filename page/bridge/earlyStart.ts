// The page's side of bridge/early-start.js: takes over what the document's head started before
// the bundle ran. Each piece is handed out once; anything missing or failed is done again here.
import type { JsPorts } from '@wasm/generated/velmo-page.js'
import { forwardedResponse, hostBridge } from './host'
import { measureSince, traceClock } from './startTiming'

type Settled<T> = Promise<{ value?: T; error?: string }>

interface EarlyRequest {
  method: string
  url: string
  body: string | null
  /** In a browser: the whole answer. */
  answer?: Settled<{ status: number; body: string }>
  /** Inside the desktop host: the host's head of the forwarded answer, its body still to read. */
  head?: Settled<unknown>
}

interface HeldClick {
  tag: string
  id: string
  text: string
}

interface Early {
  wasmUrl?: string
  /** Names this build (module and entry bundle), so that a kept copy from another is ignored. */
  build?: string
  /** The kept first screen the head found trustworthy, if any (see bridge/keptStart.ts). */
  kept?: unknown
  /** Whether the head drew the kept copy's markup, and the clicks it held meanwhile. */
  drawn?: boolean
  clicks?: HeldClick[]
  settings?: Settled<{ status: number; text: string }>
  module?: Settled<WebAssembly.Module>
  requests?: EarlyRequest[]
  /** How many of those the core took (the window suite reads it). */
  taken?: number
}

declare global {
  interface Window {
    velmoEarly?: Early
  }
}

function early(): Early {
  return window.velmoEarly ?? {}
}

/** The settings answer the head asked for, if any (once). */
export function takeEarlySettings(): Settled<{ status: number; text: string }> | undefined {
  const e = early()
  const settings = e.settings
  e.settings = undefined
  return settings
}

/** Emscripten's hook for supplying the instance: from the module the head compiled while it streamed. */
export function earlyInstantiation():
  | ((imports: WebAssembly.Imports, receive: (instance: WebAssembly.Instance, module: WebAssembly.Module) => void) => object)
  | undefined {
  const e = early()
  const compiled = e.module
  const url = e.wasmUrl
  if (!compiled || !url) return undefined
  e.module = undefined
  return (imports, receive) => {
    void compiled
      .then(async ({ value }) => {
        // Streaming compilation needs the wasm content type; without it, compile from the bytes.
        const module = value ?? (await WebAssembly.compile(await (await fetch(url, { credentials: 'same-origin' })).arrayBuffer()))
        const started = traceClock()
        const instance = await WebAssembly.instantiate(module, imports)
        measureSince('module instantiated', started)
        receive(instance, module)
      })
      .catch((error: unknown) => earlyFailure.reject(error))
    return {}
  }
}

/** Settles when the hook above could not produce an instance (the module's own promise never would). */
export const earlyFailure = (() => {
  let reject: (error: unknown) => void = () => {}
  const promise = new Promise<never>((_, r) => {
    reject = r
  })
  promise.catch(() => {})
  return { promise, reject: (error: unknown) => reject(error) }
})()

/**
 * The ports with the first requests answered from the head's, when the core asks for exactly the
 * same method, address and body; every other request goes out as usual.
 */
export function withEarlyRequests(ports: JsPorts, completed: (id: number, status: number, body: string) => void): JsPorts {
  const pending = early().requests ?? []
  early().requests = []
  if (pending.length === 0) return ports
  const send = ports.httpRequest.bind(ports)
  return {
    ...ports,
    httpRequest(id, method, url, headers, body) {
      const index = pending.findIndex((r) => r.method === method && r.url === url && r.body === body)
      if (index < 0) return send(id, method, url, headers, body)
      const [request] = pending.splice(index, 1)
      const again = () => send(id, method, url, headers, body)
      const take = (status: number, text: string) => {
        const e = early()
        e.taken = (e.taken ?? 0) + 1
        completed(id, status, text)
      }
      if (request.answer) {
        void request.answer.then(({ value }) => (value ? take(value.status, value.body) : again()))
        return
      }
      const bridge = hostBridge()
      if (!request.head || !bridge) return again()
      void request.head.then(async (result) => {
        if (!('value' in result)) return again()
        let answer: { status: number; text: string }
        try {
          const response = forwardedResponse(bridge, result.value, url)
          answer = { status: response.status, text: await response.text() }
        } catch {
          return again()
        }
        take(answer.status, answer.text)
      })
    },
  }
}

/** The kept copy the head read and trusted, if any (once). */
export function takeKeptCopy(): unknown {
  const e = early()
  const kept = e.kept
  e.kept = undefined
  return kept ?? null
}

/**
 * Once the views have replaced the markup the head drew, each click it held lands on the views'
 * control of the same kind, id and text; a click that matches no control, or several, is dropped
 * rather than given to the wrong one.
 */
export function replayHeldClicks(root: HTMLElement, sameScreen: boolean) {
  const e = early()
  if (!e.drawn) return
  e.drawn = false
  const clicks = (e.clicks ?? []).splice(0)
  if (!sameScreen) return
  for (const click of clicks) {
    const matches = [...root.getElementsByTagName(click.tag)].filter(
      (control) => control.id === click.id && (control.textContent ?? '').trim() === click.text,
    )
    if (matches.length === 1 && matches[0] instanceof HTMLElement) matches[0].click()
  }
}
