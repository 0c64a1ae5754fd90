# Part of bench.sh (sourced after its direct measures, which leave the MariaDB server running):
# the endpoint through nginx, this build and the previous one on one MariaDB, then three
# instances over a three-node Galera cluster. Rates are per second of the whole run; "ms per
# request" is the inverse of a rate (what one request costs the machine at saturation).

proxy() {  # proxy PORT UPSTREAM_PORT...: (re)starts nginx on PORT balancing over the upstreams
  local port=$1 upstream pid
  shift
  if [[ -f $work/proxy/nginx.pid ]]; then
    pid=$(cat "$work/proxy/nginx.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  mkdir -p "$work/proxy"
  upstream=$(for p in "$@"; do echo "    server 127.0.0.1:$p max_fails=0;"; done)
  cat >"$work/proxy/nginx.conf" <<NGINX
worker_processes 2;
pid $work/proxy/nginx.pid;
error_log $work/proxy/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/proxy;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/proxy;
  uwsgi_temp_path $work/proxy;
  scgi_temp_path $work/proxy;
  upstream velmo {
$upstream
    keepalive 32;
    keepalive_timeout 5s;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://velmo;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Benchmark only: each request names its client, so no abuse bound applies.
      proxy_set_header X-Real-IP \$http_x_real_ip;
    }
  }
}
NGINX
  "$nginx_bin" -c "$work/proxy/nginx.conf" -p "$work/proxy"
}

measure() {  # measure BASE ACTION CONF: empties the tables, then sets rate (good answers), p50, p99, errors
  local out
  VELMO_SERVICE_SETTINGS=$3 "$bin/velmo_service_bench" prepare
  out=$(wrk -t2 -c32 -d"${seconds}s" --latency --timeout 5s -s "$work/$2.lua" "$1/api/velmo")
  wrk_answers "$out" "$seconds"
}

ms() { awk -v r="$1" 'BEGIN { printf "%.3f", 1000 / r }'; }

waiting_mails() {  # waiting_mails CONF: rows left in the outbox
  local host port user password name
  host=$(awk -F= '$1 == "MYSQL_HOTE" { v = $2 } END { print v }' "$1")
  port=$(awk -F= '$1 == "MYSQL_PORT" { v = $2 } END { print v }' "$1")
  user=$(awk -F= '$1 == "MYSQL_UTILISATEUR" { v = $2 } END { print v }' "$1")
  password=$(awk -F= '$1 == "MYSQL_PASSWORD" { v = $2 } END { print v }' "$1")
  name=$(awk -F= '$1 == "MYSQL_NOM_BD" { v = $2 } END { print v }' "$1")
  mariadb --no-defaults -h "$host" -P "$port" -u "$user" -p"$password" "$name" -N \
    -e "SELECT COUNT(*) FROM outbox" 2>/dev/null || echo "?"
}

serve() {  # serve PROGRAM CONF LOG: starts an instance and waits for it; sets server
  VELMO_SERVICE_SETTINGS=$2 "$1" serve >"$3" 2>&1 &
  server=$!
  pids+=($server)
  wait_for "$3" listening
}

proxy_port=$(free_port)
base=http://127.0.0.1:$proxy_port
nginx_rows=()

# One instance on one MariaDB, this build then the previous one.
declare -A through
for which in current previous; do
  program=$bin/velmo-service
  [[ $which == previous ]] && program=$previous_bin
  port=$(free_port)
  conf=$work/nginx-$which.conf
  # The previous build refuses keys it does not know.
  {
    settings mariadb "$port"
    if [[ $which == current ]]; then echo "VELMO_OUTBOX_LIMIT=100000000"; fi
  } >"$conf"
  serve "$program" "$conf" "$work/nginx-$which.log"
  proxy "$proxy_port" "$port"
  for action in get_reminders check_email; do
    echo "bench: through nginx: $which build: $action..." >&2
    measure "$base" "$action" "$conf"
    through[$which-$action]=$rate
    nginx_rows+=("$(printf '%-26s %-14s %10s %9s %9s %s' "1 instance, 1 MariaDB" "$which $action" "$rate" "$p50" "$p99" "$errors")")
  done
  [[ $which == current ]] && left=$(waiting_mails "$conf")
  kill "$server"
  wait "$server" 2>/dev/null || true
done
single_bare=${bare_of[mariadb]}

