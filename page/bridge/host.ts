// The desktop host places one global object in every document of its window before the page's
// scripts run. Its presence is the page's only test of running inside the host.

export interface HostBridge {
  invoke(operation: string, args: Record<string, unknown>): Promise<unknown>
}

export interface ForwardedResponse {
  status: number
  body: string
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

/** HTTP forwarding: the host performs the request with its own client and answers whole. */
export async function forwardThroughHost(
  bridge: HostBridge,
  method: string,
  url: string,
  headers: [string, string][],
  body: string | null,
): Promise<ForwardedResponse> {
  const answer = (await bridge.invoke('http_forward', { method, url, headers, body })) as unknown
  if (typeof answer !== 'object' || answer === null) throw new Error('réponse du logiciel illisible')
  const { status, body: text } = answer as { status?: unknown; body?: unknown }
  if (typeof status !== 'number') throw new Error('réponse du logiciel sans statut')
  return { status, body: typeof text === 'string' ? text : '' }
}
