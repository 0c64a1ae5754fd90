#!/usr/bin/env python3
"""An HTTPS site beside the operator simulator for the Windows forwarding check: a redirection to
any address (/to?url=…), a 10 MB body sent in pieces (/large), and its checksum (/large.fnv);
with a gate file, a slow body (/slow) whose head and first 64 KiB come at once and whose other
bytes wait until the gate file exists (at most a minute).
Prints its port, then serves until killed.
usage: test_site.py <cert> <key> [gate file]"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

LARGE = bytes((i * 7 + (i >> 10)) & 0xFF for i in range(10 * 1024 * 1024))


def fnv(data):
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


LARGE_FNV = f"{fnv(LARGE):08x}"
SLOW = LARGE[:1024 * 1024]
GATE = sys.argv[3] if len(sys.argv) > 3 else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parsed = urllib.parse.urlparse(self.path)
        if parsed.path == "/to":
            target = urllib.parse.parse_qs(parsed.query).get("url", [""])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parsed.path == "/large":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(LARGE), 65536):
                piece = LARGE[start:start + 65536]
                self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif parsed.path == "/slow" and GATE:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(SLOW)))
            self.end_headers()
            # Its first bytes at once, then a stall: an engine that hands the runtime a stream
            # before the body is whole leaves the runtime's one reader waiting inside Read.
            self.wfile.write(SLOW[:65536])
            self.wfile.flush()
            for _ in range(600):
                if os.path.exists(GATE):
                    break
                time.sleep(0.1)
            self.wfile.write(SLOW[65536:])
        elif parsed.path == "/large.fnv":
            body = LARGE_FNV.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], LARGE_FNV, f"{fnv(SLOW):08x}", flush=True)
server.serve_forever()
