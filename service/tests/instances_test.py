#!/usr/bin/python3
"""Three service instances behind nginx (round robin) on one MariaDB server.

    instances_test.py BUILD/bin/velmo-service WORK_DIR

Floods through nginx: the per-address, per-client and global bounds hold in total, not per
instance, also while an instance is restarted mid-flood; two dispatch runs started together on
two instances send each due reminder exactly once. The client's address reaches the services
through X-Real-IP (nginx passes on the one the test names). Exits non-zero on a failed check.
"""
import concurrent.futures
import email
import email.policy
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

binary, work = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
processes = []


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        raise SystemExit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_env():
    values = {}
    with open(os.path.join(work, "db", "client.env")) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            values[name] = value
    return values


def settings_file(index, port, db):
    path = os.path.join(work, f"instance{index}.conf")
    with open(path, "w") as f:
        f.write(f"""VELMO_DB_BACKEND=mariadb
MYSQL_HOTE={db['MYSQL_HOTE']}
MYSQL_PORT={db['MYSQL_PORT']}
MYSQL_UTILISATEUR={db['MYSQL_UTILISATEUR']}
MYSQL_PASSWORD={db['MYSQL_PASSWORD']}
MYSQL_NOM_BD=velmo_clients
VELMO_LISTEN_PORT={port}
VELMO_CLIENT_ADDRESS_HEADER=X-Real-IP
VELMO_CODE_MAILS_PER_HOUR=100
VELMO_SITE_DIR={work}/site
VELMO_SITE_URL=https://velmo.test/
MAIL_TRANSPORT=outbox
MAIL_OUTBOX_DIR={work}/outbox
MAIL_SENDER_ADDRESS=velmo@velmo.test
DKIM_DOMAIN=velmo.test
DKIM_SELECTOR=s1
DKIM_KEY_FILE={work}/dkim.pem
""")
    return path


def start_instance(conf):
    log = open(conf + ".log", "a")
    process = subprocess.Popen([binary, "serve"], env={"PATH": os.environ["PATH"],
                                                      "VELMO_SERVICE_SETTINGS": conf},
                               stdout=log, stderr=log)
    processes.append(process)
    return process


def wait_listening(port):
    for _ in range(300):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    check(False, f"an instance listens on {port}")


def post(base, body, client):
    request = urllib.request.Request(base + "/api/velmo", data=json.dumps(body).encode(),
                                     headers={"X-Real-IP": client}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return {"status": e.code}


def outcome(answer):
    if answer.get("success"):
        return "ok"
    return answer.get("error", {}).get("code", str(answer.get("status")))


def flood(base, requests, during=None):
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        futures = [pool.submit(post, base, body, client) for body, client in requests]
        if during:
            during()
        for future in futures:
            results.append(outcome(future.result()))
    return results


def mails(subject_start):
    found = []
    for name in os.listdir(os.path.join(work, "outbox")):
        if not name.endswith(".eml"):
            continue
        with open(os.path.join(work, "outbox", name), "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.default)
        if str(message["Subject"]).startswith(subject_start):
            found.append(str(message["To"]))
    return found


os.makedirs(os.path.join(work, "outbox"), exist_ok=True)
os.makedirs(os.path.join(work, "site"), exist_ok=True)
with open(os.path.join(work, "site", "index.html"), "w") as f:
    f.write("<!doctype html><title>velmo</title>")
subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                "-out", os.path.join(work, "dkim.pem")], check=True, capture_output=True)
subprocess.run([os.path.join(here, "mariadb_fixture.sh"), "start", os.path.join(work, "db")],
               check=True)
