#!/usr/bin/env python3
"""velmo-testing.exe's engine against the stand-in WebView2 runtime, under Wine: writes the
scenario (the requests and events the page and its user would cause), runs the executable beside
the stand-in's WebView2Loader.dll, opens the test site's gate once the requests that must not wait
for the slow body are done, then checks the stand-in's JSON-lines log. One line per check, "ok" or
"FAIL"; the exit status is the number of failures.
usage: standin_suite.py <standin dir> <page dist> <work dir> <site> <large fnv> <slow fnv> <gate>
(VELMO_HOST_ALLOWED_SITES and WINEPREFIX come from the environment)"""
import json
import os
import subprocess
import sys
import time
import urllib.parse

standin, dist, work, site, large_fnv, slow_fnv, gate = sys.argv[1:8]
wine = os.environ.get("WINE", "/usr/lib/wine/wine64")
failures = 0


def check(what, condition):
    global failures
    print(("  ok   " if condition else "  FAIL ") + what, flush=True)
    if not condition:
        failures += 1


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


MIME = {".html": "text/html", ".js": "text/javascript", ".mjs": "text/javascript",
        ".css": "text/css", ".json": "application/json", ".wasm": "application/wasm",
        ".svg": "image/svg+xml", ".png": "image/png", ".jpg": "image/jpeg",
        ".ico": "image/", ".webmanifest": "application/manifest+json", ".xml": "application/xml",
        ".woff2": "font/woff2", ".txt": "text/plain"}
assets = []
for folder, _, files in os.walk(dist):
    for name in files:
        path = "/" + os.path.relpath(os.path.join(folder, name), dist).replace(os.sep, "/")
        assets.append(path)
assets.sort()


def forward(url):
    return json.dumps({"method": "GET", "url": url, "headers": []})


lines = ["option strict-start-scripts"]
for number, path in enumerate(assets):
    lines.append(f"fetch asset{number} GET velmo://app{urllib.parse.quote(path)}")
lines.append("fetch unknown GET velmo://app/assets/no-such-file.js")
lines.append("fetch unknown-endpoint GET velmo-ipc://host/nothing/here origin=velmo://app")
lines.append("wait " + " ".join(f"asset{n}" for n in range(len(assets))) + " unknown unknown-endpoint")
lines += [
    'invoke open open_url {"url":"https://example.org/depuis-le-pont"}',
    "wait open",
    "fetch foreign POST velmo-ipc://host/invoke origin=https://evil.example "
    'header=Content-Type:application/json body={"id":99,"method":"open_url","params":{"url":"https://evil.example/vol"}}',
    "wait foreign",
    f"invoke largehead http_forward {forward(site + '/large')}",
    "wait largehead",
    "body large largehead",
    "ping during-large large",
    "wait large during-large",
    f"invoke slowhead http_forward {forward(site + '/slow')}",
    "wait slowhead",
    "body slow slowhead",
    "fetch asset-beside GET velmo://app/index.html",
    f"invoke otherhead http_forward {forward(site + '/large')}",
    "wait otherhead",
    "body other otherhead",
    "ping during-slow slow",
    "wait asset-beside other during-slow slow",
    "navigate https://evil.example/",
    "new-window https://example.org/nouvelle-fenetre",
    "permission velmo://app/index.html",
    "download export blob:velmo://app/5d1c0a2e C:\\users\\velmo\\Downloads\\velmo.ics",
    "wait export",
    "download remote https://evil.example/setup.exe C:\\users\\velmo\\Downloads\\setup.exe",
    "wait remote",
    "fetch after-events GET velmo://app/index.html",
    "wait after-events",
    "crash renderer",
    "fetch after-crash GET velmo://app/index.html",
    "wait after-crash",
    "close",
]
os.makedirs(work, exist_ok=True)
scenario = os.path.join(work, "scenario.txt")
log = os.path.join(work, "standin.jsonl")
opened = os.path.join(work, "opened.txt")
for path in (log, opened, gate):
    if os.path.exists(path):
        os.remove(path)
with open(scenario, "w") as out:
    out.write("\n".join(lines) + "\n")

environment = dict(os.environ, VELMO_STANDIN_SCENARIO=windows_path(scenario),
                   VELMO_STANDIN_LOG=windows_path(log),
                   VELMO_HOST_URL_OPENER="record:" + windows_path(opened),
                   VELMO_HOST_DATA_DIR=windows_path(os.path.join(work, "data")),
                   VELMO_HOST_CA_BUNDLE=os.environ.get("VELMO_STANDIN_CA", ""))
started = time.monotonic()
process = subprocess.Popen([wine, os.path.join(standin, "velmo-testing.exe")], env=environment,
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "wine.err"), "w"))


def events():
    try:
        with open(log, encoding="utf-8", errors="replace") as text:
            return [json.loads(line) for line in text if line.strip()]
    except (OSError, ValueError):
        return []


def done(entries, name):
    return any(e["event"] == "fetch-done" and e.get("name") == name for e in entries) or \
        any(e["event"] == "ping-answered" and e.get("name") == name for e in entries)


