"""Several service instances behind nginx (round robin), for the multi-instance suites.

The client's address reaches the services through X-Real-IP: nginx passes on the one the test
names, so one machine can be many clients. Every process started here is stopped by close().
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


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        raise SystemExit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            values[name] = value
    return values


def post(base, body, client, timeout=30):
    request = urllib.request.Request(base + "/api/velmo", data=json.dumps(body).encode(),
                                     headers={"X-Real-IP": client}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return {"status": e.code}
    except OSError as e:
        return {"status": "no answer: " + str(e)}


def outcome(answer):
    if answer.get("success"):
        return "ok"
    return answer.get("error", {}).get("code", str(answer.get("status")))


def flood(base, requests, during=None, workers=12):
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(post, base, body, client) for body, client in requests]
        if during:
            during()
        for future in futures:
            results.append(outcome(future.result()))
    return results


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    check(condition(), what)


class Fleet:
    def __init__(self, binary, work):
        self.binary, self.work = binary, work
        self.processes = []
        self.nginx_pid = os.path.join(work, "nginx", "nginx.pid")
        os.makedirs(self.outbox, exist_ok=True)
        os.makedirs(os.path.join(work, "site"), exist_ok=True)
        with open(os.path.join(work, "site", "index.html"), "w") as f:
            f.write("<!doctype html><title>velmo</title>")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:1024", "-out", os.path.join(work, "dkim.pem")],
                       check=True, capture_output=True)

    @property
    def outbox(self):
        return os.path.join(self.work, "outbox")

    def settings(self, name, db, port, extra=""):
        """A settings file; `db` holds MYSQL_HOTE, MYSQL_PORT, the user, its password and
        MYSQL_NOM_BD. `extra` lines come last and win."""
        path = os.path.join(self.work, name + ".conf")
        with open(path, "w") as f:
            f.write(f"""VELMO_DB_BACKEND=mariadb
