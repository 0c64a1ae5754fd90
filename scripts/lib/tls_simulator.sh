# Sourced by the shell suites that need the operator simulator over HTTPS: a test CA made in
# $work/tls, the simulator on free loopback ports with one profile, its pid added to pids, and
# address <service name> to read a started service's address from its output.
start_tls_simulator() {  # start_tls_simulator [log requests: true|false, default false]
  simulator/make-test-ca.sh "$work/tls" localhost 127.0.0.1 ::1 >/dev/null
  "$simulator" --operator-port=0 --proxy-port=0 --search-port=0 --portal-port=0 \
    --profiles=1 --log-requests="${1:-false}" --tls --tls-cert="$work/tls/server.crt" \
    --tls-key="$work/tls/server.key" --tls-ca="$work/tls/ca.crt" --public-host=localhost \
    >"$work/simulator.out" 2>"$work/simulator.err" &
  pids+=($!)
  for _ in $(seq 1 150); do grep -q "web portal" "$work/simulator.out" && break; sleep 0.1; done
}
address() { grep "$1" "$work/simulator.out" | grep -o 'https://[^/ ]*' | head -1; }

# simulator_page_settings FILE: page settings naming the simulator's sites started above.
simulator_page_settings() {
  local operator
  operator=$(address "operator API")
  cat >"$1" <<JSON
{"operatorApiBase":"$operator","proxyAddress":"$(address "forwarding proxy")",
 "programmeSearchAddress":"$(address "programme search")","serviceEndpoint":"$operator/api/velmo",
 "companionSite":"$operator","publicPageAddress":"$operator/","portalAddress":"$(address "web portal")",
 "contactAddress":"contact@velmo.example","authorCredit":"l'équipe velmo","authorSite":"$operator/",
 "devServerPrefix":"http://192.168.","twitterCreator":"@velmo","fontStylesheet":""}
JSON
}