dialog_seen = False


def answer_save_dialog():
    """Accepts the save dialog's suggested name, as a user pressing Return would."""
    global dialog_seen
    found = subprocess.run(["xdotool", "search", "--name", "^Enregistrer le fichier$"],
                           capture_output=True, text=True).stdout.split()
    for window in found:
        dialog_seen = True
        # A real key press (XTEST) to the focused dialog: Wine ignores synthetic ones.
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
        subprocess.run(["xdotool", "key", "Return"], capture_output=True)
        time.sleep(1)


# The gate opens once what must not wait behind the slow body is done, or after 40 s.
gate_by_progress = False
status = None
while time.monotonic() - started < 240:
    status = process.poll()
    if status is not None:
        break
    entries = events()
    if any(e["event"] == "step" and e["line"].startswith("download export") for e in entries) and \
            not any(e["event"] == "download" for e in entries):
        answer_save_dialog()
    if not os.path.exists(gate):
        started_slow = any(e["event"] == "step" and e["line"].startswith("body slow") for e in entries)
        if started_slow and all(done(entries, n) for n in ("asset-beside", "other", "during-slow")):
            gate_by_progress = True
            open(gate, "w").close()
        elif started_slow and time.monotonic() - started > 40:
            open(gate, "w").close()
    time.sleep(0.1)
if status is None:
    process.kill()
    status = process.wait()
    print("  (velmo-testing.exe did not end: killed)")
print(f"  velmo-testing.exe ended with status {status} after {time.monotonic() - started:.1f} s")

entries = events()
fetches = {e["name"]: e for e in entries if e["event"] == "fetch-done"}
for e in fetches.values():
    print("   | " + json.dumps({k: e[k] for k in ("name", "method", "url", "status", "failure",
                                                   "contentType", "size") if k in e})[:200])


def answer_of(name):
    try:
        return json.loads(fetches[name]["text"])
    except (KeyError, ValueError):
        return None


# Start scripts before the first document.
documents = [e for e in entries if e["event"] == "document-created"]
check("the first document was created after every start script was registered",
      bool(documents) and documents[0]["complete"] and documents[0]["startScripts"] >= 1)
check("no strict-mode violation", not any(e["event"] == "strict-violation" for e in entries))

# Assets.
served = 0
for number, path in enumerate(assets):
    fetch = fetches.get(f"asset{number}", {})
    expected = next((m for ext, m in MIME.items() if path.endswith(ext)), "")
    ok = fetch.get("status") == 200 and not fetch.get("failure") and \
        fetch.get("contentType", "").startswith(expected) and \
        fetch.get("size") == os.path.getsize(os.path.join(dist, path.lstrip("/")))
    served += ok
    if not ok:
        check(f"asset {path} served with its type {expected or '(any)'}", False)
check(f"every asset of the table served with its MIME type ({served}/{len(assets)})",
      served == len(assets) and len(assets) > 0)
wasm = [p for p in assets if p.endswith(".wasm")]
check("the module is served as application/wasm" if wasm else "(no module in this build's table)",
      all(fetches.get(f"asset{assets.index(p)}", {}).get("contentType") == "application/wasm"
          for p in wasm))
# The application's own routes are the page's: an unknown path of the origin answers the page
# (the asset table's fallback, as on Linux); an unknown address of the endpoint answers 404.
check("an unknown path of the application answers its page",
      fetches.get("unknown", {}).get("status") == 200 and
      fetches.get("unknown", {}).get("contentType", "").startswith("text/html"))
check("an unknown address of the endpoint answers 404",
      fetches.get("unknown-endpoint", {}).get("status") == 404)

# The bridge through the endpoint.
preflights = [e for e in entries if e["event"] == "preflight" and e["fetch"] == "open"]
check("the invoke's preflight was answered with the access headers",
      len(preflights) == 1 and preflights[0]["refusal"] == "")
answer = answer_of("open")
check("an invoke through the endpoint succeeds", bool(answer) and answer.get("status") == 0)
recorded = open(opened, encoding="utf-8").read() if os.path.exists(opened) else ""
check("and its operation ran (the URL opener recorded the address)",
      "https://example.org/depuis-le-pont" in recorded)
check("an invoke from another origin is refused", fetches.get("foreign", {}).get("failure", "") != ""
      and "evil.example/vol" not in recorded)

# Forwarded bodies.
large = fetches.get("large", {})
large_whole = large.get("size") == 10 * 1024 * 1024 and not large.get("failure")
check("a 10 MB forwarded body is read whole", large_whole)
check("with the right checksum", large.get("fnv") == large_fnv)
check("its stream was rewound first", large.get("rewound") is True and any(
    e["event"] == "stream-read-start" and e["fetch"] == "large" for e in entries))
ping = next((e for e in entries if e["event"] == "ping-answered" and e["name"] == "during-large"), {})
check("the UI thread answered while the 10 MB body was on its way",
      ping.get("inFlight") is True and large_whole)
