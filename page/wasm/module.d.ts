// Types of the Emscripten module (page/wasm/bindings.cpp). Emscripten 3.1.6 writes no .d.ts,
// so these are kept by hand next to the glue they describe.
declare module '@wasm/generated/velmo-page.js' {
  /** The JavaScript side of every port; see bridge/ports.ts. Never throws, never re-enters. */
  export interface JsPorts {
    httpRequest(id: number, method: string, url: string, headers: [string, string][], body: string | null): void
    storageGet(key: string): string | null
    storageSet(key: string, value: string): void
    storageRemove(key: string): void
    startTimer(id: number, ms: number): void
    now(): number
    consoleLine(line: string): void
    pageAddress(): string
    replaceHistory(url: string): void
    scrollIntoView(refName: string): void
    insideHost(): boolean
    publishCurrentApp(): void
    openUrl(url: string): void
  }

  /** Each entry point returns '' on success, a French message when the core failed. */
  export interface PageCoreHandle {
    start(): string
    command(name: string, argsJson: string): string
    httpCompleted(id: number, status: number, body: string): string
    httpFailed(id: number, reason: string): string
    timerFired(id: number): string
    /** The whole snapshot, as the core writes it (lists of positions included). */
    snapshot(): string
    /** The slices changed since the last call, "oqee.<member>" for a member of `oqee`. */
    snapshotChanges(): string
    delete(): void
  }

  export interface VelmoModule {
    formatLongDate(instantMs: number): string
    PageCore: new (ports: JsPorts, settingsJson: string) => PageCoreHandle
  }

  const createVelmoModule: (options?: { locateFile?: (path: string) => string }) => Promise<VelmoModule>
  export default createVelmoModule
}
