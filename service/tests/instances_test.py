#!/usr/bin/python3
"""Three service instances behind nginx (round robin) on one MariaDB server.

    instances_test.py BUILD/bin/velmo-service WORK_DIR

Floods through nginx: the per-address, per-client and global bounds hold in total, not per
instance, also while an instance is restarted mid-flood; two dispatch runs started together on
two instances send each due reminder exactly once. Exits non-zero on a failed check.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import Fleet, check, check_bounds, check_overlapping_dispatch, free_port, read_env

binary, work = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
fleet = Fleet(binary, work)
subprocess.run([os.path.join(here, "mariadb_fixture.sh"), "start", os.path.join(work, "db")],
               check=True)
try:
    db = dict(read_env(os.path.join(work, "db", "client.env")), MYSQL_NOM_BD="velmo_clients")
    ports = [free_port() for _ in range(3)]
    confs = [fleet.settings(f"instance{i}", db, port) for i, port in enumerate(ports)]
    migrated = fleet.run("migrate", confs[0], timeout=60)
    check(migrated.returncode == 0, "migrate: " + migrated.stderr)
    instances, base, restart_instance = fleet.serve_behind_nginx(confs, ports)

    def restart():
        time.sleep(0.2)
        restart_instance(1)

    check_bounds(fleet, base, restart)

    def sql(statement):
        done = subprocess.run(["mariadb", "--no-defaults", "-h", db["MYSQL_HOTE"], "-P",
                               db["MYSQL_PORT"], "-u", db["MYSQL_UTILISATEUR"],
                               "-p" + db["MYSQL_PASSWORD"], "velmo_clients", "-N", "-e",
                               statement], capture_output=True, text=True)
        check(done.returncode == 0, "sql: " + done.stderr)
        return done.stdout

    check_overlapping_dispatch(fleet, confs[:2], sql, "r")
    print("instances_test: all checks passed")
finally:
    fleet.close()
    subprocess.run([os.path.join(here, "mariadb_fixture.sh"), "stop",
                    os.path.join(work, "db")], check=False)
