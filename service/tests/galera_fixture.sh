#!/usr/bin/env bash
# A private three-node MariaDB Galera cluster on loopback for the service's tests, without
# systemd:
#   galera_fixture.sh start DIR   nodes in DIR/n1..n3; writes DIR/client.env
#   galera_fixture.sh kill DIR N  kills node N at once (SIGKILL), as a crash would
#   galera_fixture.sh stop DIR    stops every node and removes DIR
# The nodes run as the mysql user: a state transfer started as root drops its rights and
# cannot write the joiner's folder. Each node has a SQL port and three consecutive cluster
# ports (group communication, incremental and full state transfer), all chosen free here.
set -euo pipefail
action=${1:?start, kill or stop}
dir=${2:?state folder}
databases=(velmo_galera)

admin() { mariadb-admin --no-defaults --socket="$dir/n$1/s.sock" -uroot "${@:2}"; }
sql() { mariadb --no-defaults --socket="$dir/n$1/s.sock" -uroot -N -e "$2"; }

stop_node() {
  local pid_file=$dir/n$1/m.pid pid
  [[ -f $pid_file ]] || return 0
  pid=$(cat "$pid_file")
  admin "$1" shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pid_file"
}

# A base port whose next two are free too.
free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import random, socket, sys
taken = set()
for _ in range(int(sys.argv[1])):
    while True:
        base = random.randrange(20000, 60000)
        if any(p in taken for p in range(base, base + 3)):
            continue
        try:
            sockets = []
            for p in range(base, base + 3):
                s = socket.socket(); s.bind(("127.0.0.1", p)); sockets.append(s)
            for s in sockets:
                s.close()
        except OSError:
            continue
        taken.update(range(base, base + 3))
        print(base)
        break
PY
}

start_node() {
  local n=$1 new=${2:-}
  local base=${cluster[$((n - 1))]}
  mariadbd --no-defaults --user=mysql --datadir="$dir/n$n/data" --socket="$dir/n$n/s.sock" \
    --port="${sqlport[$((n - 1))]}" --bind-address=127.0.0.1 --pid-file="$dir/n$n/m.pid" \
    --log-error="$dir/n$n/err.log" --character-set-server=utf8mb4 --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=2 --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
    --default-storage-engine=InnoDB --wsrep-on=ON \
    --wsrep-provider=/usr/lib/galera/libgalera_smm.so --wsrep-cluster-name=velmo-test \
    --wsrep-cluster-address="gcomm://127.0.0.1:${cluster[0]},127.0.0.1:${cluster[1]},127.0.0.1:${cluster[2]}" \
    --wsrep-node-address="127.0.0.1:$base" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$base;ist.recv_addr=127.0.0.1:$((base + 1))" \
    --wsrep-sst-receive-address="127.0.0.1:$((base + 2))" --wsrep-sst-method=rsync \
    $new </dev/null >"$dir/n$n/out.log" 2>&1 &
  for _ in $(seq 1 600); do
    [[ $(sql "$n" "SHOW STATUS LIKE 'wsrep_ready'" 2>/dev/null | cut -f2) == ON ]] && return 0
    sleep 0.1
  done
  echo "galera node $n did not become ready; its log:" >&2
  tail -30 "$dir/n$n/err.log" >&2
  return 1
}

start_cluster() {
  local n
  for n in 1 2 3; do stop_node "$n"; done
  rm -rf "$dir"
  mkdir -p "$dir"
  chmod 0755 "$dir"
  read -r -a cluster <<<"$(free_ports 3 | tr '\n' ' ')"
  read -r -a sqlport <<<"$(free_ports 3 | tr '\n' ' ')"
  for n in 1 2 3; do
    mkdir -p "$dir/n$n"
    chown mysql:mysql "$dir/n$n"
    mariadb-install-db --no-defaults --user=mysql --datadir="$dir/n$n/data" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      >"$dir/n$n/install.log" 2>&1 || return 1
  done
  start_node 1 --wsrep-new-cluster && start_node 2 && start_node 3
}

case $action in
  start)
    # A port found free may be taken by another program before its node binds it (a joiner
    # then cannot receive its state): the whole cluster starts again, on fresh ports.
    for attempt in 1 2 3; do
      start_cluster && break
      ((attempt < 3)) || exit 1
      echo "galera cluster: a node did not join; starting again on fresh ports" >&2
    done
    for _ in $(seq 1 300); do
      [[ $(sql 1 "SHOW STATUS LIKE 'wsrep_cluster_size'" | cut -f2) == 3 ]] && break
      sleep 0.1
    done
    password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    statements="CREATE USER 'velmo'@'127.0.0.1' IDENTIFIED BY '$password';"
    for db in "${databases[@]}"; do
      statements+="CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;"
      statements+="GRANT ALL PRIVILEGES ON $db.* TO 'velmo'@'127.0.0.1';"
    done
    sql 1 "$statements"
    umask 077
    cat >"$dir/client.env" <<ENV
MYSQL_HOTE=127.0.0.1
MYSQL_PORT_1=${sqlport[0]}
MYSQL_PORT_2=${sqlport[1]}
MYSQL_PORT_3=${sqlport[2]}
MYSQL_UTILISATEUR=velmo
MYSQL_PASSWORD=$password
ENV
    ;;
  kill)
    n=${3:?node number}
    kill -9 "$(cat "$dir/n$n/m.pid")"
    rm -f "$dir/n$n/m.pid"
    ;;
  stop)
    for n in 1 2 3; do stop_node "$n"; done
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|kill|stop DIR [N]" >&2
    exit 2
    ;;
esac
