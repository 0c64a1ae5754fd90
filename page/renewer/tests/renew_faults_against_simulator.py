"""velmo-renew against the operator simulator where a run could go wrong for the user:

- a broadcast that alone starts ten minutes early is still booked (the start tolerance);
- a list nested deeper than any list of ours is refused, in French, before logging in;
- a run killed between a booking and the write-back does not book the episode again once the
  user deleted it (the episode journal);
- a run that skipped an unreadable series says so in the list's outcome and in its status.

Usage: /usr/bin/python3 renew_faults_against_simulator.py <velmo-renew> <velmo-simulator>
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from renew_against_simulator import MONDAY_20H, RENEW, Simulator, check, failures, http, paris

DAY = 86400


def delete_recording(sim, recording_id):
    return http(f"{sim.api}/api/v4/user/npvr/records/{recording_id}", headers=sim.auth(),
                method="DELETE")


def main():
    sim = Simulator()
    work = tempfile.mkdtemp(prefix="velmo-renew-faults-")
    try:
        entries = sim.guide("612", MONDAY_20H - 3600)["result"]["entries"]
        series = next(e["live"] for e in entries
                      if paris(e["live"]["start"]).strftime("%H:%M") == "20:10")
        title = series["title"].rsplit(" - S", 1)[0]
        plan = {"kind": "programme", "profile": sim.profile, "channelId": "612",
                "channelName": "TF1", "title": title,
                "after": paris(series["start"]).strftime("%H:%M"),
                "before": paris(series["end"]).strftime("%H:%M"),
                "margeBefore": 5, "margeAfter": 20, "weekdays": [], "tolerance": 15}
        settings = os.path.join(work, "renew.conf")
        with open(settings, "w") as f:
            f.write(f"operator-api = {sim.api}\nguide-proxy = {sim.proxy}\n"
                    f"programme-search = {sim.search}\npause-ms = 0\n")

        def write_list(name, plans, raw=None):
            path = os.path.join(work, name)
            with open(path, "w") as f:
                f.write(raw if raw is not None else
                        json.dumps({"format": "velmo-series", "version": 1, "plans": plans}))
            return path

        def command(path, now, *extra):
            return [RENEW, f"--settings={settings}", "--plans", path, f"--now={now}", "--json",
                    f"--state={path}.state", *extra]

        def renew(path, now, *extra):
            run = subprocess.run(command(path, now, *extra), capture_output=True, text=True,
                                 timeout=90)
            try:
                report = json.loads(run.stdout) if run.stdout.strip() else None
            except json.JSONDecodeError:
                report = None
            return run.returncode, report, run.stderr

        # --- the start tolerance: one evening ten minutes early, the others on time ----------
        now = MONDAY_20H + 3600
        third = next(e["live"] for e in sim.guide("612", MONDAY_20H + 2 * DAY - 3600)["result"]["entries"]
                     if paris(e["live"]["start"]).strftime("%H:%M") == "20:10")
        moved = sim.move(third["id"], -600)
        check(moved.get("success") is True, f"simulator refused the move: {moved}")
        code, report, err = renew(write_list("tolerance.json", [plan]), now)
        check(code == 0, f"tolerance run exit {code}: {err}")
        early = third["start"] - 600
        check(early in sim.incoming(),
              "the broadcast ten minutes early (inside ± 15 min) was not booked")
        fates = {b["start"]: b["fate"] for b in (report or {"plans": [{"broadcasts": []}]})["plans"][0]["broadcasts"]}
        check(fates.get(early) in ("to_book",), f"the early broadcast was judged {fates.get(early)}")
        check(sum(1 for s in sim.incoming() if paris(s).strftime("%H:%M") == "20:10") >= 3,
              "the evenings on time were not booked")

        # --- a nested list: refused before logging in --------------------------------------
        raw = json.dumps({"format": "velmo-series", "version": 1, "plans": [plan]})
        raw = raw[:-3] + ', "notes": ' + "[" * 100000 + "]" * 100000 + "}]}"
        json.loads(raw.replace("[" * 100000 + "]" * 100000, "[]"))  # JSON, only deep
        before = sim.incoming()
        nested = write_list("nested.json", None, raw)
        code, _, err = renew(nested, now, "--operator-api=http://127.0.0.1:9")
        check(code == 2 and "imbriqu" in err, f"nested list: exit {code}, {err[-300:]!r}")
        code, _, err = renew(nested, now)
        check(code == 2 and "imbriqu" in err, f"nested list with the operator: exit {code}, {err[-300:]!r}")
        check(sim.incoming() == before, "a run of a nested list booked something")
        check(open(nested).read() == raw, "the nested list was rewritten")

        # --- killed between a booking and the write-back ------------------------------------
        later = MONDAY_20H + 14 * DAY
        sim.set_now(later)
        fresh = dict(plan, newEpisodesOnly=True, tolerance=0)
        killed_list = write_list("killed.json", [fresh])
        before = set(sim.incoming())
        run = subprocess.Popen(command(killed_list, later, "--pause-ms=3000"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        booked = set()
        deadline = time.monotonic() + 60
        while not booked and time.monotonic() < deadline and run.poll() is None:
            booked = set(sim.incoming()) - before
            time.sleep(0.05)
        run.send_signal(signal.SIGKILL)
        run.wait(timeout=10)
        check(len(booked) == 1, f"the killed run booked {len(booked)} before being killed")
        check("lastRun" not in json.load(open(killed_list)), "the killed run reached its write-back")
        # The user deletes the recording, then the next run starts.
        incoming = sim.incoming()
        for start in booked:
            delete_recording(sim, incoming[start])
        check(not (booked & set(sim.incoming())), "the recording could not be deleted")
        code, report, err = renew(killed_list, later)
        check(code == 0, f"run after the kill: exit {code}: {err}")
        rebooked = booked & set(sim.incoming())
        check(not rebooked, "the episode booked before the kill was booked again")
        if report:
            fates = {b["start"]: b["fate"] for b in report["plans"][0]["broadcasts"]}
            for start in booked:
                check(fates.get(start) == "already_recorded",
                      f"the killed run's episode judged {fates.get(start)}")
        kept = json.load(open(killed_list))["plans"][0].get("seenEpisodes", [])
        check(len(kept) >= len(booked) + 1, f"the list remembers {kept}")
        check(not os.path.exists(killed_list + ".journal"), "the journal outlived its write-back")

        # --- a series skipped is told -------------------------------------------------------
        skipped_list = write_list("skipped.json", [plan, {"kind": "hebdomadaire", "profile": "p"}])
        code, report, err = renew(skipped_list, later)
        outcome = json.load(open(skipped_list)).get("lastRun", {})
        check(outcome.get("ok") is False and outcome.get("skipped") == 1,
              f"the outcome of a run that skipped a series: {outcome}")
        check(any("ignorée" in line for line in outcome.get("failures", [])),
              f"the skipped series is not among the outcome's lines: {outcome.get('failures')}")
        check(code == 1, f"a run that skipped a series exits {code}")
    finally:
        sim.stop()

    if failures:
        print("\n".join(failures))
        return 1
    print("velmo-renew: tolerance, nested list, killed run and skipped series all checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
