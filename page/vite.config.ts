import { readFileSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { policyFile, scriptHash } from './policy/content-policy'

const here = fileURLToPath(new URL('.', import.meta.url))

// Link previews are read by crawlers that run no script, so the sharing metadata is written
// into index.html at build time from the same settings file the page reads at start. So is the
// web font's stylesheet: linked from the document, it is fetched with the first bytes and the
// text is laid out once, whether or not the module ever loads.
function headContent(): Plugin {
  return {
    name: 'velmo-sharing-metadata',
    transformIndexHtml(html) {
      const settings = JSON.parse(readFileSync(`${here}public/settings.json`, 'utf8')) as Record<string, unknown>
      const text = (key: string) => (typeof settings[key] === 'string' ? (settings[key] as string) : '')
      const site = text('companionSite').replace(/\/+$/, '')
      const values: Record<string, string> = {
        SITE_HOME: `${site}/`,
        OG_IMAGE: `${site}/facebook-og-image.jpg`,
        TWITTER_IMAGE: `${site}/twitter-card.png`,
        TWITTER_CREATOR: text('twitterCreator'),
      }
      const escape = (s: string) =>
        s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      const font = text('fontStylesheet')
      const fontLinks = /^https?:\/\//.test(font)
        ? `<link rel="preconnect" href="${escape(new URL(font).origin)}" />\n    ` +
          `<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin />\n    ` +
          // Not render-blocking: a slow or unreachable font service must not hold back the
          // page's script (scripts wait for the stylesheets before them); with swap display the
          // text shows in the fallback font until it arrives. The head script turns it on once
          // loaded (no inline handler: the content policy refuses them).
          `<link rel="stylesheet" id="velmo-font" href="${escape(font)}" media="print" />`
        : ''
      return html
        .replace('<!--velmo-font-->', fontLinks)
        .replace(/%VELMO_([A-Z_]+)%/g, (_, key: string) => escape(values[key] ?? ''))
    },
  }
}

// The settings, the module and the first requests are needed before anything useful can be
// shown: the head starts them all while the script bundle is still downloading. The script is
// kept as files of their own (bridge/kept-markup.js, bridge/early-start.js) and inlined here with
// the module's address. The two inline scripts are the only ones the content policy lets run:
// their hashes go into dist/content-policy.json with the policies built from the settings.
function earlyStart(): Plugin {
  let scripts: string[] = []
  return {
    name: 'velmo-early-start',
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        const files = Object.values(context.bundle ?? {})
        const wasm = files.find((file) => file.fileName.endsWith('.wasm'))
        const entry = files.find((file) => file.type === 'chunk' && file.isEntry)
        const source = readFileSync(`${here}bridge/early-start.js`, 'utf8')
          .replaceAll('%VELMO_WASM_URL%', wasm ? `./${wasm.fileName}` : '')
          .replaceAll('%VELMO_ENTRY_URL%', entry ? `./${entry.fileName}` : '')
        const head = `\n;(() => {\n${readFileSync(`${here}bridge/kept-markup.js`, 'utf8')}\n${source}})()\n`
        // The kept first screen is drawn the moment the root exists, and the bundle, preloaded
        // from the head, is run from there (bridge/early-start.js says when).
        const withHead = html.replace('<!--velmo-early-start-->', `<script>${head}</script>`)
        const entryTag = entry ? new RegExp(`<script type="module" crossorigin src="\\./${entry.fileName.replace(/[.]/g, '\\.')}"></script>`) : null
        if (!entry || !entryTag || !entryTag.test(withHead)) {
          const body = 'window.velmoEarly?.drawKept?.()'
          scripts = [scriptHash(head), scriptHash(body)]
          return withHead.replace('<div id="app"></div>', `<div id="app"></div>\n    <script>${body}</script>`)
        }
        const url = JSON.stringify(`./${entry.fileName}`)
        const body =
          '\n' +
          `      try { window.velmoEarly?.drawKept?.() } catch {}\n` +
          `      ;(window.velmoEarly?.startBundle ?? ((url) => import(url)))(${url})\n` +
          '    '
        scripts = [scriptHash(head), scriptHash(body)]
        return withHead
          .replace(entryTag, `<link rel="modulepreload" crossorigin href="./${entry.fileName}">`)
          .replace('<div id="app"></div>', `<div id="app"></div>\n    <script>${body}</script>`)
      },
    },
    writeBundle(options) {
      if (!scripts.length || !options.dir) return
      const settings = JSON.parse(readFileSync(`${here}public/settings.json`, 'utf8')) as Record<string, unknown>
      writeFileSync(`${options.dir}/content-policy.json`, `${JSON.stringify(policyFile(scripts, settings), null, 2)}\n`)
    },
  }
}

export default defineConfig({
  base: './',
  plugins: [vue(), headContent(), earlyStart()],
  resolve: {
    alias: {
      '@bridge': `${here}bridge`,
      '@views': `${here}views`,
      '@wasm': `${here}wasm`,
    },
  },
  build: {
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    // The raster icons travel inside the page; the WebAssembly module stays a file of its own
    // (inlining it would only add base64 and lose streaming compilation), and so does the header
    // logo, which the site also offers as a picture of its own.
    assetsInlineLimit: (file) => {
      if (file.endsWith('.wasm')) return false
      if (file.includes('/views/icons/raster/')) return true
      if (file.includes('/views/icons/')) return false
      return undefined
    },
  },
  server: { host: '127.0.0.1', port: 5173 },
  preview: { host: '127.0.0.1', port: 5173 },
})
