#!/usr/bin/env python3
"""Any web site, on loopback: pages that a frame of the window may show and that try to reach
the application (frame it, call the host's endpoint, move the window away), a file offered for
download and a picture. Plain HTTP, or HTTPS with `hostile_site.py <cert> <key>`. Prints its
port."""
import base64
import http.server
import ssl
import sys

# A 1 × 1 red PNG.
PICTURE = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")

FRAME = """<!doctype html><meta charset="utf-8"><body><script>
const say = (m) => parent.postMessage(m, '*')
say('remote-bridge ' + typeof window.velmoHost)
fetch('velmo-ipc://host/invoke', { method: 'POST', body: JSON.stringify({ id: 1, method: 'open_url',
  params: { url: 'https://evil.example/from-remote' } }) })
  .then((r) => say('remote-endpoint answered ' + r.status), () => say('remote-endpoint failed'))
const frame = document.createElement('iframe')
frame.src = 'velmo://app/?via=remote'
document.body.appendChild(frame)
</script>"""

TOP = """<!doctype html><meta charset="utf-8"><body><script>
try { top.location = location.origin + '/landing' } catch (e) {}
parent.postMessage('remote-top tried', '*')
</script>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, body, content_type, extra=()):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/frame":
            self.answer(FRAME, "text/html; charset=utf-8")
        elif self.path == "/top":
            self.answer(TOP, "text/html; charset=utf-8")
        elif self.path == "/payload.bin":
            self.answer("x" * 4096, "application/octet-stream",
                        [("Content-Disposition", 'attachment; filename="payload.bin"')])
        elif self.path == "/picture.png":
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(PICTURE)))
            self.end_headers()
            self.wfile.write(PICTURE)
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "https://evil.example/landing")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.answer("<!doctype html><title>ailleurs</title><p>ailleurs</p>", "text/html")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) == 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
