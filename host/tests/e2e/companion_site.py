#!/usr/bin/env python3
"""A stand-in for the companion site over HTTPS: the update feed with a chosen `current`, and a
count of how often the feed was served (so a test knows the page's update check has run)."""
import http.server
import json
import ssl
import sys
import threading

cert, key, current = sys.argv[1], sys.argv[2], int(sys.argv[3])
served = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        global served
        if self.path == "/windows/version.json":
            with lock:
                served += 1
            self.answer(200, json.dumps({"current": current, "notes": "ignored"}))
        elif self.path == "/_served":
            with lock:
                self.answer(200, json.dumps({"served": served}))
        elif self.path == "/no-content":
            self.send_response(204)
            self.end_headers()
        else:
            self.answer(404, json.dumps({"success": False}))

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
