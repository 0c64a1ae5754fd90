// The desktop host places one global object in every document of its window before the page's
// scripts run. Its presence is the page's only test of running inside the host.

export interface HostBridge {
  invoke(operation: string, args: Record<string, unknown>): Promise<unknown>
  /** The body of a forwarded answer, given its head, as a response whose body streams. */
  body?(head: unknown): Promise<Response>
}

/** A forwarded answer with the shape of a fetch Response, so callers need not know the host. */
export interface HostResponse {
  readonly status: number
  readonly statusText: string
  readonly url: string
  readonly ok: boolean
  readonly headers: Headers
  text(): Promise<string>
  json(): Promise<unknown>
}

declare global {
  interface Window {
    velmoHost?: HostBridge
    currentApp?: unknown
  }
}

export function hostBridge(): HostBridge | null {
  const bridge = window.velmoHost
  return bridge && typeof bridge.invoke === 'function' ? bridge : null
}

/** Where the host streams the body of forwarded request `id`. */
const bodyAddress = (id: number) => `velmo-ipc://host/body/${id}`

type FetchInit = { method?: string; headers?: HeadersInit; body?: BodyInit | null }

function pairsOf(headers: HeadersInit | undefined): [string, string][] {
  if (!headers) return []
  if (headers instanceof Headers) return [...headers.entries()]
  if (Array.isArray(headers)) return headers.map(([name, value]) => [String(name), String(value)])
  return Object.entries(headers).map(([name, value]) => [name, String(value)])
}

function headerPairs(value: unknown): [string, string][] {
  if (!Array.isArray(value)) return []
  return value.filter(
    (pair): pair is [string, string] =>
      Array.isArray(pair) && pair.length === 2 && typeof pair[0] === 'string' && typeof pair[1] === 'string',
  )
}

/**
 * HTTP forwarding with fetch's contract: the host performs the request with its own client and
 * answers as soon as the head is in; the body is read from the host's stream when asked for.
 */
export async function hostFetch(bridge: HostBridge, input: string | { url: string }, init: FetchInit = {}): Promise<HostResponse> {
  const url = typeof input === 'string' ? input : input.url
  const method = (init.method ?? 'GET').toUpperCase()
  // The headers as given, then those the standard request adds on its own (a text body's
  // content type, for one).
  const headers = pairsOf(init.headers)
  const standard = new Request(url, { method, headers: init.headers, body: init.body ?? undefined })
  const given = new Set(headers.map(([name]) => name.toLowerCase()))
  for (const [name, value] of standard.headers) if (!given.has(name.toLowerCase())) headers.push([name, value])
  const bytes = init.body == null ? null : await standard.text()
  const head = await bridge.invoke('http_forward', { method, url, headers, body: bytes === '' ? null : bytes })
  return forwardedResponse(bridge, head, url)
}

/**
 * The answer to a forwarded request, from the head the host gave for it (`http_forward`'s
 * answer): its body is read when asked for, and the request settled in the host then.
 */
export function forwardedResponse(bridge: HostBridge, head: unknown, url: string): HostResponse {
  if (typeof head !== 'object' || head === null) throw new Error('réponse du logiciel illisible')
  const answer = head as Record<string, unknown>
  if (typeof answer.status !== 'number') throw new Error('réponse du logiciel sans statut')
  const status = answer.status
  const id = typeof answer.request === 'number' ? answer.request : null
  // A host may hand the whole body in the answer itself; otherwise it is streamed.
  const inline = typeof answer.body === 'string' ? answer.body : null
  const hasBody = answer.hasBody !== false && ![101, 103, 204, 205, 304].includes(status)
  let body: Promise<string> | null = null
  const readBody = () => {
    body ??= (async () => {
      if (inline !== null) return hasBody ? inline : ''
      if (id === null) return ''
      let text = ''
      if (hasBody) {
        const stream = bridge.body ? await bridge.body(head) : await window.fetch(bodyAddress(id))
        text = await stream.text()
      }
      // Settles the request in the host; a transfer cut half-way fails the read with its reason.
      await bridge.invoke('http_forward_end', { request: id })
      return text
    })()
    return body
  }
  return {
    status,
    statusText: typeof answer.statusText === 'string' ? answer.statusText : '',
    url: typeof answer.url === 'string' ? answer.url : url,
    ok: status >= 200 && status < 300,
    headers: new Headers(headerPairs(answer.headers)),
    text: readBody,
    json: async () => JSON.parse(await readBody()) as unknown,
  }
}

/** The page's request port inside the host: status and whole body text. */
export async function forwardThroughHost(
  bridge: HostBridge,
  method: string,
  url: string,
  headers: [string, string][],
  body: string | null,
): Promise<{ status: number; body: string }> {
  const response = await hostFetch(bridge, url, { method, headers, body })
  return { status: response.status, body: await response.text() }
}
