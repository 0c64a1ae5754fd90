// Inlined into the head of index.html ahead of early-start.js (in the same function scope).
//
// The kept first screen comes from local storage, which anything that ever ran on this origin
// may have written: its markup is never given to the document as markup. It is parsed in an
// inert template (no script runs, no picture loads there), then rebuilt element by element with
// only the tags and attributes the first screen uses; everything else is dropped with what it
// holds. Pictures keep their address only when it is the page's own, an inlined picture, or one of
// the operator's picture hosts, which are known once the settings are in.

// Tags the first screen is made of; any other element is dropped with its content.
const keptHtmlTags = new Set(
  'div span p section article header footer main nav aside h1 h2 h3 h4 h5 h6 ul ol li button label input strong em small b i br hr img a'.split(
    ' ',
  ),
)
const keptSvgTags = new Set('svg g path circle rect line polyline polygon ellipse title defs clippath use'.split(' '))
// Attributes kept as text. No event handler, no address (pictures are checked apart), no frame
// or form target can pass.
const keptAttributes = new Set(
  'class id role tabindex disabled checked readonly placeholder alt title for name width height dir lang hidden inert draggable autocomplete spellcheck'.split(
    ' ',
  ),
)
const keptSvgAttributes = new Set(
  'viewbox d fill stroke stroke-width stroke-linecap stroke-linejoin fill-rule clip-rule cx cy r rx ry x y x1 y1 x2 y2 points transform opacity xmlns preserveaspectratio'.split(
    ' ',
  ),
)
const keptInputTypes = new Set(['text', 'search', 'checkbox', 'button', 'email', 'time'])
const svgNamespace = 'http://www.w3.org/2000/svg'

/**
 * Rebuilds `html` under `root` from the allow-lists above. `policy` turns the text into what the
 * inert parser accepts where Trusted Types are enforced. Returns the pictures that are loaded once
 * the copy has been painted, as [element, address from pictureAddress].
 */
function rebuildKeptMarkup(html, root, policy) {
  // A template's content belongs to a document without a window: nothing in it loads, runs or
  // sets the document's base address, and no handler in it is even compiled.
  const template = document.implementation.createHTMLDocument('').createElement('template')
  template.innerHTML = policy ? policy.createHTML(html) : html
  const waiting = []
  const copyChildren = (from, to) => {
    for (const child of from.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) to.appendChild(document.createTextNode(child.data))
      else if (child.nodeType === Node.ELEMENT_NODE) {
        const made = copyElement(child)
        if (made) to.appendChild(made)
      }
    }
  }
  const copyElement = (element) => {
    const svg = element.namespaceURI === svgNamespace
    const tag = element.localName.toLowerCase()
    if (!(svg ? keptSvgTags.has(tag) : keptHtmlTags.has(tag))) return null
    const made = svg ? document.createElementNS(svgNamespace, element.localName) : document.createElement(tag)
    for (const { name, value } of element.attributes) {
      const lower = name.toLowerCase()
      if (lower.startsWith('on')) continue
      if (
        keptAttributes.has(lower) ||
        (svg && keptSvgAttributes.has(lower)) ||
        /^aria-[a-z]+$/.test(lower) ||
        /^data-[a-z0-9-]+$/.test(lower)
      ) {
        made.setAttribute(name, value)
      } else if (lower === 'type' && tag === 'input' && keptInputTypes.has(value.toLowerCase())) {
        made.setAttribute('type', value)
      } else if (lower === 'type' && tag === 'button') {
        made.setAttribute('type', 'button')
      } else if (lower === 'style' && !/url\s*\(|@import|expression|\\/i.test(value)) {
        // Through the style object, which a policy on inline style attributes does not cover.
        made.style.cssText = value
      } else if (lower === 'src' && tag === 'img') {
        const address = pictureAddress(value)
        if (address && address.inline) made.setAttribute('src', value)
        else if (address) waiting.push([made, address])
      }
    }
    if (tag !== 'input' && tag !== 'img' && tag !== 'br' && tag !== 'hr') copyChildren(element, made)
    return made
  }
  copyChildren(template.content, root)
  return waiting
}

// What may become of a picture's address: {inline} loads with the copy (it is decoded from the
// document itself); {own} is the page's own file, loaded once the copy has been painted; an
// absolute https or http address also waits for the operator's picture hosts; null: never.
function pictureAddress(value) {
  if (/^data:image\/(png|jpeg|webp|gif);base64,[a-z0-9+/=]*$/i.test(value)) return { inline: true, href: value }
  let url
  try {
    url = new URL(value, document.baseURI)
  } catch {
    return null
  }
  // Protocol and host, not origin: every address of a custom scheme (the desktop window's) has
  // the same opaque origin.
  if (url.protocol === location.protocol && url.host === location.host) return { own: true, href: url.href }
  return url.protocol === 'https:' || url.protocol === 'http:' ? { href: url.href } : null
}

/**
 * The origins pictures may come from, from the settings' text: `pictureAddresses` (addresses
 * separated by spaces) when set, else the operator's API and portal. Only https, or http on the
 * loopback interface.
 */
function pictureOrigins(settingsText) {
  let parsed
  try {
    parsed = JSON.parse(settingsText)
  } catch {
    return []
  }
  if (typeof parsed !== 'object' || parsed === null) return []
  const text = (key) => (typeof parsed[key] === 'string' ? parsed[key] : '')
  const listed = text('pictureAddresses').split(/\s+/).filter(Boolean)
  const addresses = listed.length ? listed : [text('operatorApiBase'), text('portalAddress')]
  const origins = []
  for (const address of addresses) {
    try {
      const url = new URL(address)
      const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.hostname === '[::1]'
      if (url.protocol === 'https:' || (url.protocol === 'http:' && loopback)) origins.push(url.origin)
    } catch {
      // Not an address: no picture from it.
    }
  }
  return origins
}
