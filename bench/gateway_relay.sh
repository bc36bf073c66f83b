#!/usr/bin/env bash
# The data gateway's relay against nginx as a TLS reverse proxy, both in front of the same
# loopback engine stand-in (a plain nginx serving a small JSON file and a 1 GiB file): wrk
# requests per second on the small answer (TLS, keep-alive, bearer token for the gateway),
# curl MB/s on the 1 GiB stream (best of ROUNDS), and the gateway's resident memory before,
# after the small answers and after the streams (flat: the streams add nothing to what the
# connections' first requests took).
# Prints figures; asserts nothing. Targets: small JSON >= 1.2x nginx req/s, 1 GiB stream
# >= 0.9x nginx MB/s, gateway RSS flat. Pin it to a few CPUs (taskset -c 2-7 ...) on a
# shared machine and give the load (uptime) with the figures.
#
#   bench/gateway_relay.sh [build-dir]   (default build-bench; needs wrk and nginx-light;
#                                         SECONDS_PER_RUN=10, CONNECTIONS=32, ROUNDS=3)
# Everything listens on 127.0.0.1 only; nothing leaves the machine.
set -euo pipefail

build_dir=${1:-build-bench}
server="$build_dir/bench/bench_gateway_relay_server"
duration=${SECONDS_PER_RUN:-10}
conns=${CONNECTIONS:-32}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/nginx_bench.sh"
[[ -x $server ]] || { echo "no gateway bench server at $server (build it first)" >&2; exit 1; }
bench_need "apt-get install wrk nginx-light" wrk nginx openssl curl python3

engine_port=$(port)
gateway_port=$(port)
proxy_port=$(port)
token=bench-token

# Certificates: the gateway's leaf (also nginx's), the worker identity the gateway loads.
mkdir -p "$tmp/www"
bench_leaf gateway IP:127.0.0.1
bench_leaf worker IP:127.0.0.1
bench_identity bench-node
printf '%s\n' "$token" >"$id/data_token"

printf '{"object":"list","data":[{"id":"bench-model","object":"model"}]}' >"$tmp/www/small.json"
truncate -s 1G "$tmp/www/big"
# nginx's workers run as an unprivileged user: the served files must be theirs to read.
chmod 755 "$tmp/www"

bench_start_nginx "  server { listen 127.0.0.1:$engine_port; root $tmp/www; }
  server {
    listen 127.0.0.1:$proxy_port ssl;
    ssl_certificate $tmp/gateway.pem;
    ssl_certificate_key $tmp/gateway.key;
    location / {
      proxy_pass http://127.0.0.1:$engine_port;
      proxy_buffering off;
    }
  }"
"$server" "$id" "$gateway_port" "$engine_port" 2>"$tmp/gateway.log" &
gateway_pid=$!
pids+=($gateway_pid)
for _ in $(seq 100); do
  curl -s --cacert "$id/ca.pem" -o /dev/null "https://127.0.0.1:$gateway_port/" && break
  sleep 0.1
done

reqs() {  # url [header]
  local h=()
  [[ -n ${2:-} ]] && h=(-H "$2")
  local out
  out=$(wrk -t2 -c"$conns" -d"${duration}s" "${h[@]}" "$1")
  # wrk counts any answer: one that is not a success would measure an error path.
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$1: $(grep 'Non-2xx' <<<"$out")" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
gw="https://127.0.0.1:$gateway_port/engine/$engine_port"
px="https://127.0.0.1:$proxy_port"
auth="Authorization: Bearer $token"
rss_before=$(rss "$gateway_pid")
gw_rps=$(reqs "$gw/small.json" "$auth")
rss_small=$(rss "$gateway_pid")
px_rps=$(reqs "$px/small.json")
gw_mb=$(bench_best_mbps "$rounds" --cacert "$id/ca.pem" -H "$auth" "$gw/big")
px_mb=$(bench_best_mbps "$rounds" --cacert "$id/ca.pem" "$px/big")
rss_after=$(rss "$gateway_pid")

printf 'small JSON, %s connections, %ss:  gateway %s req/s   nginx %s req/s   ratio %s\n' \
  "$conns" "$duration" "$gw_rps" "$px_rps" "$(ratio "$gw_rps" "$px_rps")"
printf '1 GiB stream, best of %s:          gateway %s MB/s   nginx %s MB/s   ratio %s\n' \
  "$rounds" "$gw_mb" "$px_mb" "$(ratio "$gw_mb" "$px_mb")"
printf 'gateway RSS: %s KiB before, %s KiB after the small answers, %s KiB after the streams; nginx (both roles) %s KiB after\n' \
  "$rss_before" "$rss_small" "$rss_after" "$(bench_nginx_rss)"
