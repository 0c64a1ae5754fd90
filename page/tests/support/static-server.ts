// Serves the built page (page/dist) on a free loopback port, with settings.json replaced by the
// test's own, so the page talks to the peers the test started.
import { createServer, type Server } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { AddressInfo } from 'node:net'
import { existsSync, readFileSync } from 'node:fs'
import { calledSites, composePolicy, pictureSites } from '../../policy/content-policy'

// VELMO_PAGE_DIST serves another build (the benchmark compares two builds in one run).
export const distDir = process.env.VELMO_PAGE_DIST
  ? `${process.env.VELMO_PAGE_DIST.replace(/\/+$/, '')}/`
  : fileURLToPath(new URL('../../dist/', import.meta.url))

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.wasm': 'application/wasm',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.xml': 'application/xml',
  '.webmanifest': 'application/manifest+json',
}

export interface StaticServer {
  url: string
  setSettings(settings: Record<string, string>): void
  close(): Promise<void>
}

/**
 * The content policy the companion service would send for these settings, with the hashes the
 * build wrote; none for a build that wrote none (an older build measured by the benchmark).
 */
export function sitePolicy(settingsText: string): string | null {
  const file = join(distDir, 'content-policy.json')
  if (!existsSync(file)) return null
  const { scripts } = JSON.parse(readFileSync(file, 'utf8')) as { scripts: string[] }
  let settings: Record<string, unknown> = {}
  try {
    settings = JSON.parse(settingsText) as Record<string, unknown>
  } catch {
    // Unreadable test settings: the page reports them; the policy allows no other site.
  }
  const fontStylesheet = typeof settings.fontStylesheet === 'string' ? settings.fontStylesheet : ''
  const builtWith = JSON.parse(readFileSync(join(distDir, 'settings.json'), 'utf8')) as Record<string, unknown>
  return composePolicy({
    scripts,
    fontStylesheet: fontStylesheet || (typeof builtWith.fontStylesheet === 'string' ? builtWith.fontStylesheet : ''),
    connect: calledSites(settings),
    pictures: pictureSites(settings),
  })
}

/** `extra` maps further paths to files outside dist (the benchmark's baseline page). */
export async function serveDist(
  settings: Record<string, string> | string,
  extra: Record<string, string> = {},
  /** Changes the page's documents on their way (a test's stand-in for injected markup). */
  alterDocument: (html: string) => string = (html) => html,
): Promise<StaticServer> {
  let current = typeof settings === 'string' ? settings : JSON.stringify(settings)
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    if (path === '/settings.json') {
      res.writeHead(200, { 'content-type': types['.json'], 'cache-control': 'no-store' })
      res.end(current)
      return
    }
    const mapped = Object.hasOwn(extra, path) ? extra[path] : undefined
    const file = mapped ?? normalize(join(distDir, path === '/' ? 'index.html' : path))
    if (!mapped && !file.startsWith(distDir.endsWith(sep) ? distDir : distDir + sep)) {
      res.writeHead(403).end()
      return
    }
    try {
      const read = await readFile(file)
      const body = !mapped && extname(file) === '.html' ? Buffer.from(alterDocument(read.toString('utf8'))) : read
      // Hashed bundle files never change under their name, as a real deployment serves them;
      // the document and the rest are asked for again on every visit.
      const caching = path.startsWith('/assets/') ? 'public, max-age=31536000, immutable' : 'no-cache'
      const headers: Record<string, string> = { 'content-type': types[extname(file)] ?? 'application/octet-stream', 'cache-control': caching }
      const policy = mapped ? null : sitePolicy(current)
      if (policy) headers['content-security-policy'] = policy
      res.writeHead(200, headers)
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}/`,
    setSettings(next) {
      current = JSON.stringify(next)
    },
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}
