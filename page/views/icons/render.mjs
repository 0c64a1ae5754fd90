// Renders the raster icons from their SVG sources (views/icons/svg): the pictures carried inside
// the page (views/icons/raster) and the favicons and manifest icons (public/). Run with
// `npm run icons` after changing a drawing; the PNGs are committed.
import { Resvg } from '@resvg/resvg-js'
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const publicDir = fileURLToPath(new URL('../../public/', import.meta.url))

function render(source, size, target) {
  const svg = readFileSync(`${here}svg/${source}.svg`, 'utf8')
  const png = new Resvg(svg, { fitTo: { mode: 'width', value: size } }).render().asPng()
  writeFileSync(target, png)
  console.log(`${target.replace(here, '').replace(publicDir, 'public/')}  ${size}×${size}  ${png.length} B`)
}

for (const name of ['clock-one', 'clock-two', 'clock-eight']) render(name, 38, `${here}raster/${name}.png`)
for (const name of ['clock-free', 'programme', 'horaire']) render(name, 64, `${here}raster/${name}.png`)

const pageIcons = [
  ['favicon-16x16.png', 16],
  ['favicon-32x32.png', 32],
  ['apple-touch-icon.png', 180],
  ['mstile-150x150.png', 150],
  ['android-chrome-192x192.png', 192],
  ['android-chrome-512x512.png', 512],
]
for (const [file, size] of pageIcons) render('logo-mark', size, `${publicDir}${file}`)
copyFileSync(`${here}svg/logo-mono.svg`, `${publicDir}safari-pinned-tab.svg`)