MYSQL_HOTE={db['MYSQL_HOTE']}
MYSQL_PORT={db['MYSQL_PORT']}
MYSQL_UTILISATEUR={db['MYSQL_UTILISATEUR']}
MYSQL_PASSWORD={db['MYSQL_PASSWORD']}
MYSQL_NOM_BD={db['MYSQL_NOM_BD']}
VELMO_LISTEN_PORT={port}
VELMO_CLIENT_ADDRESS_HEADER=X-Real-IP
VELMO_CODE_MAILS_PER_HOUR=100
VELMO_SITE_DIR={self.work}/site
VELMO_SITE_URL=https://velmo.test/
MAIL_TRANSPORT=outbox
MAIL_OUTBOX_DIR={self.outbox}
MAIL_SENDER_ADDRESS=velmo@velmo.test
DKIM_DOMAIN=velmo.test
DKIM_SELECTOR=s1
DKIM_KEY_FILE={self.work}/dkim.pem
{extra}""")
        return path

    def env(self, conf):
        return {"PATH": os.environ["PATH"], "VELMO_SERVICE_SETTINGS": conf}

    def run(self, command, conf, timeout=300):
        return subprocess.run([self.binary, command], env=self.env(conf), capture_output=True,
                              text=True, timeout=timeout)

    def start(self, conf):
        log = open(conf + ".log", "a")
        process = subprocess.Popen([self.binary, "serve"], env=self.env(conf), stdout=log,
                                   stderr=log)
        self.processes.append(process)
        return process

    def wait_listening(self, port):
        for _ in range(300):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        check(False, f"an instance listens on {port}")

    def serve_behind_nginx(self, confs, ports):
        """An instance per settings file, listening, and nginx over them. Returns the instances
        (a list `restart` keeps current), nginx's base address, and `restart(i)`, which stops
        instance i and starts it again on the same settings."""
        instances = [self.start(conf) for conf in confs]
        for port in ports:
            self.wait_listening(port)

        def restart(i):
            instances[i].send_signal(signal.SIGTERM)
            instances[i].wait(timeout=60)
            instances[i] = self.start(confs[i])
            self.wait_listening(ports[i])

        return instances, self.nginx(ports), restart

    def nginx(self, ports):
        """nginx balancing over `ports`; its base address."""
        nginx_port = free_port()
        folder = os.path.join(self.work, "nginx")
        os.makedirs(folder, exist_ok=True)
        upstreams = "\n".join(f"    server 127.0.0.1:{p} max_fails=0;" for p in ports)
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1;
pid {self.nginx_pid};
error_log {folder}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder};
  proxy_temp_path {folder};
  fastcgi_temp_path {folder};
  uwsgi_temp_path {folder};
  scgi_temp_path {folder};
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
        subprocess.run([nginx, "-c", os.path.join(folder, "nginx.conf"), "-p", folder],
                       check=True)
        return f"http://127.0.0.1:{nginx_port}"

    def mails(self, subject_start):
        """The recipients of the mails written so far whose subject starts so."""
        found = []
        for name in os.listdir(self.outbox):
            if not name.endswith(".eml"):
                continue
            with open(os.path.join(self.outbox, name), "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.default)
            if str(message["Subject"]).startswith(subject_start):
                found.append(str(message["To"]))
        return found

    def dump_logs(self):
        """The end of each instance's log, on the test's error output (after a failure)."""
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".conf.log"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    lines = f.readlines()[-15:]
                print(f"--- {name}\n" + "".join(lines), file=sys.stderr)

    def close(self):
        failure = sys.exc_info()[1]
        if failure is not None and not (isinstance(failure, SystemExit) and not failure.code):
            self.dump_logs()
        if os.path.exists(self.nginx_pid):
            with open(self.nginx_pid) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def check_address_bound(base, address, clients, workers=12, network=100):
    """`clients` strangers at once ask codes for one address: ten of them get one, in total."""
    results = flood(base, [({"action": "check_email", "email": address},
                            f"198.51.{network + i // 50}.{i % 50}") for i in range(clients)],
                    workers=workers)
    check(results.count("ok") == 10 and results.count("too_many_requests") == clients - 10,
          f"per-address bound across instances ({address}): " + str(results))


def check_bounds(fleet, base, restart):
    """Floods through nginx: one address, one client (with `restart` called mid-flood) and
    everyone (100 codes an hour in all) hold their bounds in total, whatever instance answers."""
    check_address_bound(base, "one@example.fr", 30)

    results = flood(base, [({"action": "check_email", "email": f"c{i}@example.fr"},
                            "203.0.113.7") for i in range(60)], during=restart)
    # An answer cut by the restart (502) may belong to a request that was counted.
    cut = results.count("502")
    check(results.count("ok") <= 30 and results.count("ok") + cut >= 30 and
          results.count("ok") + cut + results.count("too_many_requests") == 60,
          "per-client bound across instances and a restart: " + str(results))

    # Everyone: 100 codes an hour in all, of which addresses never verified take 80; 40 are
    # spent above, all on new addresses.
    results = flood(base, [({"action": "check_email", "email": f"g{i}@example.fr"},
                            f"2001:db8:{i}::1") for i in range(100)])
    check(results.count("ok") == 40, "global bound across instances: " + str(results))
    wait_until(lambda: len(fleet.mails("Vérification")) >= 80, 60,
               "one mail per accepted code")
    check(len(fleet.mails("Vérification")) == 80, "one mail per accepted code, no more")


def due_reminders_sql(count, prefix):
    """`count` reminders due yesterday, to prefix1@example.fr and on."""
    return ("SET SESSION max_recursive_iterations = 1000000; "
            "INSERT INTO reminders (email, date, records, uid) "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            f"WHERE i < {count}) SELECT CONCAT('{prefix}', i, '@example.fr'), "
            "CURDATE() - INTERVAL 1 DAY, "
            "'{\"program\":{\"title\":\"T\"}}', LPAD(i, 23, '0') FROM n")


def check_overlapping_dispatch(fleet, confs, sql, prefix, count=300):
    """Dispatch runs started together (one per settings file) send each due reminder once."""
    sql(due_reminders_sql(count, prefix))
    runs = [subprocess.Popen([fleet.binary, "send_reminders"], env=fleet.env(conf),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for conf in confs]
    for run in runs:
        out, err = run.communicate(timeout=300)
        check(run.returncode == 0, "send_reminders: " + out + err)
    sent = [to for to in fleet.mails("Rappel") if to.startswith(prefix)]
    check(len(sent) == count and len(set(sent)) == count,
          f"each due reminder exactly once: {len(sent)} mails, {len(set(sent))} recipients")
