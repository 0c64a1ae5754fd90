// The host bridge: window.velmoHost.invoke(name, args) → Promise of the operation's result.
// Messages go to the host's endpoint through the page's request function as it is at call time,
// so a page that replaces fetch still reaches the endpoint through its own replacement.
// Some engines run start scripts in every document whatever its origin: outside the application
// origin the bridge does not exist (the endpoint would refuse it anyway).
(() => {
  if (window.location.origin !== 'velmo://app' && window.location.href.slice(0, 12) !== 'velmo://app/') return
  if (window.velmoHost) return
  const endpoint = 'velmo-ipc://host/invoke'
  let nextId = 1
  const invoke = async (name, args) => {
    const id = nextId++
    const response = await window.fetch(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id, method: String(name), params: args ?? {} }),
    })
    const answer = await response.json()
    if (answer && answer.id === id && answer.status === 0) return answer.result
    throw new Error(answer && typeof answer.result === 'string' ? answer.result : 'réponse du logiciel illisible')
  }
  // A forwarded body as a Response whose body streams. Where the engine offers a message
  // handler for it, chunks come through it, each asked for with the token the last one brought
  // (the first comes with the head); otherwise the endpoint's stream carries it.
  const handlers = window.webkit && window.webkit.messageHandlers
  const pulls = handlers && handlers.velmoBody
  const pull = pulls && typeof pulls.postMessage === 'function' ? pulls.postMessage.bind(pulls) : null
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0))
  const body = (head) => {
    if (!head || typeof head !== 'object') return Promise.reject(new Error('réponse du logiciel illisible'))
    if (!pull || typeof head.bodyToken !== 'string') return window.fetch('velmo-ipc://host/body/' + head.request)
    // Several pulls on their way at a time: the first answer brings their tokens (`also`).
    // A pull the host answers with an error (a body it could not read) fails the read.
    const inFlight = 4
    const tokens = [head.bodyToken]
    const onTheirWay = []
    let cancelled = false
    // The page gave up: the host closes the body, which ends its transfer.
    const giveUp = (spent) => pull({ token: spent, cancel: true }).catch(() => {})
    const tokensOf = (answer) =>
      [answer && answer.next, ...(answer && Array.isArray(answer.also) ? answer.also : [])].filter((t) => typeof t === 'string')
    const send = () => {
      while (onTheirWay.length < inFlight && tokens.length > 0) onTheirWay.push(pull({ token: tokens.shift() }))
    }
    const stream = new ReadableStream({
      async pull(controller) {
        send()
        const answer = await onTheirWay.shift()
        if (!answer || typeof answer.bytes !== 'string') throw new Error('réponse du logiciel illisible')
        if (cancelled) {
          tokensOf(answer).forEach(giveUp)
          return
        }
        if (answer.bytes.length > 0) controller.enqueue(fromBase64(answer.bytes))
        if (typeof answer.next === 'string') {
          tokens.push(...tokensOf(answer))
          send()
        } else {
          // The end: what is still on its way only repeats it.
          onTheirWay.splice(0).forEach((late) => late.catch(() => {}))
          controller.close()
        }
      },
      cancel() {
        cancelled = true
        tokens.splice(0).forEach(giveUp)
        onTheirWay.splice(0).forEach((late) => late.then((answer) => tokensOf(answer).forEach(giveUp), () => {}))
      },
    })
    return Promise.resolve(new Response(stream))
  }
  Object.defineProperty(window, 'velmoHost', {
    value: Object.freeze({ invoke, body, endpoint: 'velmo-ipc://host/' }),
    enumerable: false,
    configurable: false,
    writable: false,
  })
})()