# Three instances over a three-node Galera cluster, each instance on its own node.
echo "bench: starting a three-node Galera cluster..." >&2
service/tests/galera_fixture.sh start "$work/galera"
cluster_confs=()
cluster_ports=()
for n in 1 2 3; do
  port=$(free_port)
  conf=$work/galera-$n.conf
  {
    settings sqlite "$port"
    echo "VELMO_OUTBOX_LIMIT=100000000"
    echo "VELMO_DB_BACKEND=mariadb"
    grep -E '^MYSQL_(HOTE|UTILISATEUR|PASSWORD)=' "$work/galera/client.env"
    echo "MYSQL_PORT=$(awk -F= -v k="MYSQL_PORT_$n" '$1 == k { print $2 }' "$work/galera/client.env")"
    echo "MYSQL_NOM_BD=velmo_galera"
  } >"$conf"
  cluster_confs+=("$conf")
  cluster_ports+=("$port")
done
VELMO_SERVICE_SETTINGS=${cluster_confs[0]} "$bin/velmo-service" migrate
VELMO_SERVICE_SETTINGS=${cluster_confs[0]} "$bin/velmo_service_bench" prepare
echo "bench: cluster: bare clients on one node..." >&2
bare=$(VELMO_SERVICE_SETTINGS=${cluster_confs[0]} "$bin/velmo_service_bench" select "$seconds" 32)
cluster_bare=$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$bare")
cluster_pids=()
for n in 0 1 2; do
  serve "$bin/velmo-service" "${cluster_confs[$n]}" "$work/galera-$n.log"
  cluster_pids+=($server)
done
proxy "$proxy_port" "${cluster_ports[@]}"
declare -A cluster
for action in get_reminders check_email; do
  echo "bench: through nginx: 3 instances over the cluster: $action..." >&2
  measure "$base" "$action" "${cluster_confs[0]}"
  cluster[$action]=$rate
  nginx_rows+=("$(printf '%-26s %-14s %10s %9s %9s %s' "3 instances, 3-node Galera" "$action" "$rate" "$p50" "$p99" "$errors")")
done
for pid in "${cluster_pids[@]}"; do kill "$pid"; wait "$pid" 2>/dev/null || true; done

echo
echo "Through nginx (MariaDB; previous build: $previous_rev):"
printf '%-26s %-14s %10s %9s %9s\n' setup measure "req/s" "p50 ms" "p99 ms"
printf '%s\n' "${nginx_rows[@]}"
awk -v r="${through[current-get_reminders]}" -v n="$nginx_rate" -v b="$single_bare" \
  'BEGIN { f = 1 / (1 / n + 1 / b); printf "get_reminders through nginx: %.2f x the floor %.0f (nginx constant %.0f in series with bare MariaDB %.0f; aim 0.80)\n", r / f, f, n, b }'
awk -v c="${through[current-check_email]}" -v p="${through[previous-check_email]}" -v n="$nginx_rate" \
  'BEGIN { printf "check_email through nginx: %.2f x the previous build (shared counters and outbox vs memory; aim 0.80); %.2f x nginx constant\n", c / p, c / n }'
echo "check_email: $left mails still waiting in the outbox when the run ended"
echo "What the cluster adds per request (3 instances over 3 nodes vs 1 instance on 1 server):"
for action in get_reminders check_email; do
  awk -v one="${through[current-$action]}" -v three="${cluster[$action]}" -v a="$action" \
    'BEGIN { printf "  %-14s %.3f ms -> %.3f ms per request (%+.3f ms; %.2f x the rate)\n", a, 1000 / one, 1000 / three, 1000 / three - 1000 / one, three / one }'
done
awk -v one="$single_bare" -v three="$cluster_bare" \
  'BEGIN { printf "  read phase (the bare SELECT pair, with its causal wait on a node): %.3f ms -> %.3f ms (%+.3f ms)\n", 1000 / one, 1000 / three, 1000 / three - 1000 / one }'
awk -v one="${through[current-check_email]}" -v three="${cluster[check_email]}" -v r1="$single_bare" -v r3="$cluster_bare" \
  'BEGIN { d = 1000 / three - 1000 / one; r = 1000 / r3 - 1000 / r1; printf "  write phase of check_email (certification and replication of its upserts and inserts): %+.3f ms (its whole %+.3f ms less the read phase)\n", d - r, d }'
