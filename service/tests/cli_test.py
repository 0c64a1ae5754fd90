#!/usr/bin/python3
"""The velmo-service program end to end, as scripts/run.sh starts it: SQLite, outbox transport.

    cli_test.py BUILD/bin/velmo-service

serve: a code e-mailed to the outbox, a reminder registered with it, the site served; then
send_reminders sends the due reminder (yesterday's: a missed day is caught up), keeps
tomorrow's, and a second run sends nothing. Exits non-zero on the first failed check.
"""
import base64
import datetime
import email
import email.policy
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zoneinfo

binary = sys.argv[1]


def check(condition, what):
    if not condition:
        print("FAILED:", what, file=sys.stderr)
        sys.exit(1)


def wait_for(predicate, what, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    check(False, "timed out waiting for " + what)


def messages(outbox):
    """The outbox's messages by file name (names order by second only, so within one second
    the order of two messages is not the order in which they were written)."""
    found = {}
    for name in sorted(os.listdir(outbox)):
        if name.endswith(".eml"):
            with open(os.path.join(outbox, name), "rb") as f:
                found[name] = email.message_from_bytes(f.read(), policy=email.policy.default)
    return found


with tempfile.TemporaryDirectory() as root:
    outbox = os.path.join(root, "outbox")
    site = os.path.join(root, "site")
    os.makedirs(outbox)
    os.makedirs(site)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write("<!doctype html><title>velmo</title>")
    key = os.path.join(root, "secret", "dkim_private.pem")
    os.makedirs(os.path.dirname(key))
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", key], check=True, capture_output=True)
    settings = os.path.join(root, "velmo-service.conf")
    with open(settings, "w") as f:
        f.write(f"""VELMO_DB_BACKEND=sqlite
VELMO_SQLITE_FILE={root}/velmo.sqlite
VELMO_LISTEN_PORT=0
VELMO_SITE_DIR={site}
VELMO_SITE_URL=https://velmo.test/
MAIL_TRANSPORT=outbox
MAIL_OUTBOX_DIR={outbox}
MAIL_SENDER_ADDRESS=contact@velmo.test
DKIM_DOMAIN=velmo.test
DKIM_SELECTOR=s1
DKIM_KEY_FILE={key}
SMTP_PASSWORD=never-shown-3141
""")
    env = dict(os.environ, VELMO_SERVICE_SETTINGS=settings)
    env.pop("MYSQL_HOTE", None)

    server = subprocess.Popen([binary, "serve"], env=env, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stderr.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)(/\S*)", line)
        check(match, "serve prints its address: " + line)
        base = "http://127.0.0.1:" + match.group(1)
        endpoint = base + match.group(2)

        def post(body):
            request = urllib.request.Request(endpoint, data=json.dumps(body).encode(), method="POST",
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=20) as answer:
                return answer.read().decode("ascii")

        address = "zoé@example.fr"
        check(post({"action": "check_email", "email": address}) == '{"success":true}', "check_email")
        sent = wait_for(lambda: messages(outbox), "the verification e-mail")
        subject = str(next(iter(sent.values()))["Subject"])
        check(subject.startswith("Vérification de l'email : "), "subject: " + subject)
        code = subject[-4:]

        paris = datetime.datetime.now(zoneinfo.ZoneInfo("Europe/Paris")).date()
        yesterday = (paris - datetime.timedelta(days=1)).isoformat()
        tomorrow = (paris + datetime.timedelta(days=1)).isoformat()
        payload = {"startDate": yesterday, "channel": "France 2", "profile": 7,
                   "program": {"title": "L'été & <co>", "before": "21", "after": "20"}}
        today = paris.isoformat()
        past = json.loads(post({"action": "reminder", "email": address, "code": code,
                                "date": yesterday, "records": payload}))
        check(past["error"]["code"] == "invalid_date", "a day already gone is refused")
        for day in (today, tomorrow):
            answer = post({"action": "reminder", "email": address, "code": code, "date": day,
                           "records": payload})
            check(answer == '{"success":true}', "reminder: " + answer)
        listed = json.loads(post({"action": "get_reminders", "email": address, "code": code}))
        check([r["date"] for r in listed["reminders"]] == [today, tomorrow], "listing")

        with urllib.request.urlopen(base + "/some/renew/path?renew=x", timeout=20) as page:
            check(b"<title>velmo</title>" in page.read(), "the site's index fallback")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
            check(False, "serve stops within 20 s of SIGTERM")
        log = server.stderr.read()
    check(server.returncode == 0, "serve stops cleanly on SIGTERM")
    check("never-shown-3141" not in log, "no secret in the log")

    # A day without a run: today's reminder is now yesterday's, and is caught up.
    with sqlite3.connect(os.path.join(root, "velmo.sqlite")) as db:
        db.execute("UPDATE reminders SET date = ? WHERE date = ?", (yesterday, today))
    before = messages(outbox)
    run = subprocess.run([binary, "send_reminders"], env=env, capture_output=True, text=True,
                         timeout=60)
    check(run.returncode == 0 and run.stdout == "", "send_reminders: " + run.stdout + run.stderr)
    sent = messages(outbox)
    new_names = [name for name in sent if name not in before]
    check(len(new_names) == 1, "one reminder sent (yesterday's), tomorrow's kept")
    reminder = sent[new_names[0]]
    check(str(reminder["Subject"]) == "Rappel d'enregistrement sur OQEE", "reminder subject")
    check(str(reminder["To"]).endswith("example.fr>") or "example.fr" in str(reminder["To"]),
          "reminder recipient")
    html = reminder.get_body(("html",)).get_content()
    link = re.search(r"https://velmo\.test/\?renew=([A-Za-z0-9%]+)", html)
    check(link, "renew link in the reminder")
    decoded = json.loads(base64.b64decode(urllib.parse.unquote(link.group(1))))
    check(decoded == payload, "the link carries the payload intact")
    check("L'été &amp; &lt;co&gt;" in html, "the link text shows the title")

    again = subprocess.run([binary, "send_reminders"], env=env, capture_output=True, text=True,
                           timeout=60)
    check(again.returncode == 0 and len(messages(outbox)) == len(sent), "a second run sends nothing")

    other = subprocess.run([binary, "anything_else"], env=env, capture_output=True, text=True,
                           timeout=20)
    check(other.returncode == 0 and other.stdout == "" and other.stderr == "",
          "any other argument does nothing")
    unset = subprocess.run([binary, "serve"], env={"PATH": os.environ.get("PATH", "")},
                           capture_output=True, text=True, timeout=20)
    check(unset.returncode == 2 and "VELMO_SERVICE_SETTINGS" in unset.stderr,
          "no settings file named: a clear error")

print("cli_test: all checks passed")
