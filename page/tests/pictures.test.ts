// Every picture and manifest the site serves: present, of the kind and size that the documents
// naming them promise, and the logo that the e-mails show among them.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { serveDist, type StaticServer } from './support/static-server'

let server: StaticServer

beforeAll(async () => {
  server = await serveDist({})
})
afterAll(async () => {
  await server?.close()
})

async function fetchBytes(path: string): Promise<{ status: number; type: string; bytes: Buffer }> {
  const answer = await fetch(new URL(encodeURI(path.replace(/^\//, '')), server.url))
  return { status: answer.status, type: answer.headers.get('content-type') ?? '', bytes: Buffer.from(await answer.arrayBuffer()) }
}

/** Width and height read from the picture's own header. */
function dimensions(bytes: Buffer): { kind: string; width: number; height: number } {
  if (bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    return { kind: 'png', width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) }
  }
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    // Walk the segments to the frame header, which holds the size.
    let at = 2
    while (at + 9 < bytes.length) {
      if (bytes[at] !== 0xff) break
      const marker = bytes[at + 1]
      const length = bytes.readUInt16BE(at + 2)
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { kind: 'jpeg', width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) }
      }
      at += 2 + length
    }
  }
  return { kind: 'unknown', width: 0, height: 0 }
}

/** The sizes of the images inside an icon file, each checked to be a readable PNG of that size. */
function iconSizes(bytes: Buffer): number[] {
  expect(bytes.readUInt16LE(0)).toBe(0)
  expect(bytes.readUInt16LE(2)).toBe(1)
  const count = bytes.readUInt16LE(4)
  const sizes: number[] = []
  for (let i = 0; i < count; i++) {
    const entry = 6 + 16 * i
    const size = bytes[entry] || 256
    const length = bytes.readUInt32LE(entry + 8)
    const offset = bytes.readUInt32LE(entry + 12)
    const inner = dimensions(bytes.subarray(offset, offset + length))
    expect(inner).toEqual({ kind: 'png', width: size, height: size })
    sizes.push(size)
  }
  return sizes
}

describe('pictures of the site', () => {
  test.each([
    ['/favicon-16x16.png', 'png', 16, 16],
    ['/favicon-32x32.png', 'png', 32, 32],
    ['/apple-touch-icon.png', 'png', 180, 180],
    ['/android-chrome-192x192.png', 'png', 192, 192],
    ['/android-chrome-512x512.png', 'png', 512, 512],
    ['/mstile-150x150.png', 'png', 270, 270],
    ['/logo.png', 'png', 1024, 1024],
    ['/logo_512.png', 'png', 512, 512],
    ['/long_logo.png', 'png', 449, 199],
    ['/long_logo_white.png', 'png', 449, 199],
    ['/long_logo_white_subtitle.png', 'png', 449, 199],
    ['/facebook-og-image.jpg', 'jpeg', 650, 341],
    ['/twitter-card.png', 'png', 192, 192],
    ['/velmo_enregistrement_simplifié.png', 'png', 1254, 1254],
  ])('%s is a %s of %i × %i', async (path, kind, width, height) => {
    const { status, bytes } = await fetchBytes(path)
    expect(status).toBe(200)
    expect(dimensions(bytes)).toEqual({ kind, width, height })
  })

  test('the tab icon holds the 16, 32 and 48 pixel pictures', async () => {
    const { status, bytes } = await fetchBytes('/favicon.ico')
    expect(status).toBe(200)
    expect(iconSizes(bytes)).toEqual([16, 32, 48])
  })

  test('the mask icon is a one-colour drawing', async () => {
    const { status, bytes } = await fetchBytes('/safari-pinned-tab.svg')
    expect(status).toBe(200)
    const fills = new Set(bytes.toString('utf8').match(/fill="[^"]*"/g))
    expect([...fills]).toEqual(['fill="#000000"'])
  })

  test('the header logo is a picture of its own next to the bundle', async () => {
    const assets = readdirSync(fileURLToPath(new URL('../dist/assets/', import.meta.url)))
    const logo = assets.find((name) => /^logo-.+\.svg$/.test(name))
    expect(logo).toBeDefined()
    const { status, bytes } = await fetchBytes(`/assets/${logo}`)
    expect(status).toBe(200)
    expect(bytes.toString('utf8')).toContain('#f62424')
  })

  test('the site manifest names its two icons, and both exist at their sizes', async () => {
    const manifest = JSON.parse((await fetchBytes('/site.webmanifest')).bytes.toString('utf8'))
    expect(manifest).toMatchObject({ name: '', short_name: '', theme_color: '#ffffff', background_color: '#ffffff', display: 'standalone' })
    expect(manifest.icons.map((icon: { src: string; sizes: string }) => [icon.src, icon.sizes])).toEqual([
      ['/android-chrome-192x192.png', '192x192'],
      ['/android-chrome-512x512.png', '512x512'],
    ])
    for (const icon of manifest.icons as { src: string; sizes: string }[]) {
      const [width, height] = icon.sizes.split('x').map(Number)
      expect(dimensions((await fetchBytes(icon.src)).bytes)).toEqual({ kind: 'png', width, height })
    }
  })

  test('the app manifest lists seven maskable icons from 48 to 512 pixels', async () => {
    const manifest = JSON.parse((await fetchBytes('/manifest.webmanifest')).bytes.toString('utf8'))
    expect(manifest.icons.map((icon: { src: string; sizes: string; purpose: string }) => [icon.src, icon.sizes, icon.purpose])).toEqual(
      [48, 72, 96, 128, 192, 256, 512].map((n) => [`../icons/icon-${n}.webp`, `${n}x${n}`, 'any maskable']),
    )
  })

  test('the tile configuration names its picture and colour', async () => {
    const xml = (await fetchBytes('/browserconfig.xml')).bytes.toString('utf8')
    expect(xml).toContain('<square150x150logo src="/mstile-150x150.png"/>')
    expect(xml).toContain('<TileColor>#000000</TileColor>')
  })

  test('every picture that the page document and the e-mails name is served', async () => {
    const html = (await fetchBytes('/')).bytes.toString('utf8')
    const fromPage = [...html.matchAll(/<link [^>]*href="\.\/([^"]+\.(?:png|svg|ico|webmanifest|xml))"/g)].map((m) => `/${m[1]}`)
    const fromMeta = [...html.matchAll(/content="[^"]*?(\/[a-z_-]+\.(?:png|jpg))"/g)].map((m) => m[1])
    const emails = fileURLToPath(new URL('../../service/emails/', import.meta.url))
    const fromEmails = readdirSync(emails)
      .filter((name) => name.endsWith('.mjml') || name.endsWith('.html'))
      .flatMap((name) => [...readFileSync(emails + name, 'utf8').matchAll(/\{site_url\}([^"'\s)]+)/g)].map((m) => `/${m[1]}`))
    expect(fromPage.length).toBeGreaterThan(4)
    expect(fromMeta).toEqual(expect.arrayContaining(['/facebook-og-image.jpg', '/twitter-card.png']))
    expect(fromEmails).toContain('/long_logo.png')
    for (const path of new Set([...fromPage, ...fromMeta, ...fromEmails])) {
      const { status } = await fetchBytes(path)
      expect({ path, status }).toEqual({ path, status: 200 })
    }
  })
})
