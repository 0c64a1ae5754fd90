"""A notification service on the session bus, for tests: org.freedesktop.Notifications as freedesktop.org
documents that D-Bus interface: Notify returns a fresh id,
GetCapabilities names what this server shows, and a click is ActionInvoked(id, action) followed
by NotificationClosed(id, 2 "dismissed by the user").

Each Notify is appended to LOG as one JSON line (app name, icon, summary, body, actions, hints).
With --click the notification is clicked (its "default" action) a moment after it was shown.
Prints "ready" once the name is owned.

Usage: /usr/bin/python3 notification_standin.py LOG [--click] [--markup]
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"

log_path = sys.argv[1]
click = "--click" in sys.argv[2:]
markup = "--markup" in sys.argv[2:]
state = {"next": 1}


def emit(connection, name, args):
    connection.emit_signal(None, PATH, IFACE, name, args)
    return False


def on_call(connection, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        caps = ["actions", "body"] + (["body-markup"] if markup else [])
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "velmo tests", "0", "1.2")))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        invocation.return_value(None)
        emit(connection, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        nid = replaces or state["next"]
        state["next"] += 1
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"app": app, "icon": icon, "summary": summary, "body": body,
                                  "actions": actions, "hints": {k: str(v) for k, v in hints.items()},
                                  "timeout": timeout}, ensure_ascii=False) + "\n")
        invocation.return_value(GLib.Variant("(u)", (nid,)))
        if click and "default" in actions[0::2]:
            GLib.timeout_add(200, emit, connection, "ActionInvoked", GLib.Variant("(us)", (nid, "default")))
            GLib.timeout_add(250, emit, connection, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


def on_lost(connection, name):
    sys.exit("notification stand-in: the name could not be owned")


Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
