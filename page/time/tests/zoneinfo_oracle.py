"""Compares velmo-time's reading of Paris wall-clock text (--wall) with Python's zoneinfo.

zoneinfo reads the tz database through its own code; with fold=0 it resolves a reading inside
the spring gap with the offset before the gap (moving it forward by the gap's length) and a
repeated autumn reading to its first, summer-time occurrence: the rule velmo follows.

Usage: /usr/bin/python3 zoneinfo_oracle.py <velmo-time> [seed]
"""

import json
import os
import random
import subprocess
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

PARIS = ZoneInfo("Europe/Paris")


def expected_instant(y, mo, d, h=0, mi=0, s=0):
    """Milliseconds of the Paris reading, or None when the date does not exist."""
    try:
        wall = datetime(y, mo, d, h, mi, s, tzinfo=PARIS, fold=0)
    except ValueError:
        return None
    return int(wall.timestamp()) * 1000


def change_days():
    """Days from 1990 to 2037 on which the Paris offset changes."""
    days = []
    day = date(1990, 1, 1)
    while day.year <= 2037:
        before = datetime(day.year, day.month, day.day, tzinfo=PARIS).utcoffset()
        nxt = day + timedelta(days=1)
        after = datetime(nxt.year, nxt.month, nxt.day, tzinfo=PARIS).utcoffset()
        if before != after:
            days.append(day)
        day = nxt
    return days


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[1]
    seed = int(sys.argv[2] if len(sys.argv) > 2 else os.environ.get("VELMO_ORACLE_SEED", 20260105))
    rng = random.Random(seed)

    cases = []  # (text, expected milliseconds or None for an error)
    days = change_days()
    for day in days:
        # Every ten minutes through the night of the change, in both text forms.
        for minutes in range(0, 5 * 60, 10):
            h, mi = divmod(minutes, 60)
            sep = " " if minutes % 20 == 0 else "T"
            text = f"{day.isoformat()}{sep}{h:02d}:{mi:02d}"
            cases.append((text, expected_instant(day.year, day.month, day.day, h, mi)))
    for _ in range(2500):
        y, mo, d = rng.randint(1990, 2037), rng.randint(1, 12), rng.randint(1, 31)
        h, mi, s = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
        form = rng.randrange(5)
        if form == 0:
            text, want = f"{y:04d}-{mo:02d}-{d:02d}", expected_instant(y, mo, d)
        elif form == 1:
            text, want = f"{y:04d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}", expected_instant(y, mo, d, h, mi)
        elif form == 2:
            text = f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}"
            want = expected_instant(y, mo, d, h, mi, s)
        elif form == 3:
            # A written offset is ignored: the reading is still Paris time.
            off = rng.choice(["+01:00", "+02:00", "-05:00", "+0530", "+00:00"])
            text = f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}{off}"
            want = expected_instant(y, mo, d, h, mi)
        else:
            text, want = f"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}Z", None
        cases.append((text, want))

    mismatches = 0
    errors_expected = sum(1 for _, want in cases if want is None)
    for i in range(0, len(cases), 400):
        batch = cases[i:i + 400]
        args = [tool]
        for text, _ in batch:
            args += ["--wall", text]
        out = subprocess.run(args, capture_output=True, text=True, check=False).stdout.splitlines()
        if len(out) != len(batch):
            print(f"velmo-time printed {len(out)} lines for {len(batch)} texts", file=sys.stderr)
            return 1
        for (text, want), line in zip(batch, out):
            got = json.loads(line)
            ok = ("error" in got and isinstance(got["error"], str)) if want is None else got.get("instant") == want
            if not ok:
                mismatches += 1
                if mismatches <= 20:
                    shown = want if want is None else datetime.fromtimestamp(want / 1000, timezone.utc).isoformat()
                    print(f"{text!r}: velmo {line}, zoneinfo {shown}", file=sys.stderr)

    print(f"zoneinfo oracle: {len(cases)} wall-clock texts ({len(days)} change days 1990-2037, "
          f"{errors_expected} to refuse, seed {seed}), {mismatches} mismatches")
    return 0 if mismatches == 0 and len(days) >= 90 else 1


if __name__ == "__main__":
    sys.exit(main())
