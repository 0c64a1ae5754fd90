#!/usr/bin/env python3
"""A peer for the page's forwarded bodies, over HTTPS on loopback: `body_site.py <cert> <key>`
prints its port, or `body_site.py --sha256 N` prints the hash of the N bytes /bytes/N serves.
  /bytes/N   N bytes, the same ones every time (a pseudo-random sequence seeded with N)
  /cut       announces 2 MiB, sends 300 000 bytes, then drops the connection
  /endless   one 64 KiB block every 50 ms for ever, while the reader reads
  /endless-state  "open" while /endless is being sent, "closed" once its reader went away
  /endless/NAME, /endless-state/NAME  the same, one state per name"""
import hashlib
import http.server
import random
import ssl
import sys
import threading
import time

state = {}
lock = threading.Lock()


def payload(size):
    return random.Random(size).randbytes(size)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def head(self, length=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        self.end_headers()

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            data = payload(int(self.path[len("/bytes/"):]))
            self.head(len(data))
            self.wfile.write(data)
        elif self.path == "/cut":
            self.head(2 * 1024 * 1024)
            self.wfile.write(payload(300000))
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif self.path == "/endless" or self.path.startswith("/endless/"):
            name = self.path[len("/endless"):]
            self.head()
            with lock:
                state[name] = "open"
            block = payload(65536)
            try:
                while True:
                    self.wfile.write(block)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                with lock:
                    state[name] = "closed"
                self.close_connection = True
        elif self.path == "/endless-state" or self.path.startswith("/endless-state/"):
            with lock:
                text = state.get(self.path[len("/endless-state"):], "never").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


if sys.argv[1] == "--sha256":
    print(hashlib.sha256(payload(int(sys.argv[2]))).hexdigest())
    sys.exit(0)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
