// The browser side of every port of the core. Each function returns at once and never throws:
// a failure of the browser (storage disabled, history refused) is swallowed here or reported
// back to the core as a failed request, so an exception never unwinds through the module.
import type { JsPorts } from '@wasm/generated/velmo-page.js'
import { forwardThroughHost, hostBridge } from './host'

/** Where the ports hand their outcomes back; the composable routes them into the core. */
export interface PortSink {
  httpCompleted(id: number, status: number, body: string): void
  httpFailed(id: number, reason: string): void
  timerFired(id: number): void
  scrollRequested(refName: string): void
  publish(): void
}

function storage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

async function browserRequest(
  method: string,
  url: string,
  headers: [string, string][],
  body: string | null,
): Promise<{ status: number; body: string }> {
  const response = await fetch(url, { method, headers, body: body ?? undefined })
  return { status: response.status, body: await response.text() }
}

export function createPorts(sink: PortSink): JsPorts {
  return {
    httpRequest(id, method, url, headers, body) {
      const bridge = hostBridge()
      const request = bridge
        ? forwardThroughHost(bridge, method, url, headers, body)
        : browserRequest(method, url, headers, body)
      request.then(
        (answer) => sink.httpCompleted(id, answer.status, answer.body),
        (error: unknown) => sink.httpFailed(id, error instanceof Error ? error.message : String(error)),
      )
    },
    storageGet(key) {
      try {
        return storage()?.getItem(key) ?? null
      } catch {
        return null
      }
    },
    storageSet(key, value) {
      try {
        storage()?.setItem(key, value)
      } catch {
        // A full or disabled storage only costs the cache.
      }
    },
    storageRemove(key) {
      try {
        storage()?.removeItem(key)
      } catch {
        // Same as above.
      }
    },
    startTimer(id, ms) {
      setTimeout(() => sink.timerFired(id), Math.max(0, ms))
    },
    now() {
      return Date.now()
    },
    consoleLine(line) {
      console.error(line)
    },
    pageAddress() {
      return window.location.href
    },
    replaceHistory(url) {
      try {
        window.history.replaceState(window.history.state, '', url)
      } catch {
        // A cross-origin address is refused by the browser; the page stays as it is.
      }
    },
    scrollIntoView(refName) {
      sink.scrollRequested(refName)
    },
    insideHost() {
      return hostBridge() !== null
    },
    publishCurrentApp() {
      sink.publish()
    },
    openUrl(url) {
      const bridge = hostBridge()
      if (bridge) {
        bridge.invoke('open_url', { url }).catch(() => undefined)
      } else {
        window.open(url, '_blank', 'noopener')
      }
    },
  }
}
