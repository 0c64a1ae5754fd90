#!/usr/bin/env bash
# Starts or stops a private MariaDB server for the service's tests, without systemd:
#   mariadb_fixture.sh start DIR   data, socket and logs in DIR; writes DIR/client.env
#   mariadb_fixture.sh stop DIR
# The server listens on 127.0.0.1 on a free port; the test user reaches it over TCP with a
# password drawn here, like the service does in production.
set -euo pipefail
action=${1:?start or stop}
dir=${2:?state folder}
databases=(velmo_storage velmo_http velmo_dispatch velmo_bench velmo_abuse velmo_clients velmo_outbox)

admin() { mariadb-admin --no-defaults --socket="$dir/s.sock" -uroot "$@"; }

stop() {
  [[ -f $dir/m.pid ]] || return 0
  local pid
  pid=$(cat "$dir/m.pid")
  admin shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$dir/m.pid"
}

case $action in
  start)
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1
    mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$dir/s.sock" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/m.pid" \
      --log-error="$dir/err.log" --character-set-server=utf8mb4 \
      --skip-name-resolve --innodb-flush-log-at-trx-commit=2 </dev/null >"$dir/out.log" 2>&1 &
    for _ in $(seq 1 300); do
      admin ping >/dev/null 2>&1 && break
      sleep 0.1
    done
    admin ping >/dev/null
    password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    sql="CREATE USER 'velmo'@'127.0.0.1' IDENTIFIED BY '$password';"
    for db in "${databases[@]}"; do
      sql+="CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;"
      sql+="GRANT ALL PRIVILEGES ON $db.* TO 'velmo'@'127.0.0.1';"
    done
    mariadb --no-defaults --socket="$dir/s.sock" -uroot -e "$sql"
    umask 077
    cat >"$dir/client.env" <<ENV
MYSQL_HOTE=127.0.0.1
MYSQL_PORT=$port
MYSQL_UTILISATEUR=velmo
MYSQL_PASSWORD=$password
ENV
    ;;
  stop)
    stop
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
