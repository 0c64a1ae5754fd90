// Starts the companion service (build/bin/velmo-service) on a free loopback port with its
// SQLite store and an outbox folder in a fresh temporary directory, so a test can read the
// e-mails it would have sent.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const defaultBinary = fileURLToPath(new URL('../../../build/bin/velmo-service', import.meta.url))
export const servicePath = process.env.VELMO_SERVICE ?? defaultBinary
const fakeTimeLibrary = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1'

export interface CompanionService {
  endpoint: string
  /** Subjects of the messages in the outbox, decoded, oldest first. */
  subjects(): string[]
  stop(): Promise<void>
}

function decodeSubject(raw: string): string {
  const header = raw.match(/^Subject: (.*(?:\r?\n[ \t].*)*)/m)?.[1] ?? ''
  return header
    .split(/\s+/)
    .map((word) => {
      const encoded = word.match(/^=\?UTF-8\?B\?(.*)\?=$/i)
      return encoded ? Buffer.from(encoded[1], 'base64').toString('utf8') : word
    })
    .join('')
}

/**
 * `now`: the instant the service's clock starts from (an ISO text), so that it judges reminder
 * days against the page's fixed test day rather than the machine's; libfaketime sets the wall
 * clock only, and the clock then runs on from there.
 */
export async function startService(corsOrigin: string, now?: string): Promise<CompanionService> {
  if (!existsSync(servicePath)) throw new Error(`companion service not built: ${servicePath}`)
  const dir = mkdtempSync(join(tmpdir(), 'velmo-page-service-'))
  const key = join(dir, 'dkim.pem')
  execFileSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', key], {
    stdio: 'ignore',
  })
  const outbox = join(dir, 'outbox')
  mkdirSync(outbox)
  const settings = join(dir, 'service.conf')
  writeFileSync(
    settings,
    [
      'VELMO_DB_BACKEND=sqlite',
      `VELMO_SQLITE_FILE=${join(dir, 'store.sqlite')}`,
      'VELMO_LISTEN_ADDRESS=127.0.0.1',
      'VELMO_LISTEN_PORT=0',
      'VELMO_ENDPOINT_PATH=/api/velmo',
      'VELMO_HTTP_THREADS=4',
      `VELMO_CORS_ORIGINS=${corsOrigin}`,
      `VELMO_SITE_DIR=${join(dir, 'site')}`,
      'VELMO_SITE_URL=http://127.0.0.1:9/',
      'MAIL_TRANSPORT=outbox',
      `MAIL_OUTBOX_DIR=${outbox}`,
      'MAIL_SENDER_ADDRESS=contact@velmo.invalid',
      'DKIM_DOMAIN=velmo.invalid',
      'DKIM_SELECTOR=velmo',
      `DKIM_KEY_FILE=${key}`,
      '',
    ].join('\n'),
    { mode: 0o600 },
  )
  // The library is preloaded into the service itself rather than through the faketime command,
  // which would stay between the test and the service and leave the service running at stop.
  const start = now ? `@${new Date(now).toISOString().slice(0, 19).replace('T', ' ')}` : undefined
  const clock = start
    ? { LD_PRELOAD: fakeTimeLibrary, FAKETIME: start, FAKETIME_DONT_FAKE_MONOTONIC: '1', TZ: 'UTC' }
    : {}
  const child: ChildProcess = spawn(servicePath, ['serve'], {
    env: { ...process.env, VELMO_SERVICE_SETTINGS: settings, ...clock },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let errors = ''
  const endpoint = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`companion service did not start: ${errors}`)), 15_000)
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`companion service exited (${code}): ${errors}`))
    })
    child.stderr!.on('data', (chunk: Buffer) => {
      errors += chunk.toString()
      // Only a whole line: the address may arrive split over two chunks.
      const found = errors.match(/listening on (http:\/\/\S+)\r?\n/)?.[1]
      if (found) {
        clearTimeout(timer)
        resolve(found)
      }
    })
  })
  child.removeAllListeners('exit')
  return {
    endpoint,
    subjects() {
      if (!existsSync(outbox)) return []
      return readdirSync(outbox)
        .filter((name) => name.endsWith('.eml'))
        .sort()
        .map((name) => decodeSubject(readFileSync(join(outbox, name), 'utf8')))
    },
    stop: () =>
      new Promise<void>((resolve) => {
        const done = () => {
          rmSync(dir, { recursive: true, force: true })
          resolve()
        }
        if (child.exitCode !== null) return done()
        child.once('exit', done)
        child.kill('SIGTERM')
      }),
  }
}
