// Renders the raster pictures from their SVG sources (views/icons/svg): the pictures carried
// inside the page (views/icons/raster), and the site's icons, logos and link-preview pictures
// (public/). Run with `npm run icons` after changing a drawing; the outputs are committed, so a
// build needs neither the renderer nor the fonts.
import { Resvg } from '@resvg/resvg-js'
import jpeg from 'jpeg-js'
import { copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const publicDir = fileURLToPath(new URL('../../public/', import.meta.url))

// Texts are drawn with one named font file, not whatever the machine has, so that the pictures
// come out the same everywhere (Debian's fonts-dejavu-core).
const fontDir = '/usr/share/fonts/truetype/dejavu/'
const fontFiles = ['DejaVuSans.ttf', 'DejaVuSans-Bold.ttf'].map((f) => fontDir + f).filter((f) => existsSync(f))
if (fontFiles.length < 2) throw new Error(`the DejaVu fonts are missing from ${fontDir} (Debian: fonts-dejavu-core)`)

function rasterize(source, width) {
  const svg = readFileSync(`${here}svg/${source}.svg`, 'utf8')
  return new Resvg(svg, {
    fitTo: { mode: 'width', value: width },
    font: { loadSystemFonts: false, fontFiles, defaultFontFamily: 'DejaVu Sans' },
  }).render()
}

function report(target, image, bytes) {
  console.log(`${target.replace(here, '').replace(publicDir, 'public/')}  ${image.width}×${image.height}  ${bytes} B`)
}

function render(source, size, target) {
  const image = rasterize(source, size)
  const png = image.asPng()
  writeFileSync(target, png)
  report(target, image, png.length)
  return png
}

function renderJpeg(source, width, target) {
  const image = rasterize(source, width)
  const data = jpeg.encode({ data: image.pixels, width: image.width, height: image.height }, 90).data
  writeFileSync(target, data)
  report(target, image, data.length)
}

// An icon file holding PNG images (read by every browser since the PNG-in-ICO form of 2007):
// a 6-byte header, one 16-byte entry per image, then the images.
function writeIco(target, pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length)
  header.writeUInt16LE(0, 0)
  header.writeUInt16LE(1, 2)
  header.writeUInt16LE(pngs.length, 4)
  let offset = header.length
  pngs.forEach(({ size, png }, i) => {
    const entry = 6 + 16 * i
    header.writeUInt8(size >= 256 ? 0 : size, entry)
    header.writeUInt8(size >= 256 ? 0 : size, entry + 1)
    header.writeUInt16LE(1, entry + 4)
    header.writeUInt16LE(32, entry + 6)
    header.writeUInt32LE(png.length, entry + 8)
    header.writeUInt32LE(offset, entry + 12)
    offset += png.length
  })
  const ico = Buffer.concat([header, ...pngs.map((p) => p.png)])
  writeFileSync(target, ico)
  console.log(`${target.replace(publicDir, 'public/')}  ${pngs.map((p) => p.size).join(', ')} px  ${ico.length} B`)
}

for (const name of ['clock-one', 'clock-two', 'clock-eight']) render(name, 38, `${here}raster/${name}.png`)
for (const name of ['clock-free', 'programme', 'horaire']) render(name, 64, `${here}raster/${name}.png`)

const pageIcons = [
  ['favicon-16x16.png', 16],
  ['favicon-32x32.png', 32],
  ['apple-touch-icon.png', 180],
  ['mstile-150x150.png', 270],
  ['logo_512.png', 512],
  ['logo.png', 1024],
  ['twitter-card.png', 192],
  ['android-chrome-192x192.png', 192],
  ['android-chrome-512x512.png', 512],
]
for (const [file, size] of pageIcons) render('logo-mark', size, `${publicDir}${file}`)
copyFileSync(`${here}svg/logo-mono.svg`, `${publicDir}safari-pinned-tab.svg`)

writeIco(
  `${publicDir}favicon.ico`,
  [16, 32, 48].map((size) => ({ size, png: rasterize('logo-mark', size).asPng() })),
)
render('long-logo', 449, `${publicDir}long_logo.png`)
render('long-logo-white', 449, `${publicDir}long_logo_white.png`)
render('long-logo-white-subtitle', 449, `${publicDir}long_logo_white_subtitle.png`)
renderJpeg('link-preview', 650, `${publicDir}facebook-og-image.jpg`)
render('presentation', 1254, `${publicDir}velmo_enregistrement_simplifié.png`)
