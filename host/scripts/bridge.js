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
  Object.defineProperty(window, 'velmoHost', {
    value: Object.freeze({ invoke, endpoint: 'velmo-ipc://host/' }),
    enumerable: false,
    configurable: false,
    writable: false,
  })
})()
