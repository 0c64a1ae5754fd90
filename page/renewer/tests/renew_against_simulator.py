"""velmo-renew against the operator simulator, as a home machine would run it each day.

Starts the simulator with a fixed clock, saves two series (a programme and a time range) in the
page's export format, and checks through the JSON report and, independently, through the
operator's own list of recordings: the first run books the new broadcasts with a reason for
every skipped one; a second run books nothing twice; a week later the run books what the guide
now reaches; a programme the channel moved is re-booked at its new time and its old task
deleted; failures give a non-zero exit; the calendar file reads back with python3-icalendar.

Usage: /usr/bin/python3 renew_against_simulator.py <velmo-renew> <velmo-simulator>
"""

import json
import re
import os
import subprocess
import sys
import tempfile
import urllib.request
from collections import Counter
from datetime import datetime
from zoneinfo import ZoneInfo


RENEW, SIMULATOR = sys.argv[1], sys.argv[2]
PARIS = ZoneInfo("Europe/Paris")
MONDAY_20H = 1767639600  # Monday 5 January 2026, 20:00 in Paris
WEEK = 7 * 86400
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def http(url, body=None, headers=None, method=None):
    request = urllib.request.Request(url, data=body.encode() if body is not None else None,
                                     headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return json.loads(error.read())


class Simulator:
    def __init__(self):
        self.process = subprocess.Popen(
            [SIMULATOR, "--operator-port=0", "--proxy-port=0", "--search-port=0",
             "--portal-port=0", f"--now={MONDAY_20H}", "--control", "--log-requests=false",
             "--sample-records=false"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = [self.process.stdout.readline() for _ in range(5)]
        address = {l.split()[0] + " " + l.split()[1]: l.split()[2] for l in lines[1:]}
        self.api = address["operator API"]
        self.proxy = address["forwarding proxy"].split("/?")[0]
        self.search = address["programme search"].rsplit("/api/", 1)[0]
        self.portal = address["web portal"]
        login = http(self.api + "/api/v5/user/login", '{"type":"ip"}', method="POST")
        self.token = login["result"]["token"]
        self.profile = login["result"]["profiles"][0]["id"]

    def auth(self):
        return {"Authorization": "Bearer " + self.token, "X-OQEE-Profile": self.profile}

    def guide(self, channel, ts):
        return http(f"{self.api}/api/v1/epg/by_channel/{channel}/{ts}", headers=self.auth())

    def incoming(self):
        """Start time -> (recording id, title) of the profile's recordings to come."""
        out = {}
        for group in http(self.api + "/api/v1/user/my_list", headers=self.auth())["result"]:
            if group["key"] != "records_incoming":
                continue
            for item in group["records"]:
                if item["type"] == "record":
                    out[item["record"]["start_time"]] = item["record"]["id"]
        return out

    def incoming_starts(self):
        """Every start time of the recordings to come, once per recording."""
        out = []
        for group in http(self.api + "/api/v1/user/my_list", headers=self.auth())["result"]:
            if group["key"] == "records_incoming":
                out += [i["record"]["start_time"] for i in group["records"] if i["type"] == "record"]
        return sorted(out)

    def set_now(self, seconds):
        http(self.portal + "/_simulator/now", str(seconds), method="POST")

    def move(self, diffusion_id, seconds):
        return http(self.portal + "/_simulator/move", f"{diffusion_id}:{seconds}", method="POST")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def paris(seconds):
    return datetime.fromtimestamp(seconds, PARIS)


def main():
    sim = Simulator()
    work = tempfile.mkdtemp(prefix="velmo-renew-")
    try:
        # The daily series that starts at 20:10 on weekdays on channel 612 tonight.
        entries = sim.guide("612", MONDAY_20H - 3600)["result"]["entries"]
        series = next(e["live"] for e in entries
                      if paris(e["live"]["start"]).strftime("%H:%M") == "20:10")
        title = series["title"].rsplit(" - S", 1)[0]
        after = paris(series["start"]).strftime("%H:%M")
        before = paris(series["end"]).strftime("%H:%M")
        plans = {"format": "velmo-series", "version": 1, "plans": [
            {"kind": "programme", "profile": sim.profile, "channelId": "612",
             "channelName": "TF1", "title": title, "after": after, "before": before,
             "margeBefore": 5, "margeAfter": 20, "weekdays": []},
            {"kind": "horaire", "profile": sim.profile, "channelId": "612", "channelName": "TF1",
             "title": "", "after": "23:30", "before": "01:00", "weekdays": [6]},
            {"kind": "hebdomadaire", "profile": sim.profile, "title": "Illisible"},
        ]}
        plans_file = os.path.join(work, "plans.json")
        with open(plans_file, "w") as f:
            json.dump(plans, f)
        settings = os.path.join(work, "renew.conf")
        with open(settings, "w") as f:
            f.write(f"operator-api = {sim.api}\nguide-proxy = {sim.proxy}\n"
                    f"programme-search = {sim.search}\nstate = {work}/state/renew.json\n"
                    "pause-ms = 0\n")

        def renew(now, *extra, plans_path=plans_file):
            run = subprocess.run([RENEW, f"--settings={settings}", "--plans", plans_path,
                                  f"--now={now}", "--json", *extra],
                                 capture_output=True, text=True, timeout=60)
            try:
                report = json.loads(run.stdout) if run.stdout.strip() else None
            except json.JSONDecodeError:
                report = None
            return run.returncode, report, run.stderr

        # First run: books the broadcasts the search finds, explains every skipped one; the
        # series it could not read makes it a run that did not do everything.
        code, report, err = renew(MONDAY_20H)
        check(code == 1, f"first run exit {code}: {err}")
        check(not report["ok"] and report["failed"] == 0, "first run told ok though it skipped a series")
        check(len(report["skippedPlans"]) == 1 and "n° 3" in report["skippedPlans"][0],
              f"unreadable plan not reported: {report['skippedPlans']}")
        programme, ranges = report["plans"]
        fates = Counter(b["fate"] for b in programme["broadcasts"])
        check(fates["to_book"] >= 8, f"programme fates {fates}")
        for b in programme["broadcasts"] + ranges["broadcasts"]:
            check((b["fate"] == "to_book") == b["booked"], f"{b['start']}: {b['fate']} booked={b['booked']}")
            check(b["reason"] != "", "a broadcast without a reason")
        range_fates = {paris(b["start"]).strftime("%a"): b["fate"] for b in ranges["broadcasts"]}
        check(range_fates.get("Sat") in ("to_book", "beyond_guide")
              and range_fates.get("Mon") == "outside_slot"
              and range_fates.get("Wed") == "outside_slot", f"range fates {range_fates}")
        check(any(b["fate"] == "beyond_guide" for b in ranges["broadcasts"]),
              "the day past the guide's reach is not told")
        booked_first = {b["start"] for b in programme["broadcasts"] if b["booked"]}
        on_recorder = sim.incoming()
        check(booked_first <= set(on_recorder), "a booked broadcast is not on the recorder")
        quota = report["quota"][0]
        check(quota["addedSeconds"] > 0 and not quota["exceeds"], f"quota {quota}")
        # The outcome goes into the list itself, where the page reads it; the series the run
        # could not read stays in the list as it was.
        listed = json.load(open(plans_file))
        check(listed["lastRun"]["at"] == MONDAY_20H and listed["lastRun"]["booked"] == report["booked"]
              and listed["lastRun"]["failed"] == 0 and listed["lastRun"]["ok"] is False
              and listed["lastRun"]["skipped"] == 1,
              f"list outcome {listed.get('lastRun')}")
        check(listed["plans"] == plans["plans"], "the run changed the series of the list")
        # From here on the list holds its readable series only.
        listed["plans"] = plans["plans"][:2]
        with open(plans_file, "w") as f:
            json.dump(listed, f)
        state = json.load(open(f"{work}/state/renew.json"))
        check(state["lastRun"] == MONDAY_20H and state["booked"] == report["booked"], f"state {state}")

        # Second run, same day: nothing is booked twice.
        code, again, err = renew(MONDAY_20H)
        check(code == 0 and again["booked"] == 0, f"second run booked {again and again['booked']}")
        check(all(b["fate"] != "to_book" for p in again["plans"] for b in p["broadcasts"]),
              "second run still finds something to book")
        check(sim.incoming() == on_recorder, "the recorder changed on a run with nothing new")

        # A week later the guide reaches further: the new broadcasts are booked.
        sim.set_now(MONDAY_20H + WEEK)
        code, week, err = renew(MONDAY_20H + WEEK)
        check(code == 0, f"week run exit {code}: {err}")
        new = [b for b in week["plans"][0]["broadcasts"] if b["booked"]]
        check(new and min(b["start"] for b in new) > max(booked_first),
              "a week later, nothing new booked after the first run's last broadcast")
        check(all(b["fate"] in ("past", "already_booked", "to_book", "outside_slot", "beyond_guide")
                  for b in week["plans"][0]["broadcasts"]), "unexpected fate")

        # The channel moves one booked broadcast of the series 45 minutes later.
        now = MONDAY_20H + WEEK
        target = min((b for b in week["plans"][0]["broadcasts"]
                      if b["start"] > now + 86400 and (b["booked"] or b["fate"] == "already_booked")),
                     key=lambda b: b["start"])
        recordings_before = sim.incoming()
        window = target["start"] - target["start"] % 21600
        diffusion = next(e["live"]["id"] for e in sim.guide("612", window)["result"]["entries"]
                         if e["live"]["start"] == target["start"])
        moved = sim.move(diffusion, 2700)
        check(moved.get("success") is True, f"simulator refused the move: {moved}")
        code, follow, err = renew(now)
        check(code == 0, f"moved run exit {code}: {err}")
        lines = follow["plans"][0]["moved"]
        if check(len(lines) == 1, f"moved programmes found: {lines}"):
            line = lines[0]
            check(line["from"] == target["start"] and line["to"] == target["start"] + 2700,
                  f"moved from/to {line}")
            check(line["rebooked"] and line["oldDeleted"], f"moved not followed: {line}")
            after_move = sim.incoming()
            check(target["start"] not in after_move, "the old task is still on the recorder")
            check(target["start"] + 2700 in after_move, "the new time is not booked")
            check(len(after_move) == len(recordings_before), "recordings count changed")

        # The calendar of the recordings to come, read by an independent parser.
        import icalendar  # here: the other suites share this file's helpers without it
        ics = os.path.join(work, "rec.ics")
        code, _, err = renew(now, f"--ics={ics}", "--dry-run")
        check(code == 0, f"calendar run exit {code}: {err}")
        events = icalendar.Calendar.from_ical(open(ics, "rb").read()).walk("VEVENT")
        incoming = sim.incoming()
        check(len(events) == len(incoming), f"{len(events)} events for {len(incoming)} recordings")
        check({str(e["UID"]) for e in events}
              == {f"recording-{i}@velmo" for i in incoming.values()}, "UIDs are not the recording ids")
        check(all(str(e["LOCATION"]) == "TF1" for e in events), "channel missing from LOCATION")

        # Two runs started together (a timer firing while a slow run still books): one books,
        # the other stops at once with its own status, and nothing is booked twice.
        later = now + WEEK
        sim.set_now(later)
        runs = [subprocess.Popen([RENEW, f"--settings={settings}", "--plans", plans_file,
                                  f"--now={later}", "--json", "--pause-ms=150"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(2)]
        outcomes = sorted((r.wait(timeout=60), r.stderr.read(), r.stdout.read()) for r in runs)
        for r in runs:
            r.stdout.close()
            r.stderr.close()
        check([o[0] for o in outcomes] == [0, 3], f"two runs at once: {outcomes}")
        check(json.loads(outcomes[0][2])["booked"] > 0, "the run that held the lock booked nothing")
        check("autre exécution" in outcomes[1][1], f"the second run says why: {outcomes[1][1]!r}")
        starts = sim.incoming_starts()
        check(len(starts) == len(set(starts)), "a broadcast was booked twice by two runs at once")
        left = set(os.listdir(f"{work}/state"))
        check(left == {"renew.json", "renew.json.lock"}, f"state folder holds {left}")

        # --quiet, as cron runs it: nothing printed when all went well.
        quiet = subprocess.run([RENEW, f"--settings={settings}", "--plans", plans_file,
                                f"--now={later}", "--quiet"], capture_output=True, text=True,
                               timeout=60)
        check(quiet.returncode == 0 and quiet.stdout == "", f"--quiet printed {quiet.stdout!r}")

        # A file with no readable series is unusable, not a quiet success.
        unreadable = os.path.join(work, "unreadable.json")
        with open(unreadable, "w") as f:
            json.dump(dict(plans, plans=[plans["plans"][2]]), f)
        code, _, err = renew(later, plans_path=unreadable)
        check(code == 2 and "aucune série lisible" in err, f"nothing readable: exit {code} {err!r}")

        # Failures are told and end with a non-zero status.
        lost = dict(plans, plans=[dict(plans["plans"][0], profile="no-such-profile")])
        lost_file = os.path.join(work, "lost.json")
        with open(lost_file, "w") as f:
            json.dump(lost, f)
        code, report, _ = renew(now, plans_path=lost_file)
        check(code == 1 and "profil" in report["plans"][0].get("error", ""),
              f"unknown profile: exit {code}")
        with open(lost_file, "w") as f:
            f.write('{"format":"velmo-series","version":9,"plans":[]}')
        code, _, err = renew(now, plans_path=lost_file)
        check(code == 2 and "plus récente" in err, f"newer format: exit {code} {err!r}")
        code, report, _ = renew(now, "--operator-api=http://127.0.0.1:9")
        check(code == 1 and "Connexion" in report.get("error", ""), f"unreachable operator: exit {code}")

        # New episodes only: what a run books is remembered in the list, so a later run still
        # knows it once the recording is gone.
        fresh = later + WEEK
        sim.set_now(fresh)
        only_new = os.path.join(work, "new-only.json")
        with open(only_new, "w") as f:
            json.dump(dict(plans, plans=[dict(plans["plans"][0], newEpisodesOnly=True)]), f)
        code, report, err = renew(fresh, plans_path=only_new)
        booked_titles = [b["title"] for b in report["plans"][0]["broadcasts"] if b["booked"]]
        check(code == 0 and booked_titles, f"new-only run exit {code}, booked {booked_titles}: {err}")
        expected = []
        for t in booked_titles:
            base, episode = t.rsplit(" - ", 1)
            expected.append(base + "|" + re.sub(r"\d+", lambda m: str(int(m.group())), episode))
        remembered = json.load(open(only_new))["plans"][0].get("seenEpisodes")
        check(remembered == expected, f"remembered {remembered}, booked {expected}")
        code, report, err = renew(fresh, "--dry-run", plans_path=only_new)
        check(json.load(open(only_new))["plans"][0].get("seenEpisodes") == expected
              and json.load(open(only_new))["lastRun"]["at"] == fresh, "a dry run wrote the list")
    finally:
        sim.stop()

    if failures:
        print("\n".join(failures))
        return 1
    print("velmo-renew: renewal, a week later, a moved programme and the calendar all checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
