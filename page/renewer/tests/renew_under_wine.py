"""velmo-renew.exe under Wine, for a Windows user whose name is not ASCII (« Zoé »).

The simulator runs over HTTPS with a test CA; the series list, the settings and the CA live in
the user's own data folder (C:\\users\\Zoé\\AppData\\Local\\fr.ruvalo.velmo), which the renewer
finds by itself. Checks: a run books the due broadcasts (seen on the operator's recorder, not only
in the report); a second run started while the first holds the run lock exits 3, never logs in
and books nothing; while the window holds the list's lock the run waits and leaves the list
alone, then writes it back once the lock is let go (outcome and the episodes learned), and gives
up on a list the window never lets go of; the state
file lands beside it; a broken list is refused and left as it was; and no name in the folder is
mis-encoded. The settings and the CA sit in a folder whose name has spaces and « ». The report on
standard output is UTF-8.

Usage: python3 renew_under_wine.py <wine> <velmo-renew.exe> <velmo-simulator> <profile folder>
  <work folder> <velmo-hold-lock.exe>   (WINEPREFIX and the Wine settings come from the
  environment)
"""

import json
import os
import ssl
import subprocess
import sys
import time
import urllib.request
from datetime import datetime
from zoneinfo import ZoneInfo

WINE, RENEW, SIMULATOR, PROFILE, WORK, HOLD_LOCK = sys.argv[1:7]
PARIS = ZoneInfo("Europe/Paris")
MONDAY_20H = 1767639600  # Monday 5 January 2026, 20:00 in Paris
APP_ID = "fr.ruvalo.velmo"
SETTINGS_FOLDER = "réglages « de Zoé »"
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)
    return condition


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


