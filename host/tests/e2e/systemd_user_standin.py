"""The user's service manager on the session bus, for the window tests where no systemd --user
can run (a container without a systemd of its own: systemd --user ends at once there).

It answers the calls velmo makes as systemd's D-Bus documentation describes them
(org.freedesktop.systemd1(5), https://www.freedesktop.org/software/systemd/man/org.freedesktop.systemd1.html),
and keeps its state where systemd keeps it, on disk:
- Manager.EnableUnitFiles(as files, b runtime, b force) -> (b carries_install_info, a(sss) changes):
  the [Install] WantedBy= symlink in the user's unit folder; DisableUnitFiles(as, b) -> a(sss)
  removes it; GetUnitFileState(s) -> s ("enabled" while the symlink is there, else "disabled");
- Manager.Reload(): the unit and its drop-ins (UNIT.d/*.conf, in name order, "OnCalendar=" empty
  resets the list) are read again; nothing read before the reload changes the running timer;
- Manager.LoadUnit(s) -> o, GetUnit(s) -> o, StartUnit(s name, s mode) -> o job,
  StopUnit(s, s) -> o job;
- the unit object's properties: Unit.ActiveState, Unit.Id, Timer.TimersCalendar a(sst),
  Timer.NextElapseUSecRealtime t (the next calendar time while active, else 0) and
  Timer.LastTriggerUSec t (0: never ran), times in microseconds since 1970.

Each call is appended to LOG as a JSON line with what was on disk and in the manager right after.
--refuse: EnableUnitFiles and StartUnit fail with org.freedesktop.DBus.Error.AccessDenied, as a
manager locked down by its administrator answers.

Usage: /usr/bin/python3 systemd_user_standin.py --config DIR --units DIR --log FILE [--refuse]
Prints "ready" once org.freedesktop.systemd1 is owned.
"""

import argparse
import glob
import json
import os
import re
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--config", required=True, help="the user's unit folder (~/.config/systemd/user)")
parser.add_argument("--units", required=True, help="where the packaged units are")
parser.add_argument("--log", required=True)
parser.add_argument("--refuse", action="store_true")
options = parser.parse_args()

MANAGER_PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"
TIMER = "org.freedesktop.systemd1.Timer"
NAME = "velmo-renew.timer"

XML = f"""
<node>
  <interface name="{MANAGER}">
    <method name="GetUnit"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="LoadUnit"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="StartUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="StopUnit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Reload"/>
    <method name="GetUnitFileState"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="EnableUnitFiles">
      <arg type="as" direction="in"/><arg type="b" direction="in"/><arg type="b" direction="in"/>
      <arg type="b" direction="out"/><arg type="a(sss)" direction="out"/>
    </method>
    <method name="DisableUnitFiles">
      <arg type="as" direction="in"/><arg type="b" direction="in"/>
      <arg type="a(sss)" direction="out"/>
    </method>
  </interface>
</node>
"""
UNIT_XML = f"""
<node>
  <interface name="{UNIT}">
    <property name="Id" type="s" access="read"/>
    <property name="ActiveState" type="s" access="read"/>
  </interface>
  <interface name="{TIMER}">
    <property name="TimersCalendar" type="a(sst)" access="read"/>
    <property name="NextElapseUSecRealtime" type="t" access="read"/>
    <property name="LastTriggerUSec" type="t" access="read"/>
  </interface>
</node>
"""


def bus_path(name):
    # The manager's escaping of unit names in object paths: every byte outside [A-Za-z0-9] as _XX.
    return MANAGER_PATH + "/unit/" + "".join(c if c.isalnum() else "_%02x" % ord(c) for c in name)


UNIT_PATH = bus_path(NAME)
state = {"active": False, "calendar": [], "jobs": 0, "loaded": False}


def unit_file():
    for folder in (options.config, options.units):
        path = os.path.join(folder, NAME)
        if os.path.isfile(path):
            return path
    return None


def settings_of(text, section):
    current, out = None, []
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = line
            continue
        if current == section and "=" in line:
            key, value = line.split("=", 1)
            out.append((key.strip(), value.strip()))
    return out


def normalized(calendar):
    m = re.fullmatch(r"\*-\*-\* (\d{2}):(\d{2})(?::(\d{2}))?", calendar)
    return f"*-*-* {m[1]}:{m[2]}:{m[3] or '00'}" if m else calendar


def reload():
    path = unit_file()
    calendar = []
    if path:
        texts = [open(path).read()]
        for folder in (options.units, options.config):
            for dropin in sorted(glob.glob(os.path.join(folder, NAME + ".d", "*.conf"))):
                texts.append(open(dropin).read())
        for text in texts:
            for key, value in settings_of(text, "[Timer]"):
                if key == "OnCalendar":
                    calendar = [] if value == "" else calendar + [normalized(value)]
    state["calendar"] = calendar


