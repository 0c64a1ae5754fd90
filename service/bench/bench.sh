#!/usr/bin/env bash
# Benchmark of the companion service (not a test; prints figures and ratios of one run).
#   service/bench/bench.sh [BUILD_DIR]   (default: build; needs velmo-service and
#                                          velmo_service_bench built there)
# 1. The endpoint under wrk (32 connections, 2 threads, 10 s) for get_reminders and check_email
#    (outbox transport, DKIM-signed files, each request a new address from a new client), on
#    SQLite and on a private MariaDB server, beside the rate of the same statements issued by
#    bare clients (32 connections, no HTTP) and nginx answering a constant, in the same run.
#    The floor of get_reminders is nginx's rate and the bare rate composed in series
#    (1 / (1/nginx + 1/bare)); the aim is get_reminders >= 0.8 x floor and p99 <= 5 x p50.
# 2. Through nginx (a proxy with kept upstream connections, as deployed), on MariaDB:
#    get_reminders and check_email of this build on one instance, as ratios to the floor above
#    and to the previous build (VELMO_BENCH_PREVIOUS, default 1a7149e, built once under
#    BUILD_DIR/previous); then three instances over a three-node Galera cluster on loopback,
#    with what the cluster adds to each request, split into its read and its write phases.
# 3. The dispatch of 1,000 reminders to the loopback test relay (STARTTLS + login), signed with
#    DKIM by the service's transport, and unsigned over the same kind of relay conversation.
# The load average at the start is printed first: figures from a busy machine say little.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bin=$build/bin
seconds=${BENCH_SECONDS:-10}
for b in velmo-service velmo_service_bench; do
  [[ -x $bin/$b ]] || { echo "bench: build $bin/$b first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "bench: wrk is missing (scripts/setup.sh)" >&2; exit 1; }
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "bench: nginx is missing (scripts/setup.sh)" >&2; exit 1; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
previous_rev=${VELMO_BENCH_PREVIOUS:-1a7149e}
previous_bin=$(bash service/bench/previous_build.sh "$build" "$previous_rev")

work=$(mktemp -d /tmp/velmo-bench.XXXXXX)
chmod 0755 "$work"  # the cluster's nodes run as the mysql user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  service/tests/mariadb_fixture.sh stop "$work/mariadb" >/dev/null 2>&1 || true
  service/tests/galera_fixture.sh stop "$work/galera" >/dev/null 2>&1 || true
  [[ -f $work/proxy/nginx.pid ]] && kill "$(cat "$work/proxy/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for FILE PATTERN: bounded wait for a line
  for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: timed out waiting for $2 in $1" >&2; exit 1
}
to_ms() {  # wrk prints 812.00us, 1.20ms, 1.01s
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[^m]s$/) n *= 1000; printf "%.3f", n }'
}

echo "bench: preparing keys, MariaDB and the test relay..." >&2
bash service/mail/tests/make_test_pki.sh "$work/keys" >/dev/null
service/tests/mariadb_fixture.sh start "$work/mariadb"
mkdir -p "$work/mail" "$work/site" "$work/outbox"
echo '<!doctype html>' >"$work/site/index.html"
/usr/bin/python3 service/mail/tests/smtp_server.py --cert "$work/keys/server.pem" \
  --key "$work/keys/server.key" --user bench --password bench-relay-pass \
  --maildir "$work/mail" >"$work/smtp.out" 2>"$work/smtp.err" &
pids+=($!)
wait_for "$work/smtp.out" READY
smtp_port=$(awk '/READY/ { print $2 }' "$work/smtp.out")

