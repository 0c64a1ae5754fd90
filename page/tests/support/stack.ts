// What most browser test files share: one simulator, the built page served against it, and one
// browser, started before the file's tests and stopped after them.
import { afterAll, beforeAll } from 'vitest'
import type { Browser } from 'playwright-core'
import { launchBrowser } from './browser'
import { serveDist, type StaticServer } from './static-server'
import { startSimulator, type Simulator, type SimulatorOptions } from './simulator'

export interface Stack {
  browser: Browser
  server: StaticServer
  simulator: Simulator
}

/** Registers the start and the stop; the fields are set once the file's tests run. */
export function useStack(options: SimulatorOptions, settings?: Record<string, string>): Stack {
  const stack = {} as Stack
  beforeAll(async () => {
    stack.simulator = await startSimulator(options)
    stack.server = await serveDist(stack.simulator.pageSettings(settings))
    stack.browser = await launchBrowser()
  })
  afterAll(async () => {
    await stack.browser?.close()
    await stack.server?.close()
    await stack.simulator?.stop()
  })
  return stack
}