def next_elapse():
    if not state["active"]:
        return 0
    best = 0
    now = time.time()
    for calendar in state["calendar"]:
        m = re.fullmatch(r"\*-\*-\* (\d{2}):(\d{2}):(\d{2})", calendar)
        if not m:
            continue
        day = time.localtime(now)
        for offset in (0, 1):
            at = time.mktime((day.tm_year, day.tm_mon, day.tm_mday + offset, int(m[1]), int(m[2]),
                              int(m[3]), 0, 0, -1))
            if at > now:
                best = at if not best else min(best, at)
                break
    return int(best * 1_000_000)


def wants_links():
    path = unit_file()
    if not path:
        return []
    return [os.path.join(options.config, target + ".wants", NAME)
            for key, value in settings_of(open(path).read(), "[Install]") if key == "WantedBy"
            for target in value.split()]


def enabled():
    return any(os.path.islink(link) for link in wants_links())


def snapshot():
    dropins = {os.path.basename(p): open(p).read()
               for p in glob.glob(os.path.join(options.config, NAME + ".d", "*"))}
    return {"enabled": enabled(), "active": state["active"], "calendar": state["calendar"],
            "next": next_elapse(), "dropins": dropins}


def log(method, args, outcome):
    with open(options.log, "a") as f:
        f.write(json.dumps({"method": method, "args": args, "outcome": outcome,
                            "after": snapshot()}) + "\n")


def job():
    state["jobs"] += 1
    return f"{MANAGER_PATH}/job/{state['jobs']}"


def on_manager(connection, sender, path, iface, method, params, invocation):
    args = params.unpack()

    def fail(name, text):
        log(method, args, name)
        invocation.return_dbus_error(name, text)

    def answer(value):
        invocation.return_value(value)
        log(method, args, "ok")

    if method in ("GetUnit", "LoadUnit", "StartUnit", "StopUnit") and args[0] != NAME:
        return fail("org.freedesktop.systemd1.NoSuchUnit", f"Unit {args[0]} not found.")
    if method in ("GetUnit", "LoadUnit"):
        if not unit_file():
            return fail("org.freedesktop.systemd1.NoSuchUnit", f"Unit {NAME} not found.")
        if method == "GetUnit" and not state["loaded"]:
            return fail("org.freedesktop.systemd1.NoSuchUnit", f"Unit {NAME} not loaded.")
        state["loaded"] = True
        return answer(GLib.Variant("(o)", (UNIT_PATH,)))
    if method in ("StartUnit", "StopUnit"):
        if args[1] not in ("replace", "fail", "isolate", "ignore-dependencies", "ignore-requirements"):
            return fail("org.freedesktop.DBus.Error.InvalidArgs", f"Job mode {args[1]} invalid.")
        if method == "StartUnit" and options.refuse:
            return fail("org.freedesktop.DBus.Error.AccessDenied", "Access denied")
        if method == "StartUnit" and not unit_file():
            return fail("org.freedesktop.systemd1.NoSuchUnit", f"Unit {NAME} not found.")
        state["active"] = method == "StartUnit"
        return answer(GLib.Variant("(o)", (job(),)))
    if method == "Reload":
        reload()
        return answer(None)
    if method == "GetUnitFileState":
        if args[0] != NAME or not unit_file():
            return fail("org.freedesktop.DBus.Error.FileNotFound", f"No such file or directory")
        return answer(GLib.Variant("(s)", ("enabled" if enabled() else "disabled",)))
    if method == "EnableUnitFiles":
        if options.refuse:
            return fail("org.freedesktop.DBus.Error.AccessDenied", "Access denied")
        if list(args[0]) != [NAME] or not unit_file():
            return fail("org.freedesktop.DBus.Error.FileNotFound", "Unit file does not exist.")
        changes = []
        for link in wants_links():
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.islink(link):
                os.symlink(unit_file(), link)
                changes.append(("symlink", link, unit_file()))
        return answer(GLib.Variant("(ba(sss))", (True, changes)))
    if method == "DisableUnitFiles":
        changes = []
        for link in wants_links():
            if os.path.islink(link):
                os.unlink(link)
                changes.append(("unlink", link, ""))
        return answer(GLib.Variant("(a(sss))", (changes,)))
    fail("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_unit_property(connection, sender, path, iface, name):
    values = {
        "Id": GLib.Variant("s", NAME),
        "ActiveState": GLib.Variant("s", "active" if state["active"] else "inactive"),
        "TimersCalendar": GLib.Variant("a(sst)", [("OnCalendar", calendar, next_elapse()) for calendar in state["calendar"]]),
        "NextElapseUSecRealtime": GLib.Variant("t", next_elapse()),
        "LastTriggerUSec": GLib.Variant("t", 0),
    }
    return values[name]


def on_bus(connection, name):
    manager = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(MANAGER_PATH, manager, on_manager, None, None)
    for info in Gio.DBusNodeInfo.new_for_xml(UNIT_XML).interfaces:
        connection.register_object(UNIT_PATH, info, None, on_unit_property, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    raise SystemExit("systemd stand-in: org.freedesktop.systemd1 could not be owned")


reload()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.systemd1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.MainLoop().run()
