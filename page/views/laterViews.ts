// Views and dialogs that the first screen does not show are loaded when first needed, so the
// channel list waits for none of their code. Once the first screen is up they are fetched while
// the page is idle: by the time the user clicks, the view renders at once, with no blank frame.
import { defineAsyncComponent, type Component } from 'vue'

type Loader = () => Promise<Component | { default: Component }>

const preloads: (() => Promise<unknown>)[] = []

export function later(loader: Loader): Component {
  const component = defineAsyncComponent({
    loader,
    // A chunk that failed to arrive (a dropped connection) is asked for twice more before the
    // failure reaches the page's error dialog.
    onError(_error, retry, fail, attempts) {
      if (attempts <= 2) retry()
      else fail()
    },
  })
  // Vue's own loader also records the result, so a later render is synchronous.
  const own = (component as { __asyncLoader?: () => Promise<unknown> }).__asyncLoader
  preloads.push(own ?? loader)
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
