#!/usr/bin/python3
"""velmo-service out of file descriptors: it waits instead of spinning, and answers again once
descriptors are free.

    descriptors_test.py BUILD/bin/velmo-service

The program runs with a limit of 64 descriptors; the test holds 150 idle connections, so the
accept loop meets EMFILE with connections still waiting. Its CPU time over a two-second hold
(from /proc, not the wall clock) stays far below what a loop retrying accept() at once burns;
once the connections close, a new request is answered. Exits non-zero on a failed check.
"""
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

binary = sys.argv[1]
LIMIT = 64
HELD = 150


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


with tempfile.TemporaryDirectory() as root:
    os.makedirs(os.path.join(root, "site"))
    with open(os.path.join(root, "site", "index.html"), "w") as f:
        f.write("<!doctype html><title>velmo</title>")
    settings = os.path.join(root, "velmo-service.conf")
    with open(settings, "w") as f:
        f.write(f"""VELMO_DB_BACKEND=sqlite
VELMO_SQLITE_FILE={root}/velmo.sqlite
VELMO_LISTEN_PORT=0
VELMO_HEADER_SECONDS=60
VELMO_HTTP_THREADS=2
VELMO_MAIL_SENDERS=1
VELMO_SITE_DIR={root}/site
VELMO_SITE_URL=https://velmo.test/
MAIL_TRANSPORT=outbox
MAIL_OUTBOX_DIR={root}/outbox
MAIL_SENDER_ADDRESS=contact@velmo.test
DKIM_DOMAIN=velmo.test
DKIM_SELECTOR=s1
DKIM_KEY_FILE={root}/dkim.pem
""")
    env = {"PATH": os.environ["PATH"], "VELMO_SERVICE_SETTINGS": settings}
    server = subprocess.Popen([binary, "serve"], env=env, stderr=subprocess.PIPE, text=True,
                              preexec_fn=low_limit)
    held = []
    try:
        line = server.stderr.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        check(match, "serve prints its address: " + line)
        port = int(match.group(1))
        for _ in range(HELD):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        time.sleep(0.5)  # the service accepts what it can and meets the limit
        open_now = len(os.listdir(f"/proc/{server.pid}/fd"))
        check(open_now >= LIMIT - 2, f"the service ran out of descriptors ({open_now} open)")
        before = cpu_seconds(server.pid)
        time.sleep(2)
        spent = cpu_seconds(server.pid) - before
        print(f"descriptors_test: {spent:.2f} s of CPU over a 2 s hold at the limit")
        check(spent < 0.5, f"no spinning at the descriptor limit: {spent:.2f} s of CPU in 2 s")

        for connection in held:
            connection.close()
        held.clear()
        answer = None
        for _ in range(100):
            try:
                request = urllib.request.Request(
                    f"http://127.0.0.1:{port}/api/velmo", method="POST",
                    data=json.dumps({"action": "get_reminders"}).encode())
                with urllib.request.urlopen(request, timeout=10) as reply:
                    answer = json.loads(reply.read())
                break
            except OSError:
                time.sleep(0.1)
        check(answer is not None and answer["error"]["code"] == "missing_parameters",
              f"answers again once descriptors are free: {answer}")
    finally:
        for connection in held:
            connection.close()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            check(False, "serve stops on SIGTERM")
print("descriptors_test: all checks passed")