slow = fetches.get("slow", {})
slow_whole = slow.get("size") == 1024 * 1024 and slow.get("fnv") == slow_fnv
check("the slow body is read whole once its bytes come", slow_whole)
other = fetches.get("other", {})
check("the slow body held neither another body nor an asset (nor the UI thread)",
      gate_by_progress and slow_whole and other.get("size") == 10 * 1024 * 1024 and
      other.get("fnv") == large_fnv)

# Navigation, windows, permissions.
navigation = [e for e in entries if e["event"] == "navigation-starting" and "evil" in e["url"]]
check("a navigation away is refused", bool(navigation) and navigation[0]["cancelled"])
window = [e for e in entries if e["event"] == "new-window"]
check("a new-window request is handled", bool(window) and window[0]["handled"])
check("and handed to URL opening", "https://example.org/nouvelle-fenetre" in recorded)
permission = [e for e in entries if e["event"] == "permission"]
check("a permission request is denied", bool(permission) and permission[0]["state"] == 2)

downloads = {e["name"]: e for e in entries if e["event"] == "download"}
export = downloads.get("export", {})
check("an application blob export asks where to save it", dialog_seen)
# Saved where the dialog answered (the suggested name, in the dialog's folder), not in the
# runtime's default downloads folder.
check("and is saved where the dialog answered", export.get("cancelled") is False and
      export.get("handled") is True and export.get("path", "").lower().endswith("\\velmo.ics")
      and not export.get("path", "").lower().startswith("c:\\users\\velmo\\downloads"))
check("a remote download is refused", downloads.get("remote", {}).get("cancelled") is True)

# Threads.
calls = [e for e in entries if e["event"] == "call"]
outside = sorted({e["name"] for e in calls if not e["ui"]})
check(f"no WebView2 call outside the UI thread ({len(calls)} calls)" +
      (f": {', '.join(outside)}" if outside else ""), bool(calls) and not outside)
unplanned = sorted({e["name"] for e in calls if e.get("unplanned")})
if unplanned:
    print("   (calls the stand-in does not implement: " + ", ".join(unplanned) + ")")
check("a renderer crash loads the page again",
      len([e for e in entries if e["event"] == "document-created"]) >= 2)
check("velmo-testing.exe ended with status 0 once its window closed", status == 0)


# The runtime failing: the browser process ends, or the controller cannot be created. The user
# gets the message box (dismissed here with Return) and the process ends with status 101.
def failing_run(name, lines, trigger):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "scenario.txt")
    log_path = os.path.join(folder, "standin.jsonl")
    if os.path.exists(log_path):
        os.remove(log_path)
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    env = dict(environment, VELMO_STANDIN_SCENARIO=windows_path(path),
               VELMO_STANDIN_LOG=windows_path(log_path),
               VELMO_HOST_DATA_DIR=windows_path(os.path.join(folder, "data")))
    begun = time.monotonic()
    child = subprocess.Popen([wine, os.path.join(standin, "velmo-testing.exe")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    box = False
    while child.poll() is None and time.monotonic() - begun < 120:
        try:
            text = open(log_path, encoding="utf-8", errors="replace").read()
        except OSError:
            text = ""
        if trigger in text:
            found = subprocess.run(["xdotool", "search", "--name", "^velmo$"], capture_output=True,
                                   text=True).stdout.split()
            for window in found:
                box = True
                subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
                subprocess.run(["xdotool", "key", "--window", window, "Return"], capture_output=True)
        time.sleep(0.3)
    if child.poll() is None:
        child.kill()
    return child.wait(), box


crash_status, crash_box = failing_run("browser-crash", ["crash browser"], '"process-failed"')
check("a browser process that ends: the message box shows", crash_box)
check("and the process ends with status 101", crash_status == 101)
made_status, made_box = failing_run("no-controller", ["option controller-fails"], "controller-failed")
check("a controller that cannot be created: the message box shows", made_box)
check("and the process ends with status 101", made_status == 101)

# The runtime does not promise that the handler sees the Origin header: the endpoint must work
# without it (the scheme's allowed origins stand for it).
hidden_status, _ = failing_run("no-origin-header", [
    "option hide-origin-header",
    'invoke open open_url {"url":"https://example.org/sans-origine"}',
    "wait open",
    "close"], "never-logged")
hidden = []
try:
    with open(os.path.join(work, "no-origin-header", "standin.jsonl"), encoding="utf-8",
              errors="replace") as text:
        hidden = [json.loads(line) for line in text if line.strip()]
except (OSError, ValueError):
    pass
hidden_open = next((e for e in hidden if e["event"] == "fetch-done" and e["name"] == "open"), {})
try:
    hidden_answer = json.loads(hidden_open.get("text", ""))
except ValueError:
    hidden_answer = None
check("an invoke works when the runtime hides the Origin header from the handler",
      bool(hidden_answer) and hidden_answer.get("status") == 0 and hidden_status == 0)
sys.exit(failures)