nginx_pid = os.path.join(work, "nginx", "nginx.pid")
try:
    db = client_env()
    ports = [free_port() for _ in range(3)]
    confs = [settings_file(i, port, db) for i, port in enumerate(ports)]
    migrated = subprocess.run([binary, "migrate"], env={"PATH": os.environ["PATH"],
                                                        "VELMO_SERVICE_SETTINGS": confs[0]},
                              capture_output=True, text=True, timeout=60)
    check(migrated.returncode == 0, "migrate: " + migrated.stderr)
    instances = [start_instance(conf) for conf in confs]
    for port in ports:
        wait_listening(port)

    nginx_port = free_port()
    os.makedirs(os.path.join(work, "nginx"), exist_ok=True)
    upstreams = "\n".join(f"    server 127.0.0.1:{p} max_fails=0;" for p in ports)
    with open(os.path.join(work, "nginx", "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1;
pid {nginx_pid};
error_log {work}/nginx/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx;
  proxy_temp_path {work}/nginx;
  fastcgi_temp_path {work}/nginx;
  uwsgi_temp_path {work}/nginx;
  scgi_temp_path {work}/nginx;
  upstream velmo {{
{upstreams}
    keepalive 16;
    keepalive_timeout 5s;
  }}
  server {{
    listen 127.0.0.1:{nginx_port};
    location / {{
      proxy_pass http://velmo;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Test only: the client names its address, so one machine can be many clients.
      proxy_set_header X-Real-IP $http_x_real_ip;
      proxy_next_upstream error;
    }}
  }}
}}
""")
    nginx = "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else "nginx"
    subprocess.run([nginx, "-c", os.path.join(work, "nginx", "nginx.conf"), "-p",
                    os.path.join(work, "nginx")], check=True)
    base = f"http://127.0.0.1:{nginx_port}"

    # One address from thirty clients: ten codes in all, whichever instance answers.
    results = flood(base, [({"action": "check_email", "email": "one@example.fr"},
                            f"198.51.100.{i}") for i in range(30)])
    check(results.count("ok") == 10 and results.count("too_many_requests") == 20,
          "per-address bound across instances: " + str(results))

    # One client, sixty addresses, with an instance restarted in the middle.
    def restart():
        time.sleep(0.2)
        instances[1].send_signal(signal.SIGTERM)
        instances[1].wait(timeout=30)
        instances[1] = start_instance(confs[1])
        wait_listening(ports[1])

    results = flood(base, [({"action": "check_email", "email": f"c{i}@example.fr"},
                            "203.0.113.7") for i in range(60)], during=restart)
    # An answer cut by the restart (502) may belong to a request that was counted.
    cut = results.count("502")
    check(results.count("ok") <= 30 and results.count("ok") + cut >= 30 and
          results.count("ok") + cut + results.count("too_many_requests") == 60,
          "per-client bound across instances and a restart: " + str(results))

    # Everyone: 100 codes an hour in all; 40 are spent above.
    results = flood(base, [({"action": "check_email", "email": f"g{i}@example.fr"},
                            f"2001:db8:{i}::1") for i in range(100)])
    check(results.count("ok") == 60, "global bound across instances: " + str(results))
    check(len(mails("Vérification")) == 100, "one mail per accepted code")

    # Two dispatch runs at once on two instances: every due reminder goes out once.
    store = subprocess.run(["mariadb", "--no-defaults", "-h", db["MYSQL_HOTE"], "-P",
                            db["MYSQL_PORT"], "-u", db["MYSQL_UTILISATEUR"],
                            "-p" + db["MYSQL_PASSWORD"], "velmo_clients", "-e",
                            "INSERT INTO reminders (email, date, records, uid) "
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 300) SELECT CONCAT('r', i, '@example.fr'), "
                            "CURDATE() - INTERVAL 1 DAY, "
                            "'{\"program\":{\"title\":\"T\"}}', LPAD(i, 23, '0') FROM n"],
                           capture_output=True, text=True)
    check(store.returncode == 0, "reminders stored: " + store.stderr)
    runs = [subprocess.Popen([binary, "send_reminders"],
                             env={"PATH": os.environ["PATH"], "VELMO_SERVICE_SETTINGS": conf},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for conf in confs[:2]]
    for run in runs:
        out, err = run.communicate(timeout=300)
        check(run.returncode == 0, "send_reminders: " + out + err)
    sent = mails("Rappel")
    check(len(sent) == 300 and len(set(sent)) == 300,
          f"each due reminder exactly once: {len(sent)} mails, {len(set(sent))} recipients")
    print("instances_test: all checks passed")
finally:
    if os.path.exists(nginx_pid):
        with open(nginx_pid) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
    for process in processes:
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=30)
    subprocess.run([os.path.join(here, "mariadb_fixture.sh"), "stop",
                    os.path.join(work, "db")], check=False)
