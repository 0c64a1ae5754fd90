// Views and dialogs that the first screen does not show are loaded when first needed, so the
// channel list waits for none of their code. Once the first screen is up they are fetched while
// the page is idle: by the time the user clicks, the view renders at once, with no blank frame.
import { defineAsyncComponent, type Component } from 'vue'

type Loader = () => Promise<Component | { default: Component }>

const preloads: (() => Promise<unknown>)[] = []

/** Waits before the next attempt: 0.5 s, 1 s, 2 s… */
export function backOff(attempt: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 500 * 2 ** Math.max(0, attempt - 1)))
}

/** `loader`, asked again after a failure (a dropped connection), `attempts` times in all. */
export async function withRetries<T>(loader: () => Promise<T>, attempts = 3): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await loader()
    } catch (error) {
      if (attempt >= attempts) throw error
      await backOff(attempt)
    }
  }
}

export function later(loader: Loader): Component {
  const component = defineAsyncComponent({
    loader,
    // A chunk that failed to arrive is asked for twice more, after a pause, before the failure
    // reaches the page's error dialog.
    onError(_error, retry, fail, attempts) {
      if (attempts <= 2) void backOff(attempts).then(retry)
      else fail()
    },
  })
  // The preload goes through the raw loader, so a failure while idle costs none of the attempts
  // the first real opening has. Once it has the code, Vue's own loader is run too: it records
  // the result, so the first render is synchronous.
  const own = (component as { __asyncLoader?: () => Promise<unknown> }).__asyncLoader
  preloads.push(() => withRetries(loader).then(() => own?.()))
  return component
}

/** Fetches every later view while the page is idle; a failure is left to the first real use. */
export function preloadLaterViews() {
  const run = () => {
    for (const preload of preloads.splice(0)) preload().catch(() => {})
  }
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(run, { timeout: 1000 })
  else setTimeout(run, 0)
}