settings() {  # settings BACKEND PORT > file
  echo "VELMO_DB_BACKEND=$1"
  echo "VELMO_SQLITE_FILE=$work/bench.sqlite"
  if [[ $1 == mariadb ]]; then
    cat "$work/mariadb/client.env"
    echo "MYSQL_NOM_BD=velmo_bench"
  fi
  cat <<CONF
VELMO_LISTEN_PORT=$2
VELMO_HTTP_THREADS=16
VELMO_CLIENT_ADDRESS_HEADER=X-Real-IP
VELMO_CODE_MAILS_PER_HOUR=100000000
VELMO_SITE_DIR=$work/site
VELMO_SITE_URL=https://velmo.test/
VELMO_DEVELOPER_EMAIL=dev@velmo.test
MAIL_TRANSPORT=outbox
MAIL_OUTBOX_DIR=$work/outbox
SMTP_HOST=127.0.0.1
SMTP_PORT=$smtp_port
SMTP_USER=bench
SMTP_PASSWORD=bench-relay-pass
SMTP_CA_FILE=$work/keys/ca.pem
MAIL_SENDER_ADDRESS=contact@velmo.test
DKIM_DOMAIN=velmo.test
DKIM_SELECTOR=bench
DKIM_KEY_FILE=$work/keys/dkim_private.pem
CONF
}

# Only answers whose body says what a served request says count: a refusal (too_many_requests,
# database_unavailable) or an empty answer is counted apart and left out of the rate. Each
# thread counts its own; done() adds them up and prints "good N bad M first-bad BODY".
cat >"$work/answers.lua" <<'LUA'
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end
good, bad, first_bad = 0, 0, ""
function response(status, headers, body)
  if status == 200 and body ~= nil and body:sub(1, #expected) == expected then
    good = good + 1
  else
    bad = bad + 1
    if first_bad == "" then first_bad = tostring(status) .. " " .. tostring(body):sub(1, 120) end
  end
end
function done(summary, latency, requests)
  local g, b, f = 0, 0, ""
  for _, thread in ipairs(threads) do
    g = g + thread:get("good")
    b = b + thread:get("bad")
    if f == "" then f = thread:get("first_bad") end
  end
  io.write(string.format("answers good %d bad %d first-bad %s\n", g, b, f))
end
LUA
{
  cat "$work/answers.lua"
  cat <<'LUA'
expected = '{"success":true,"reminders":[{'
wrk.method = "POST"
wrk.body = '{"action":"get_reminders","email":"bench@velmo.test","code":"BNCH"}'
wrk.headers["Content-Type"] = "application/json"
LUA
} >"$work/get_reminders.lua"
# Every check_email is a new address from a new client of a new network, so that no abuse
# bound applies.
{
  cat "$work/answers.lua"
  cat <<'LUA'
expected = '{"success":true}'
local n = 0
function request()
  n = n + 1
  local body = string.format('{"action":"check_email","email":"c%d-%d@velmo.test"}', tid, n)
  local client = string.format("%d.%d.%d.1", 10 + tid, math.floor(n / 256) % 256, n % 256)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json", ["X-Real-IP"] = client}, body)
end
LUA
} >"$work/check_email.lua"

# wrk_answers OUTPUT DURATION: sets rate (good answers a second), good, bad, first_bad, p50, p99
wrk_answers() {
  good=$(awk '/^answers good/ { print $3 }' <<<"$1")
  bad=$(awk '/^answers good/ { print $5 }' <<<"$1")
  first_bad=$(sed -n 's/^answers good [0-9]* bad [0-9]* first-bad //p' <<<"$1")
  rate=$(awk -v g="${good:-0}" -v d="$2" 'BEGIN { printf "%.0f", g / d }')
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$1")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$1")")
  errors=$(awk '/Non-2xx|Socket errors/ { print }' <<<"$1")
  if [[ ${bad:-0} != 0 ]]; then errors="$errors refused-or-wrong=$bad (first: $first_bad)"; fi
}

