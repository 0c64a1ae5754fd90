"""A scheduled run of velmo-renew that fails tells the desktop; one that succeeds stays silent.

Runs inside its own session bus (dbus-run-session) with a notification service stand-in on it
(notification_standin.py), the real velmo-renew and the operator simulator. A run that cannot
log in and a run whose series cannot be booked each send one notification carrying the run's
first failure line; clicking it starts the velmo beside the renewer on « Mes séries »; a run that
went well, a run started by hand (no --notify) and a run with no list yet send nothing.

Usage: dbus-run-session -- /usr/bin/python3 renew_notice_on_session_bus.py <velmo-renew> <velmo-simulator>
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from renew_against_simulator import MONDAY_20H, Simulator  # noqa: E402

RENEW = sys.argv[1]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def notices(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    sim = Simulator()
    work = tempfile.mkdtemp(prefix="velmo-renew-notice-")
    standins = []
    try:
        # The renewer as installed, with a "velmo" beside it that notes how it was started.
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        renew = os.path.join(bindir, "velmo-renew")
        shutil.copy(RENEW, renew)
        opened = os.path.join(work, "velmo.args")
        with open(os.path.join(bindir, "velmo"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
        os.chmod(os.path.join(bindir, "velmo"), 0o755)

        log = os.path.join(work, "notices.jsonl")
        standin = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_standin.py"),
                                    log, "--click"], stdout=subprocess.PIPE, text=True)
        standins.append(standin)
        check(standin.stdout.readline().strip() == "ready", "the notification stand-in did not start")

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_STATE_HOME": os.path.join(work, "state"),
               "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"], "LANG": "C.UTF-8"}

        def plans(profile):
            return {"format": "velmo-series", "version": 1, "plans": [
                {"kind": "horaire", "profile": profile, "channelId": "612", "channelName": "TF1",
                 "title": "", "after": "23:30", "before": "01:00", "weekdays": [6]}]}

        def run(name, list_doc, *extra, api=sim.api):
            path = os.path.join(work, name + ".json")
            args = [renew, f"--operator-api={api}", f"--guide-proxy={sim.proxy}",
                    f"--programme-search={sim.search}", f"--now={MONDAY_20H}", "--pause-ms=0",
                    *extra]
            if list_doc is not None:
                with open(path, "w") as f:
                    json.dump(list_doc, f)
                args += ["--plans", path]
            before = len(notices(log))
            done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
            last_run = None
            if list_doc is not None:
                with open(path) as f:
                    last_run = json.load(f).get("lastRun")
            return done, notices(log)[before:], last_run

        # A series whose profile is gone: logged in, nothing booked for it.
        done, sent, last_run = run("gone", plans("no-such-profile"), "--notify", "--notify-wait-seconds=30")
        check(done.returncode == 1, f"a series not booked ends with 1, not {done.returncode}: {done.stderr}")
        if check(len(sent) == 1, f"one notification for the failed run, got {sent}"):
            first = (last_run or {}).get("failures", [""])[0]
            check(first != "" and sent[0]["body"] == first,
                  f"the notice carries the first failure line {first!r}: {sent[0]['body']!r}")
            check("échoué" in sent[0]["summary"], f"summary {sent[0]['summary']!r}")
            check(sent[0]["actions"][0] == "default", f"actions {sent[0]['actions']}")
            check("fr.ruvalo.velmo" in sent[0]["hints"].get("desktop-entry", ""), f"hints {sent[0]['hints']}")
        # The renewer does not wait for the program it started.
        for _ in range(100):
            if os.path.exists(opened) and os.path.getsize(opened) > 0:
                break
            time.sleep(0.05)
        started = open(opened).read().split("\n") if os.path.exists(opened) else []
        check(started[:1] == ["--mes-series"], f"the click opens velmo on « Mes séries »: {started}")

        # Login refused: nothing answers where the operator should be.
        done, sent, _ = run("login", plans(sim.profile), "--notify", "--notify-wait-seconds=0",
                            api=f"http://127.0.0.1:{closed_port()}")
        check(done.returncode == 1, f"a refused login ends with 1, not {done.returncode}")
        if check(len(sent) == 1, f"one notification for the refused login, got {sent}"):
            check(sent[0]["body"] != "" and sent[0]["body"] in done.stdout + done.stderr,
                  f"the notice says what the report says: {sent[0]['body']!r} / {done.stdout!r}")

        # Silent runs.
        for name, doc, extra in [
            ("success", {"format": "velmo-series", "version": 1, "plans": []}, ["--notify"]),
            ("by-hand", plans("no-such-profile"), []),
        ]:
            done, sent, _ = run(name, doc, *extra)
            check(sent == [], f"{name}: no notification expected, got {sent}")
            check(done.returncode == (0 if name == "success" else 1), f"{name}: exit {done.returncode}")
        # The application's own list before any series was saved: nothing to do, nothing to say.
        done, sent, _ = run("no-list", None, "--notify")
        check(done.returncode == 0 and sent == [], f"no list yet: exit {done.returncode}, {sent}, {done.stderr}")
    finally:
        for p in standins:
            p.terminate()
        sim.process.terminate()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print(f"renew notice: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
