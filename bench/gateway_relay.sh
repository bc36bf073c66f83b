#!/usr/bin/env bash
# The data gateway's relay against nginx as a TLS reverse proxy, both in front of the same
# loopback engine stand-in (a plain nginx serving a small JSON file and a 1 GiB file): wrk
# requests per second on the small answer (TLS, keep-alive, bearer token for the gateway),
# curl MB/s on the 1 GiB stream, and resident memory before and after. Prints figures;
# asserts nothing. Targets: >= 0.8x nginx req/s, >= 0.9x nginx MB/s, flat gateway RSS.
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
[[ -x $server ]] || { echo "no gateway bench server at $server (build it first)" >&2; exit 1; }
for tool in wrk nginx openssl curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install wrk nginx-light)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
engine_port=$(port)
gateway_port=$(port)
proxy_port=$(port)
token=bench-token

# Certificates: a CA, the gateway's leaf (also nginx's), the worker identity the gateway loads.
id="$tmp/identity"
mkdir -p "$id" "$tmp/www" "$tmp/nginx"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$id/ca.pem" -days 2 \
  -subj /CN=bench-ca 2>/dev/null
leaf() {
  openssl req -newkey rsa:2048 -nodes -keyout "$tmp/$1.key" -out "$tmp/$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$tmp/$1.csr" -CA "$id/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 2 -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$tmp/$1.pem" 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$tmp/$1.key" -out "$tmp/$1.p8"
}
leaf gateway
leaf worker
cp "$tmp/gateway.pem" "$id/data_gateway_cert.pem"
cp "$tmp/gateway.p8" "$id/data_gateway_key.pem"
cp "$tmp/worker.pem" "$id/cert.pem"
cp "$tmp/worker.p8" "$id/key.pem"
printf '%s\n' "$token" >"$id/data_token"
cat >"$id/identity.json" <<JSON
{"worker_id": "bench-node", "org_id": "bench", "role": "worker",
 "not_after": "2030-01-01T00:00:00Z", "spki_pin": "x", "controller_url": "wss://127.0.0.1:1/ws/worker"}
JSON

printf '{"object":"list","data":[{"id":"bench-model","object":"model"}]}' >"$tmp/www/small.json"
truncate -s 1G "$tmp/www/big"
# nginx's workers run as an unprivileged user: the served files must be theirs to read.
chmod 755 "$tmp" "$tmp/www"

cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$engine_port; root $tmp/www; }
  server {
    listen 127.0.0.1:$proxy_port ssl;
    ssl_certificate $tmp/gateway.pem;
    ssl_certificate_key $tmp/gateway.key;
    location / {
      proxy_pass http://127.0.0.1:$engine_port;
      proxy_buffering off;
    }
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
"$server" "$id" "$gateway_port" "$engine_port" 2>"$tmp/gateway.log" &
gateway_pid=$!
pids+=($gateway_pid)
for _ in $(seq 100); do
  curl -s --cacert "$id/ca.pem" -o /dev/null "https://127.0.0.1:$gateway_port/" && break
  sleep 0.1
done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
nginx_rss() {
  local total=0
  for p in $(pgrep -f "nginx -c $tmp/nginx/nginx.conf" || true) $(pgrep -P "${pids[0]}" || true); do
    total=$((total + $(rss "$p" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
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
mbps() {  # url [header]
  local best=0 s h=()
  [[ -n ${2:-} ]] && h=(-H "$2")
  for _ in $(seq "$rounds"); do
    s=$(curl -sf --cacert "$id/ca.pem" "${h[@]}" -o /dev/null -w '%{speed_download}' "$1") ||
      { echo "$1: the download failed" >&2; s=0; }
    best=$(awk -v a="$best" -v b="$s" 'BEGIN {print (b > a) ? b : a}')
  done
  awk -v b="$best" 'BEGIN {printf "%.1f", b / 1e6}'
}

gw="https://127.0.0.1:$gateway_port/engine/$engine_port"
px="https://127.0.0.1:$proxy_port"
auth="Authorization: Bearer $token"
rss_before=$(rss "$gateway_pid")
gw_rps=$(reqs "$gw/small.json" "$auth")
px_rps=$(reqs "$px/small.json")
gw_mb=$(mbps "$gw/big" "$auth")
px_mb=$(mbps "$px/big")
rss_after=$(rss "$gateway_pid")

printf 'small JSON, %s connections, %ss:  gateway %s req/s   nginx %s req/s   ratio %s\n' \
  "$conns" "$duration" "$gw_rps" "$px_rps" "$(awk -v a="$gw_rps" -v b="$px_rps" 'BEGIN {printf "%.2f", a / b}')"
printf '1 GiB stream, best of %s:          gateway %s MB/s   nginx %s MB/s   ratio %s\n' \
  "$rounds" "$gw_mb" "$px_mb" "$(awk -v a="$gw_mb" -v b="$px_mb" 'BEGIN {printf "%.2f", a / b}')"
printf 'gateway RSS: %s KiB before, %s KiB after; nginx (both roles) %s KiB after\n' \
  "$rss_before" "$rss_after" "$(nginx_rss)"
