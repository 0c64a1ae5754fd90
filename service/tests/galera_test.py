#!/usr/bin/python3
"""Three service instances behind nginx (round robin) over a three-node MariaDB Galera cluster,
each instance on its own node.

    galera_test.py BUILD/bin/velmo-service WORK_DIR [--floods N]

With --floods N, only the strangers' flood on one address runs, N times in a row, each from
fresh bounds (without it, thirty such floods run among the other checks).

- Floods through nginx: the per-address, per-client and global bounds hold in total, also while
  an instance is restarted mid-flood (a code stored through one node is read through another).
- 150 strangers, 64 at a time, ask codes for one address: 10 get one, whatever conflicts the
  nodes' certification makes every transaction run again.
- Two dispatch runs started together on two instances (two nodes) send each reminder once.
- An instance killed while its senders hold mails (a relay that never answers): the mails go
  out from the other instances once the dead one's claims are past their lease, each once.
- A database node killed during a dispatch run: the run stops with status 1; once its claims
  are stale, a run on another node sends the rest: no reminder lost, at most one sent twice.
Exits non-zero on a failed check.
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import (Fleet, check, check_address_bound, check_bounds, check_overlapping_dispatch,
                   due_reminders_sql, free_port, post, read_env, wait_until)

binary, work = sys.argv[1], sys.argv[2]
only_floods = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--floods" else 0
here = os.path.dirname(os.path.abspath(__file__))
fixture = os.path.join(here, "galera_fixture.sh")
cluster = os.path.join(work, "db")
# The nodes run as the mysql user, which must reach their folders.
os.chmod(work, 0o755)
fleet = Fleet(binary, work)


class SilentRelay:
    """Accepts connections and never says a word, like a relay that hangs."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self.hold, daemon=True).start()

    def hold(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.held.append(connection)

    def close(self):
        self.server.close()
        for connection in self.held:
            connection.close()


subprocess.run([fixture, "start", cluster], check=True)
relay = None
try:
    env = read_env(os.path.join(cluster, "client.env"))

    def node(n):
        return {"MYSQL_HOTE": env["MYSQL_HOTE"], "MYSQL_PORT": env[f"MYSQL_PORT_{n}"],
                "MYSQL_UTILISATEUR": env["MYSQL_UTILISATEUR"],
                "MYSQL_PASSWORD": env["MYSQL_PASSWORD"], "MYSQL_NOM_BD": "velmo_galera"}

    def sql(n, statement):
        done = subprocess.run(["mariadb", "--no-defaults", "-h", env["MYSQL_HOTE"], "-P",
                               env[f"MYSQL_PORT_{n}"], "-u", env["MYSQL_UTILISATEUR"],
                               "-p" + env["MYSQL_PASSWORD"], "velmo_galera", "-N", "-e",
                               "SET SESSION wsrep_sync_wait = 1; " + statement],
                              capture_output=True, text=True)
        check(done.returncode == 0, "sql: " + done.stderr)
        return done.stdout.strip()

    # A short sending bound gives a short lease (2 × 3 s + 10 s) for the kill below.
    ports = [free_port() for _ in range(3)]
    confs = [fleet.settings(f"node{i + 1}", node(i + 1), port, "SMTP_TIMEOUT_SECONDS=3\n")
             for i, port in enumerate(ports)]
    migrated = fleet.run("migrate", confs[0], timeout=120)
    check(migrated.returncode == 0, "migrate: " + migrated.stderr)
    # Galera replicates rows by their primary key: a table without one would not replicate.
    keyless = sql(3, "SELECT GROUP_CONCAT(t.table_name) FROM information_schema.tables t "
                     "WHERE t.table_schema = DATABASE() AND NOT EXISTS (SELECT 1 FROM "
                     "information_schema.table_constraints c WHERE c.table_schema = "
                     "t.table_schema AND c.table_name = t.table_name AND "
                     "c.constraint_type = 'PRIMARY KEY')")
    check(keyless == "NULL", "every table has a primary key, on every node: " + keyless)
    check(sql(3, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                 "DATABASE()") == "5", "the migrated tables reached the third node")
    instances, base, restart_instance = fleet.serve_behind_nginx(confs, ports)

    def floods(count):
        # Each one from fresh bounds: the global budget would run out first.
        for i in range(count):
            sql(1, "DELETE FROM limits")
            check_address_bound(base, f"flood{i}@example.fr", 150, workers=64)
            print(f"galera_test: flood {i + 1} of {count} within its bound", flush=True)
        wait_until(lambda: sql(1, "SELECT COUNT(*) FROM outbox") == "0", 60,
                   "the floods' mails leave the outbox")

    if only_floods:
        floods(only_floods)
        print("galera_test: all floods within their bound")
        raise SystemExit(0)

    def restart():
        time.sleep(0.2)
        restart_instance(1)

    check_bounds(fleet, base, restart)
    check_overlapping_dispatch(fleet, [confs[0], confs[2]], lambda s: sql(1, s), "r")
    floods(30)

    # An instance killed with mails in its outbox. The others stop meanwhile, so that the first
    # one alone holds the mails; its relay never answers.
    for i in (1, 2):
        instances[i].send_signal(signal.SIGTERM)
        instances[i].wait(timeout=60)
    instances[0].send_signal(signal.SIGTERM)
    instances[0].wait(timeout=60)
    relay = SilentRelay()
    hung = fleet.settings("node1-hung", node(1), ports[0], f"""MAIL_TRANSPORT=smtp
SMTP_HOST=127.0.0.1
SMTP_PORT={relay.port}
SMTP_USER=velmo
SMTP_PASSWORD=unused
SMTP_TIMEOUT_SECONDS=30
""")
    instances[0] = fleet.start(hung)
    fleet.wait_listening(ports[0])
    direct = f"http://127.0.0.1:{ports[0]}"
    sql(1, "DELETE FROM limits")  # the floods above spent this hour's codes
    for i in range(10):
        answer = post(direct, {"action": "check_email", "email": f"k{i}@example.fr"},
                      f"192.0.2.{i}")
        check(answer == {"success": True}, "check_email before the kill: " + str(answer))
    wait_until(lambda: sql(1, "SELECT COUNT(*) FROM outbox WHERE claim IS NOT NULL") != "0", 30,
               "the instance's senders hold mails")
    check(sql(1, "SELECT COUNT(*) FROM outbox") == "10", "all ten mails wait in the outbox")
    instances[0].kill()
    instances[0].wait()
    for i in (1, 2):
        instances[i] = fleet.start(confs[i])
    for i in (1, 2):
        fleet.wait_listening(ports[i])

    def killed_mails():
        return [to for to in fleet.mails("Vérification") if to.startswith("k")]

    wait_until(lambda: len(killed_mails()) >= 10, 120, "the killed instance's mails go out")
    wait_until(lambda: sql(2, "SELECT COUNT(*) FROM outbox") == "0", 30, "the outbox empties")
    check(sorted(killed_mails()) == sorted(f"k{i}@example.fr" for i in range(10)),
          "each of the killed instance's mails once: " + str(sorted(killed_mails())))
    instances[0] = fleet.start(confs[0])
    fleet.wait_listening(ports[0])

    # A database node killed during a dispatch run.
    total = 2000
    sql(1, due_reminders_sql(total, "d"))
    before = len(os.listdir(fleet.outbox))
    run = subprocess.Popen([binary, "send_reminders"], env=fleet.env(confs[2]),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: len(os.listdir(fleet.outbox)) - before >= 50 or run.poll() is not None,
               120, "the dispatch run sends")
    subprocess.run([fixture, "kill", cluster, "3"], check=True)
    out, err = run.communicate(timeout=120)
    check(run.returncode == 1, f"the run whose node died stops with status 1 (got "
                               f"{run.returncode}, {len(os.listdir(fleet.outbox)) - before} "
                               f"sent): {out}{err}")
    # Ten minutes later by the database's clock, the dead run's claims are stale.
    sql(1, "UPDATE reminders SET claimed_at = claimed_at - 700 WHERE claim IS NOT NULL")
    rest = fleet.run("send_reminders", confs[0])
    check(rest.returncode == 0, "the next run on another node: " + rest.stdout + rest.stderr)
    sent = [to for to in fleet.mails("Rappel") if to.startswith("d")]
    check(set(sent) == {f"d{i}@example.fr" for i in range(1, total + 1)},
          f"no reminder lost: {len(set(sent))} of {total}")
    check(len(sent) - total <= 1, f"at most one sent twice: {len(sent) - total} duplicates")
    check(sql(1, "SELECT COUNT(*) FROM reminders") == "0", "every sent reminder is gone")
    print("galera_test: all checks passed")
finally:
    fleet.close()
    if relay:
        relay.close()
    subprocess.run([fixture, "stop", cluster], check=False)
