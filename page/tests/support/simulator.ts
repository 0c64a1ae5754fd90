// Starts the operator simulator (build/bin/velmo-simulator) on free loopback ports and reads the
// addresses it prints once it listens.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const defaultBinary = fileURLToPath(new URL('../../../build/bin/velmo-simulator', import.meta.url))
export const simulatorPath = process.env.VELMO_SIMULATOR ?? defaultBinary

export interface Simulator {
  operatorApiBase: string
  proxyAddress: string
  programmeSearchAddress: string
  portalAddress: string
  /** Settings for the page, pointing at this simulator. */
  pageSettings(extra?: Record<string, string>): Record<string, string>
  stop(): Promise<void>
}

export interface SimulatorOptions {
  /** The simulator's fixed "now", UTC text YYYY-MM-DDTHH:MMZ; absent: the real clock. */
  now?: string
  args?: string[]
}

export async function startSimulator(options: SimulatorOptions): Promise<Simulator> {
  if (!existsSync(simulatorPath)) throw new Error(`simulator not built: ${simulatorPath}`)
  const child: ChildProcess = spawn(
    simulatorPath,
    [
      '--operator-port=0',
      '--proxy-port=0',
      '--search-port=0',
      '--portal-port=0',
      ...(options.now ? [`--now=${options.now}`] : []),
      '--log-requests=false',
      ...(options.args ?? []),
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  let output = ''
  let errors = ''
  child.stderr!.on('data', (chunk: Buffer) => (errors += chunk.toString()))
  const addresses = await new Promise<Record<string, string>>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`simulator did not start: ${errors}`)), 15_000)
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`simulator exited (${code}): ${errors}`))
    })
    child.stdout!.on('data', (chunk: Buffer) => {
      output += chunk.toString()
      const read = (label: string) => output.match(new RegExp(`${label}\\s+(http\\S+?)(?:/\\?url=|/api/)?\\n`))?.[1]
      const found = {
        operator: read('operator API'),
        proxy: read('forwarding proxy'),
        search: read('programme search'),
        portal: read('web portal'),
      }
      if (found.operator && found.proxy && found.search && found.portal) {
        clearTimeout(timer)
        resolve(found as Record<string, string>)
      }
    })
  })
  child.removeAllListeners('exit')
  return {
    operatorApiBase: addresses.operator,
    proxyAddress: addresses.proxy,
    programmeSearchAddress: addresses.search,
    portalAddress: addresses.portal,
    pageSettings(extra = {}) {
      return {
        operatorApiBase: addresses.operator,
        proxyAddress: addresses.proxy,
        programmeSearchAddress: addresses.search,
        portalAddress: addresses.portal,
        // No companion service in these tests: its reports go to a closed port and are ignored.
        serviceEndpoint: 'http://127.0.0.1:9/api/velmo',
        companionSite: 'http://127.0.0.1:9',
        publicPageAddress: 'http://127.0.0.1:9/',
        contactAddress: 'contact@velmo.example',
        authorCredit: 'Équipe de test',
        authorSite: 'http://127.0.0.1:9/',
        devServerPrefix: 'http://192.168.',
        twitterCreator: '@velmo',
        fontStylesheet: '',
        ...extra,
      }
    },
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve()
        child.once('exit', () => resolve())
        child.kill('SIGTERM')
      }),
  }
}