class Simulator:
    def __init__(self, tls):
        self.log = open(os.path.join(WORK, "simulator.err"), "w")
        self.process = subprocess.Popen(
            [SIMULATOR, "--operator-port=0", "--proxy-port=0", "--search-port=0",
             "--portal-port=0", f"--now={MONDAY_20H}", "--control", "--log-requests=true",
             "--sample-records=false", "--tls", f"--tls-cert={tls}/server.crt",
             f"--tls-key={tls}/server.key", f"--tls-ca={tls}/ca.crt", "--public-host=localhost"],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        lines = [self.process.stdout.readline() for _ in range(5)]
        address = {l.split()[0] + " " + l.split()[1]: l.split()[2] for l in lines[1:]}
        self.api = address["operator API"]
        self.proxy = address["forwarding proxy"].split("/?")[0]
        self.search = address["programme search"].rsplit("/api/", 1)[0]
        self.context = ssl.create_default_context(cafile=f"{tls}/ca.crt")
        login = self.http(self.api + "/api/v5/user/login", '{"type":"ip"}', method="POST")
        self.token = login["result"]["token"]
        self.profile = login["result"]["profiles"][0]["id"]

    def http(self, url, body=None, headers=None, method=None):
        request = urllib.request.Request(url, data=body.encode() if body is not None else None,
                                         headers=headers or {}, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10, context=self.context) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return json.loads(error.read())

    def auth(self):
        return {"Authorization": "Bearer " + self.token, "X-OQEE-Profile": self.profile}

    def incoming_starts(self):
        out = []
        for group in self.http(self.api + "/api/v1/user/my_list", headers=self.auth())["result"]:
            if group["key"] == "records_incoming":
                out += [i["record"]["start_time"] for i in group["records"] if i["type"] == "record"]
        return sorted(out)

    def logins(self):
        self.log.flush()
        with open(os.path.join(WORK, "simulator.err")) as f:
            return sum(1 for line in f if "POST /api/v5/user/login" in line)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def main():
    data = os.path.join(PROFILE, "AppData", "Local", APP_ID)
    os.makedirs(data, exist_ok=True)
    tls = os.path.join(WORK, "tls")
    sim = Simulator(tls)
    holder = None
    try:
        # The daily series at 20:10 on channel 612, new episodes only, so the run also has
        # episodes to write back.
        entries = sim.http(f"{sim.api}/api/v1/epg/by_channel/612/{MONDAY_20H - 3600}",
                           headers=sim.auth())["result"]["entries"]
        series = next(e["live"] for e in entries
                      if datetime.fromtimestamp(e["live"]["start"], PARIS).strftime("%H:%M") == "20:10")
        title = series["title"].rsplit(" - S", 1)[0]
        plan = {"kind": "programme", "profile": sim.profile, "channelId": "612",
                "channelName": "TF1", "title": title,
                "after": datetime.fromtimestamp(series["start"], PARIS).strftime("%H:%M"),
                "before": datetime.fromtimestamp(series["end"], PARIS).strftime("%H:%M"),
                "margeBefore": 5, "margeAfter": 20, "weekdays": [], "newEpisodesOnly": True,
                "name": "Série de Zoé — soirée"}
        listing = {"format": "velmo-series", "version": 1, "plans": [plan]}
        with open(os.path.join(data, "series.json"), "w", encoding="utf-8") as f:
            json.dump(listing, f, ensure_ascii=False)
        # The CA too sits under the user's folder: libcurl must open a non-ASCII path, and the
        # command line must carry one with spaces.
        mine = os.path.join(data, SETTINGS_FOLDER)
        os.makedirs(mine, exist_ok=True)
        with open(os.path.join(tls, "ca.crt"), "rb") as f, \
                open(os.path.join(mine, "autorité de test.crt"), "wb") as out:
            out.write(f.read())
        windows_data = f"C:\\users\\{os.path.basename(PROFILE)}\\AppData\\Local\\{APP_ID}"
        windows_mine = f"{windows_data}\\{SETTINGS_FOLDER}"
        with open(os.path.join(mine, "réglages.conf"), "w", encoding="utf-8") as f:
            f.write(f"operator-api = {sim.api}\nguide-proxy = {sim.proxy}\n"
                    f"programme-search = {sim.search}\n"
                    f"ca-file = {windows_mine}\\autorité de test.crt\n")
        settings = f"--settings={windows_mine}\\réglages.conf"

        def start(*extra):
            return subprocess.Popen([WINE, RENEW, settings, f"--now={MONDAY_20H}", *extra],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        before = sim.incoming_starts()
        logins = sim.logins()  # this script's own
        # The window holds the list's write lock (as while it saves a change) from before the
        # first run until that run has booked everything: the run must wait at its write-back.
        listed_before = open(os.path.join(data, "series.json"), "rb").read()
        holder = subprocess.Popen([WINE, HOLD_LOCK, f"{windows_data}\\series.json.write.lock"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        check(holder.stdout.readline().strip() == b"held", "the window's stand-in holds the list's lock")
        # The first run spaces its creations, so it still holds the run lock when the second
        # one starts: the second is started once the first has logged in (after its lock).
        first = start("--json", "--pause-ms=1500")
        for _ in range(600):
            if sim.logins() > logins or first.poll() is not None:
                break
            time.sleep(0.1)
        check(first.poll() is None, "the first run is still booking when the second starts")
        second = start("--pause-ms=0")
        second_out, second_err = second.communicate(timeout=120)
        # Booking ends when the journal of booked episodes stops growing; the run then wants
        # the list, which the window still holds.
        journal = os.path.join(data, "series.json.journal")
        grown, quiet = -1, 0
        for _ in range(1200):
            if first.poll() is not None:
                break
            size = os.path.getsize(journal) if os.path.exists(journal) else 0
            quiet = quiet + 1 if size == grown and size > 0 else 0
            grown = size
            if quiet >= 30:
                break
            time.sleep(0.1)
        check(first.poll() is None, "while the window holds the list, the run waits for it")
        check(open(os.path.join(data, "series.json"), "rb").read() == listed_before,
              "and leaves the list as it was")
        holder.stdin.close()
        holder.wait(timeout=30)
        first_out, first_err = first.communicate(timeout=300)
        second_err = second_err.decode("utf-8", "replace").replace("\r", "")
        check(second.returncode == 3, f"the second run exits 3 (got {second.returncode}: {second_err.strip()})")
        check("une autre exécution est en cours" in second_err,
              "the second run says why, in UTF-8: " + second_err.strip()[:200])
        check(second_out == b"", "the second run prints no report")
        check(sim.logins() == logins + 1,
              f"the second run never logged in ({sim.logins() - logins} logins for two runs)")

        err = first_err.decode("utf-8", "replace")
        check(first.returncode == 0, f"the first run succeeds (exit {first.returncode}: {err[:300]})")
        try:
            report = json.loads(first_out.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            report = None
            check(False, f"the report is UTF-8 JSON ({error}): {first_out[:200]!r}")
        after = sim.incoming_starts()
        if report:
            booked = sorted(b["start"] for p in report["plans"] for b in p["broadcasts"] if b["booked"])
            check(report["booked"] >= 3 and len(booked) == report["booked"],
                  f"the run booked the due broadcasts ({report['booked']})")
            check(sorted(set(after) - set(before)) == booked,
                  "exactly the reported broadcasts are on the recorder")
        check(len(after) == len(set(after)), "nothing was booked twice")

        listed = json.load(open(os.path.join(data, "series.json"), encoding="utf-8"))
        last = listed.get("lastRun", {})
        check(last.get("at") == MONDAY_20H and last.get("ok") is True
              and report is not None and last.get("booked") == report["booked"],
              f"the outcome is written back into the list: {last}")
        seen = listed["plans"][0].get("seenEpisodes", [])
        check(report is not None and len(seen) == report["booked"],
              f"the booked episodes are remembered in the list ({len(seen)})")
        check(listed["plans"][0]["name"] == plan["name"], "the series' own text is kept as written")
        state = json.load(open(os.path.join(data, "renew-state.json"), encoding="utf-8"))
        check(state.get("lastRun") == MONDAY_20H and report is not None
              and state.get("booked") == report["booked"],
              f"the state file is in the user's data folder: {state}")

        # The text report: French, UTF-8, nothing left to book.
        third = start("--pause-ms=0")
        third_out, third_err = third.communicate(timeout=120)
        check(third.returncode == 0, f"a run with nothing new succeeds (exit {third.returncode})")
        try:
            text = third_out.decode("utf-8")
            check("é" in text, "the text report is UTF-8 with its accents")
        except UnicodeDecodeError:
            check(False, f"the text report is not UTF-8: {third_out[:200]!r}")
        check(sim.incoming_starts() == after, "a run with nothing new books nothing")

        # A window that never lets go of the list: the run gives up on it rather than hang (a
        # hung run would keep its run lock and stop every later daily run), and says so.
        listed_text = open(os.path.join(data, "series.json"), "rb").read()
        holder = subprocess.Popen([WINE, HOLD_LOCK, f"{windows_data}\\series.json.write.lock"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        check(holder.stdout.readline().strip() == b"held", "the window's stand-in holds the list again")
        stuck = start("--pause-ms=0")
        _, stuck_err = stuck.communicate(timeout=120)
        stuck_said = stuck_err.decode("utf-8", "replace").replace("\r", "").strip()
        check(holder.poll() is None and "prochain passage" in stuck_said,
              f"a list held for good is given up on, with a reason: {stuck_said[:200]}")
        check(open(os.path.join(data, "series.json"), "rb").read() == listed_text,
              "and left as it was")
        holder.stdin.close()
        holder.wait(timeout=30)

        # A broken list: refused with a French reason, left as it was, nothing booked.
        booked_so_far = sim.incoming_starts()
        for what, broken in [("cut short", b'{"format":"velmo-series","version":1,"plans":[{"kind'),
                             ("whose plans are not a list", b'{"format":"velmo-series","version":1,"plans":"x"}'),
                             ("that is not JSON at all", "Série de Zoé\r\n".encode("utf-8"))]:
            with open(os.path.join(data, "series.json"), "wb") as f:
                f.write(broken)
            run = start("--pause-ms=0")
            run_out, run_err = run.communicate(timeout=120)
            said = run_err.decode("utf-8", "replace").strip()
            check(run.returncode == 2 and said.startswith("velmo-renew : ") and "\ufffd" not in said,
                  f"a list {what} is refused with a reason (exit {run.returncode}: {said[:160]})")
            check(open(os.path.join(data, "series.json"), "rb").read() == broken,
                  f"a list {what} is left as it was")
        check(sim.incoming_starts() == booked_so_far, "a broken list books nothing")
        with open(os.path.join(data, "series.json"), "w", encoding="utf-8") as f:
            json.dump(listed, f, ensure_ascii=False)

        names = sorted(os.listdir(data))
        expected = {"series.json", "series.json.write.lock", "renew-state.json",
                    "renew-state.json.lock", SETTINGS_FOLDER}
        check(set(names) == expected, f"the data folder holds the expected names: {names}")
        users = os.path.dirname(PROFILE)
        strays = []
        for root, folders, files in os.walk(users):
            for name in folders + files:
                raw = os.fsencode(name)
                try:
                    decoded = raw.decode("utf-8")
                except UnicodeDecodeError:
                    strays.append(repr(raw))
                    continue
                # A UTF-8 name read as a code page and written again: "Ã©" for "é".
                if "Ã" in decoded or "\ufffd" in decoded or decoded.startswith("Zo?"):
                    strays.append(os.path.join(root, decoded))
        check(not strays, f"no mis-encoded name under the users' folders: {strays[:5]}")
    finally:
        if holder is not None and holder.poll() is None:
            holder.kill()
        sim.stop()
    print(f"renew under wine: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
