"""Reads velmo's iCalendar files back with an independent parser (Debian's python3-icalendar)
and checks what a calendar program would show: the right instants on both sides of the Paris
clock changes, the zone block agreeing with the tz database, titles and channels unchanged,
stable UIDs, and the lexical rules (CRLF, 75-octet lines, whole UTF-8 characters).

Usage: /usr/bin/python3 icalendar_reader_test.py <velmo-calendar-write>
"""

import json
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import icalendar

PARIS = ZoneInfo("Europe/Paris")
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def paris(y, mo, d, h, mi, fold=0):
    return int(datetime(y, mo, d, h, mi, tzinfo=PARIS, fold=fold).timestamp())


# Recordings placed where a writer usually goes wrong.
RECORDINGS = [
    {"id": "70001", "title": "Le Journal de 13h", "channel": "TF1",
     "start": paris(2026, 1, 5, 13, 0), "end": paris(2026, 1, 5, 13, 40)},
    {"id": "70002", "title": "Nuit de printemps", "channel": "France 2",
     # crosses the spring change: 01:30 winter time to 04:00 summer time
     "start": paris(2026, 3, 29, 1, 30), "end": paris(2026, 3, 29, 4, 0)},
    {"id": "70003", "title": "Le Grand Quiz", "channel": "M6",
     "start": paris(2026, 7, 5, 21, 10), "end": paris(2026, 7, 5, 23, 0)},
    {"id": "70004", "title": "Première 02:30 d'automne", "channel": "Arte",
     "start": paris(2026, 10, 25, 2, 30, fold=0), "end": paris(2026, 10, 25, 2, 50, fold=0)},
    {"id": "70005", "title": "Seconde 02:30 d'automne", "channel": "Arte",
     "start": paris(2026, 10, 25, 2, 30, fold=1), "end": paris(2026, 10, 25, 3, 30)},
    {"id": "70006", "title": "Réveillon, chansons; et \\ surprises\nen direct",
     "channel": "Comédie+", "description": "Une description " + "très longue " * 20,
     "start": paris(2026, 12, 31, 23, 30), "end": paris(2027, 1, 1, 1, 15)},
    {"id": "id avec/espace", "title": "É" * 90, "channel": "beIN SPORTS 1",
     "start": paris(2027, 3, 28, 20, 0), "end": paris(2027, 3, 28, 21, 0)},
]


def write(recordings):
    run = subprocess.run([sys.argv[1], "1767600000"], input=json.dumps(recordings).encode(),
                         capture_output=True, check=True, timeout=30)
    return run.stdout


def main():
    raw = write(RECORDINGS)

    # Lexical rules, on the bytes themselves.
    check(raw.endswith(b"\r\n"), "file must end with CRLF")
    check(b"\n" not in raw.replace(b"\r\n", b""), "bare LF found")
    for number, line in enumerate(raw.split(b"\r\n")[:-1]):
        check(len(line) <= 75, f"line {number} has {len(line)} octets")
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            failures.append(f"line {number} splits a UTF-8 character")

    calendar = icalendar.Calendar.from_ical(raw)
    events = calendar.walk("VEVENT")
    check(len(events) == len(RECORDINGS), f"{len(events)} events for {len(RECORDINGS)} recordings")
    zones = calendar.walk("VTIMEZONE")
    check(len(zones) == 1 and str(zones[0]["TZID"]) == "Europe/Paris", "one Europe/Paris block")
    # The block itself, read as a zone, must agree with the tz database at every event.
    own_zone = zones[0].to_tz()

    uids = set()
    for recording, event in zip(RECORDINGS, events):
        name = recording["id"]
        uid = str(event["UID"])
        check(uid not in uids, f"{name}: UID {uid} repeated")
        uids.add(uid)
        check(str(event["SUMMARY"]) == recording["title"], f"{name}: summary {event['SUMMARY']!r}")
        check(str(event["LOCATION"]) == recording["channel"], f"{name}: location")
        if "description" in recording:
            check(str(event["DESCRIPTION"]) == recording["description"], f"{name}: description")
        for key, field in (("start", "DTSTART"), ("end", "DTEND")):
            value = event[field].dt
            check(value.tzinfo is not None, f"{name}: {field} has no zone")
            got = int(value.timestamp())
            check(got == recording[key], f"{name}: {field} {value} is {got}, expected {recording[key]}")
            tzid = event[field].params.get("TZID")
            if tzid:
                wall = value.replace(tzinfo=None)
                offset = own_zone.utcoffset(wall, is_dst=True)
                instant = int((wall - offset).replace(tzinfo=timezone.utc).timestamp())
                check(instant == recording[key],
                      f"{name}: {field} read through the file's own zone block gives {instant}")

    # A second export of the same recordings keeps every UID.
    again = icalendar.Calendar.from_ical(write(list(reversed(RECORDINGS))))
    check({str(e["UID"]) for e in again.walk("VEVENT")} == uids, "UIDs change between exports")

    # No METHOD: PUBLISH would call for an ORGANIZER, which a recorder's calendar has none of.
    check("METHOD" not in calendar, f"METHOD {calendar.get('METHOD')} without an organiser")

    # An event ends after it starts, even for a recording whose end is not after its start; a
    # withdrawn recording is a cancelled later version of its own event.
    start = paris(2026, 2, 2, 20, 0)
    edge = icalendar.Calendar.from_ical(write([
        {"id": "1", "title": "a", "channel": "c", "start": start, "end": start},
        {"id": "2", "title": "b", "channel": "c", "start": start, "end": start - 600},
        {"id": "3", "title": "c", "channel": "c", "start": start, "end": start + 60,
         "cancelled": True}])).walk("VEVENT")
    for event in edge:
        check(event["DTEND"].dt > event["DTSTART"].dt,
              f"{event['UID']}: DTEND {event['DTEND'].dt} not after DTSTART")
    check([str(e.get("STATUS", "")) for e in edge] == ["", "", "CANCELLED"],
          "the withdrawn recording is not cancelled")
    check(int(edge[2]["SEQUENCE"]) > 0, "a cancellation must be a later version of the event")
    check(str(edge[2]["UID"]) == "recording-3@velmo", "a cancellation keeps the event's UID")

    # A hostile title cannot open a second event.
    hostile = icalendar.Calendar.from_ical(write([{
        "id": "1", "title": "x\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:pirate", "channel": "c",
        "start": paris(2026, 1, 5, 20, 0), "end": paris(2026, 1, 5, 21, 0)}]))
    check(len(hostile.walk("VEVENT")) == 1, "a title injected an event")

    if failures:
        print("\n".join(failures))
        return 1
    print(f"icalendar reader: {len(events)} events read back with the right instants")
    return 0


if __name__ == "__main__":
    sys.exit(main())
