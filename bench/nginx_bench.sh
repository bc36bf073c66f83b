# shellcheck shell=bash
# Sourced by the benches that hold a server of ours against nginx on loopback
# (registry_blobs.sh, peer_serving.sh, gateway_relay.sh), after their `set -euo pipefail`:
# a scratch directory and the processes to end with it, free ports, a CA with leaves it
# signs, the node's identity directory, transfer grants, the nginx configuration around the
# caller's own servers, resident memory and MB/s figures. Everything listens on 127.0.0.1.

# The tools a bench needs, with the hint shown when one is missing.
bench_need() {  # hint tool...
  local hint=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool${hint:+ ($hint)}" >&2; exit 1; }
  done
}

tmp=$(mktemp -d)
chmod 0755 "$tmp"  # nginx's workers run as another user and read below it
id="$tmp/identity"
mkdir -p "$id" "$tmp/nginx"
pids=()
scratch=("$tmp")  # directories removed at the end; a bench may add its own
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "${scratch[@]}"
}
trap bench_cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }

# Leaves signed by a CA made with the first, whose certificate is the identity's ca.pem.
bench_leaf() {  # name subjectAltName → $tmp/name.pem, name.key (PKCS#1) and name.p8 (PKCS#8)
  [[ -f $id/ca.pem ]] || openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" \
    -out "$id/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$tmp/$1.key" -out "$tmp/$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$tmp/$1.csr" -CA "$id/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 2 -extfile <(printf 'subjectAltName=%s\n' "$2") -out "$tmp/$1.pem" 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$tmp/$1.key" -out "$tmp/$1.p8"
}

# The node's identity: its worker certificate (leaf "worker"), the gateway's when a leaf
# "gateway" was issued, and identity.json naming the node.
bench_identity() {  # node-id
  cp "$tmp/worker.pem" "$id/cert.pem"
  cp "$tmp/worker.p8" "$id/key.pem"
  if [[ -f $tmp/gateway.pem ]]; then
    cp "$tmp/gateway.pem" "$id/data_gateway_cert.pem"
    cp "$tmp/gateway.p8" "$id/data_gateway_key.pem"
  fi
  cat >"$id/identity.json" <<JSON
{"worker_id": "$1", "org_id": "bench", "role": "worker",
 "not_after": "2030-01-01T00:00:00Z", "spki_pin": "x", "controller_url": "wss://127.0.0.1:1/ws/worker"}
JSON
}

# A transfer grant signed with `key`, valid for an hour.
bench_grant() {  # key source-node dest-node kind [repository revision]
  python3 - "$@" <<'PY'
import base64, hashlib, hmac, json, sys, time
key, src, dest, kind = sys.argv[1:5]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
grant = {"sourceNodeId": src, "destNodeId": dest, "kind": kind}
if len(sys.argv) > 5:
    grant.update(hfRepo=sys.argv[5], revision=sys.argv[6])
grant["expiresAt"] = int(time.time() * 1000) + 3600000
payload = b64(json.dumps(grant).encode())
print(payload + "." + b64(hmac.new(key.encode(), payload.encode(), hashlib.sha256).digest()))
PY
}

# The host manifest at $tmp/manifest.json, replaced whole: peer serving on at a rate.
bench_manifest() {  # aggregateMiBps
  cat >"$tmp/manifest.json.tmp" <<JSON
{"schemaVersion": 2, "image": "bench", "dataRoot": "$tmp/data",
 "cacheDisks": [{"hostPath": "$tmp/cache"}],
 "peerServe": {"enabled": true, "maxSessions": 4, "aggregateMiBps": $1}}
JSON
  mv "$tmp/manifest.json.tmp" "$tmp/manifest.json"
}

# nginx with two workers, its files under $tmp/nginx, around the caller's lines of the http
# block; started in the foreground as nginx_pid.
bench_start_nginx() {  # http-block lines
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
$1
}
CONF
  nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
}
bench_nginx_procs() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }
bench_nginx_rss() {
  local p
  for p in $(bench_nginx_procs); do rss "$p" 2>/dev/null || echo 0; done | awk '{s += $1} END {print s + 0}'
}

# The best of `rounds` curl downloads, in MB/s (1 MB = 10^6 bytes).
bench_best_mbps() {  # rounds curl-arguments...
  local rounds=$1 best=0 s
  shift
  for _ in $(seq "$rounds"); do
    s=$(curl -sf "$@" -o /dev/null -w '%{speed_download}') || { echo "a download failed: $*" >&2; s=0; }
    best=$(awk -v a="$best" -v b="$s" 'BEGIN {print (b > a) ? b : a}')
  done
  awk -v b="$best" 'BEGIN {printf "%.1f", b / 1e6}'
}