# The reference: nginx answering a constant, measured in this run.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 '{"success":true}'; }
  }
}
NGINX
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx"
trap 'kill $(cat "$work/nginx/nginx.pid" 2>/dev/null) 2>/dev/null || true; cleanup' EXIT
echo "bench: nginx constant answer under wrk..." >&2
out=$(wrk -t2 -c32 -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/")
nginx_rate=$(awk '/Requests\/sec/ { printf "%.0f", $2 }' <<<"$out")
nginx_p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
nginx_p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")

results=("$(printf '%-8s %-22s %10s %9s %9s %8s' "-" "nginx constant" "$nginx_rate" "$nginx_p50" "$nginx_p99" "")")
aims=()
declare -A bare_of
for backend in sqlite mariadb; do
  port=$(free_port)
  conf=$work/$backend.conf
  settings "$backend" "$port" >"$conf"
  VELMO_SERVICE_SETTINGS=$conf "$bin/velmo-service" migrate
  VELMO_SERVICE_SETTINGS=$conf "$bin/velmo_service_bench" prepare
  VELMO_SERVICE_SETTINGS=$conf "$bin/velmo-service" serve >"$work/$backend.log" 2>&1 &
  server=$!
  pids+=($server)
  wait_for "$work/$backend.log" listening

  echo "bench: $backend: bare clients..." >&2
  bare=$(VELMO_SERVICE_SETTINGS=$conf "$bin/velmo_service_bench" select "$seconds" 32)
  bare_rate=$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$bare")
  bare_p50=$(sed -E 's/.*p50_ms=([0-9.]+).*/\1/' <<<"$bare")
  bare_p99=$(sed -E 's/.*p99_ms=([0-9.]+).*/\1/' <<<"$bare")
  bare_of[$backend]=$bare_rate
  results+=("$(printf '%-8s %-22s %10s %9s %9s %8s' "$backend" "bare SELECT pair" "$bare_rate" "$bare_p50" "$bare_p99" "1.00")")

  for action in get_reminders check_email; do
    echo "bench: $backend: $action under wrk..." >&2
    VELMO_SERVICE_SETTINGS=$conf "$bin/velmo_service_bench" prepare
    out=$(wrk -t2 -c32 -d"${seconds}s" --latency -s "$work/$action.lua" "http://127.0.0.1:$port/api/velmo")
    wrk_answers "$out" "$seconds"
    ratio=$(awk -v a="$rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", a / b }')
    if [[ $action == get_reminders ]]; then
      aims+=("$(awk -v r="$rate" -v n="$nginx_rate" -v b="$bare_rate" -v p50="$p50" -v p99="$p99" -v be="$backend" \
        'BEGIN { f = 1 / (1 / n + 1 / b); printf "%-8s get_reminders %.0f req/s, floor %.0f (nginx %.0f in series with bare %.0f): %.2f x floor (aim 0.80); p99/p50 %.2f (aim <= 5)", be, r, f, n, b, r / f, p99 / p50 }')")
    else
      mails=$(ls "$work/outbox" | grep -c '\.eml$' || true)
      aims+=("$(printf '%-8s check_email accepted %s req/s; %s signed mails written by the queue during the run' "$backend" "$rate" "$mails")")
    fi
    results+=("$(printf '%-8s %-22s %10s %9s %9s %8s %s' "$backend" "$action (HTTP)" "$rate" "$p50" "$p99" "$ratio" "$errors")")
  done
  kill "$server"
  wait "$server" 2>/dev/null || true
  rm -rf "$work/outbox" && mkdir -p "$work/outbox"
done

echo
printf '%-8s %-22s %10s %9s %9s %8s\n' backend measure "req/s" "p50 ms" "p99 ms" "vs bare"
printf '%s\n' "${results[@]}"
echo
printf '%s\n' "${aims[@]}"

source service/bench/through_nginx.sh

echo
echo "Dispatch of 1,000 reminders to the loopback relay (STARTTLS + login, one kept connection):"
conf=$work/dispatch.conf
sed 's/^MAIL_TRANSPORT=.*/MAIL_TRANSPORT=smtp/' "$work/sqlite.conf" >"$conf"
received() { ls "$work/mail" | grep -c '\.eml$' || true; }
before=$(received)
signed=$(VELMO_SERVICE_SETTINGS=$conf "$bin/velmo_service_bench" dispatch 1000 signed)
signed_received=$(( $(received) - before ))
before=$(received)
unsigned=$(VELMO_SERVICE_SETTINGS=$conf "$bin/velmo_service_bench" dispatch 1000 unsigned)
unsigned_received=$(( $(received) - before ))
signed_rate=$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$signed")
unsigned_rate=$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$unsigned")
echo "  with DKIM (service transport): $signed"
echo "  without DKIM (same relay talk): $unsigned"
awk -v s="$signed_rate" -v u="$unsigned_rate" 'BEGIN { printf "  signed / unsigned rate: %.2f\n", s / u }'
echo "  messages saved by the relay: $signed_received signed, $unsigned_received unsigned"
