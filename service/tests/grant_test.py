#!/usr/bin/python3
"""The README's MariaDB set-up, run as written against a private server without systemd.

    grant_test.py BUILD/bin/velmo-service SERVICE_DIR

The README's SQL block (its password placeholder replaced) creates the database and the
runtime user; `velmo-service migrate` runs as the README says (root through the local socket);
then the service runs as the runtime user, which holds data rights only: a code is mailed, a
reminder is stored and listed, the dispatch sends it. A database of version 1 (made by the
program before migrations) is refused by the service until it is migrated, and keeps its codes
across the migration; one of the version before this one keeps its reminders. Exits non-zero on the first failed check.
"""
import email
import email.policy
import json
import os
import re
import secrets
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

binary, service_dir = sys.argv[1], sys.argv[2]


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def readme_blocks():
    with open(os.path.join(service_dir, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### Database"):]
    sql = re.search(r"```sql\n(.*?)```", section, re.S).group(1)
    migrate = re.search(r"```sh\n(sudo env MYSQL_HOTE.*?)```", section, re.S).group(1)
    return sql, migrate


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


with tempfile.TemporaryDirectory() as root:
    data, sock = os.path.join(root, "data"), os.path.join(root, "s.sock")
    subprocess.run(["mariadb-install-db", "--no-defaults", "--user=root", "--datadir=" + data,
                    "--auth-root-authentication-method=socket", "--skip-test-db",
                    "--skip-name-resolve"], check=True, capture_output=True)
    server = subprocess.Popen(["mariadbd", "--no-defaults", "--user=root", "--datadir=" + data,
                               "--socket=" + sock, "--skip-networking",
                               "--pid-file=" + os.path.join(root, "m.pid"),
                               "--log-error=" + os.path.join(root, "err.log"),
                               "--character-set-server=utf8mb4"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            if subprocess.run(["mariadb-admin", "--no-defaults", "--socket=" + sock, "-uroot",
                               "ping"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)

        def sql(statement):
            return subprocess.run(["mariadb", "--no-defaults", "--socket=" + sock, "-uroot",
                                   "-N", "-e", statement], check=True, capture_output=True,
                                  text=True).stdout

        setup, migrate_command = readme_blocks()
        password = secrets.token_hex(12)
        check("'…'" in setup, "the README's password placeholder")
        sql(setup.replace("'…'", "'" + password + "'"))
        check("DROP" not in sql("SHOW GRANTS FOR 'velmo'@'localhost'").upper() and
              "CREATE" not in sql("SHOW GRANTS FOR 'velmo'@'localhost'").split("ON")[1].upper(),
              "the runtime user holds data rights only")

        outbox = os.path.join(root, "outbox")
        os.makedirs(outbox)
        key = os.path.join(root, "dkim.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:1024", "-out", key], check=True, capture_output=True)
        port = free_port()
        settings = os.path.join(root, "velmo-service.conf")
        with open(settings, "w") as f:
            f.write(f"""VELMO_DB_BACKEND=mariadb
MYSQL_HOTE=localhost
MYSQL_PORT=
MYSQL_UTILISATEUR=velmo
MYSQL_PASSWORD={password}
MYSQL_NOM_BD=velmo
VELMO_LISTEN_PORT={port}
VELMO_SITE_DIR={root}
VELMO_SITE_URL=https://velmo.test/
MAIL_TRANSPORT=outbox
MAIL_OUTBOX_DIR={outbox}
MAIL_SENDER_ADDRESS=velmo@velmo.test
DKIM_DOMAIN=velmo.test
DKIM_SELECTOR=s1
DKIM_KEY_FILE={key}
""")
        env = {"PATH": os.environ["PATH"], "MYSQL_UNIX_PORT": sock,
               "VELMO_SERVICE_SETTINGS": settings}

        def run_migrate(database):
            # The README's command with this test's program, settings and database.
            command = (migrate_command.replace("\\\n", " ")
                       .replace("/srv/velmo/bin/velmo-service", binary)
                       .replace("/etc/velmo/velmo-service.conf", settings)
                       .replace("MYSQL_NOM_BD=velmo", "MYSQL_NOM_BD=" + database)
                       .replace("sudo ", ""))
            return subprocess.run(["bash", "-c", command], env=env, capture_output=True,
                                  text=True, timeout=60)

        def versioned(database):
            return sql(f"SELECT version FROM {database}.schema_version").strip()

        # A previous version's database: the program before migrations made these tables.
        sql("CREATE DATABASE velmo_old CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
        with open(os.path.join(service_dir, "schema", "mariadb", "001_initial.sql")) as f:
            subprocess.run(["mariadb", "--no-defaults", "--socket=" + sock, "-uroot", "velmo_old"],
                           input=f.read(), check=True, capture_output=True, text=True)
        sql("INSERT INTO velmo_old.emails (email, code, timestamp) VALUES ('old@example.fr', "
            "'0LD1', NOW())")
        sql(f"GRANT SELECT, INSERT, UPDATE, DELETE ON velmo_old.* TO 'velmo'@'localhost'")
        old_env = dict(env, MYSQL_HOTE="localhost", MYSQL_PORT="", MYSQL_UTILISATEUR="velmo",
                       MYSQL_PASSWORD=password, MYSQL_NOM_BD="velmo_old")
        refused = subprocess.run([binary, "send_reminders"], env=old_env, capture_output=True,
                                 text=True, timeout=60)
        check(refused.returncode == 1 and "velmo-service migrate" in refused.stderr,
              "a database of the previous version is refused with the way out: " +
              refused.stderr)
        # The version before this one (its outbox missing), with a waiting reminder.
        schema = os.path.join(service_dir, "schema", "mariadb")
        steps = sorted(name for name in os.listdir(schema) if name.endswith(".sql"))
        newest = str(int(steps[-1].split("_")[0]))
        sql("CREATE DATABASE velmo_previous CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
        for step in steps[:-1]:
            with open(os.path.join(schema, step)) as f:
                subprocess.run(["mariadb", "--no-defaults", "--socket=" + sock, "-uroot",
                                "velmo_previous"], input=f.read(), check=True,
                               capture_output=True, text=True)
        sql(f"UPDATE velmo_previous.schema_version SET version = {len(steps) - 1}")
        sql("INSERT INTO velmo_previous.reminders (email, date, records, uid) VALUES "
            "('prev@example.fr', CURDATE(), '{}', 'u')")
        sql("GRANT SELECT, INSERT, UPDATE, DELETE ON velmo_previous.* TO 'velmo'@'localhost'")
        for database in ("velmo", "velmo_old", "velmo_previous"):
            migrated = run_migrate(database)
            check(migrated.returncode == 0, "migrate " + database + ": " + migrated.stderr)
            check(versioned(database) == newest, database + " reaches version " + newest)
            again = run_migrate(database)
            check(again.returncode == 0 and again.stderr == "", "a second migrate does nothing")

        service = subprocess.Popen([binary, "serve"], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            base = f"http://127.0.0.1:{port}"

            def post(body):
                for _ in range(100):
                    try:
                        request = urllib.request.Request(base + "/api/velmo",
                                                         data=json.dumps(body).encode(),
                                                         method="POST")
                        with urllib.request.urlopen(request, timeout=20) as answer:
                            return json.loads(answer.read())
                    except OSError:
                        time.sleep(0.1)
                check(False, "the service answers")

            check(post({"action": "check_email", "email": "zoe@example.fr"}) ==
                  {"success": True}, "check_email as the runtime user")
            for _ in range(100):
                if os.listdir(outbox):
                    break
                time.sleep(0.1)
            mails = os.listdir(outbox)
            check(len(mails) == 1, "the code was mailed")
            with open(os.path.join(outbox, mails[0]), "rb") as f:
                subject = str(email.message_from_binary_file(f, policy=email.policy.default)
                              ["Subject"])
            code = subject[-4:]
            today = time.strftime("%Y-%m-%d", time.gmtime())
            stored = post({"action": "reminder", "email": "zoe@example.fr", "code": code,
                           "date": today, "records": {"program": {"title": "T"}}})
            check(stored == {"success": True}, "reminder as the runtime user: " + str(stored))
            listed = post({"action": "get_reminders", "email": "zoe@example.fr", "code": code})
            check(len(listed.get("reminders", [])) == 1, "get_reminders: " + str(listed))
        finally:
            service.terminate()
            service.wait(timeout=20)
        sent = subprocess.run([binary, "send_reminders"], env=env, capture_output=True,
                              text=True, timeout=60)
        check(sent.returncode == 0, "send_reminders as the runtime user: " + sent.stdout +
              sent.stderr)
        check(len(os.listdir(outbox)) == 2, "the reminder went out")
        old = subprocess.run(["mariadb", "--no-defaults", "--socket=" + sock, "-uvelmo",
                              "-p" + password, "velmo_old", "-N", "-e",
                              "SELECT COUNT(*) FROM emails WHERE code = '0LD1' AND "
                              "code_at > UNIX_TIMESTAMP() - 3600"],
                             capture_output=True, text=True)
        check(old.stdout.strip() == "1", "a code issued before the migration still counts")
        previous = subprocess.run(["mariadb", "--no-defaults", "--socket=" + sock, "-uvelmo",
                                   "-p" + password, "velmo_previous", "-N", "-e",
                                   "SELECT COUNT(*) FROM reminders; SELECT COUNT(*) FROM outbox"],
                                  capture_output=True, text=True)
        check(previous.stdout.split() == ["1", "0"],
              "the previous version keeps its reminder and gets an empty outbox: " +
              previous.stdout + previous.stderr)
    finally:
        subprocess.run(["mariadb-admin", "--no-defaults", "--socket=" + sock, "-uroot",
                        "shutdown"], capture_output=True)
        server.wait(timeout=60)

print("grant_test: all checks passed")
