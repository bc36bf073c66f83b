#!/usr/bin/env bash
# The LAN registry's blob serving against nginx serving the same bytes over TLS: a 1 GiB
# layer held by a private containerd, fetched with curl (registry grant, worker client
# certificate) and as an image by skopeo copy; MB/s of each, the gateway's resident memory
# before, after the curl pulls and after skopeo, and the ratio. Then three pulls under
# aggregateMiBps 100: their MiB/s and the gateway's resident memory after each.
# Prints figures; asserts nothing. Targets: >= 0.8x nginx unpaced, flat RSS, 100 MiB/s
# within 5 %.
#
#   bench/registry_blobs.sh [build-dir]   (default build-bench; needs containerd, nginx-light,
#                                          skopeo; ROUNDS=3)
# Everything listens on 127.0.0.1 or a Unix socket; nothing leaves the machine.
set -euo pipefail

build_dir=${1:-build-bench}
server="$build_dir/bench/bench_registry_blobs_server"
rounds=${ROUNDS:-3}
[[ -x $server ]] || { echo "no registry bench server at $server (build it first)" >&2; exit 1; }
for tool in containerd ctr nginx openssl curl skopeo python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gateway_port=$(port)
nginx_port=$(port)
token=bench-registry-token
node=bench-node
dest=bench-dest

# A containerd of our own, holding one image: a small config and a 1 GiB layer.
mkdir -p "$tmp/ctd" "$tmp/www" "$tmp/nginx"
cat >"$tmp/ctd/config.toml" <<TOML
version = 2
root = "$tmp/ctd/root"
state = "$tmp/ctd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$tmp/ctd/containerd.sock"
[ttrpc]
  address = "$tmp/ctd/containerd.sock.ttrpc"
[debug]
  address = "$tmp/ctd/debug.sock"
[plugins."io.containerd.internal.v1.opt"]
  path = "$tmp/ctd/opt"
# The ingested blobs belong to no image record: no collection while the bench runs.
[plugins."io.containerd.gc.v1.scheduler"]
  startup_delay = "1000h"
  mutation_threshold = 1000000
TOML
containerd --config "$tmp/ctd/config.toml" >"$tmp/ctd/log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S $tmp/ctd/containerd.sock ]] && break; sleep 0.1; done
ctr_() { ctr -a "$tmp/ctd/containerd.sock" -n moby "$@"; }
ingest() {  # file → its digest, stored
  local sum
  sum=$(sha256sum "$1" | cut -c1-64)
  ctr_ content ingest --expected-size "$(stat -c %s "$1")" --expected-digest "sha256:$sum" \
    "ref-$sum" <"$1" >&2
  echo "sha256:$sum"
}
head -c 1G /dev/urandom >"$tmp/www/layer"
layer=$(ingest "$tmp/www/layer")
printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["%s"]}}' \
  "$layer" >"$tmp/config.json"
config=$(ingest "$tmp/config.json")
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"%s","size":%s}]}' \
  "$config" "$(stat -c %s "$tmp/config.json")" "$layer" "$(stat -c %s "$tmp/www/layer")" \
  >"$tmp/manifest-image.json"
image=$(ingest "$tmp/manifest-image.json")
# The LAN name of the repository: "tarn/" and its bytes in lower-case hex.
name="tarn/$(printf 'docker.io/bench/layer' | od -An -tx1 | tr -d ' \n')"

# Certificates: a CA, the gateway's leaf (also nginx's), this node's identity, the peer's
# client certificate naming it as a worker.
id="$tmp/identity"
mkdir -p "$id" "$tmp/peer"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$id/ca.pem" -days 2 \
  -subj /CN=bench-ca 2>/dev/null
leaf() {  # name subjectAltName
  openssl req -newkey rsa:2048 -nodes -keyout "$tmp/$1.key" -out "$tmp/$1.csr" -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in "$tmp/$1.csr" -CA "$id/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 2 -extfile <(printf 'subjectAltName=%s\n' "$2") -out "$tmp/$1.pem" 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in "$tmp/$1.key" -out "$tmp/$1.p8"
}
leaf gateway IP:127.0.0.1
leaf worker "URI:tarn://worker/$node"
leaf peer "URI:tarn://worker/$dest"
cp "$tmp/gateway.pem" "$id/data_gateway_cert.pem"
cp "$tmp/gateway.p8" "$id/data_gateway_key.pem"
cp "$tmp/worker.pem" "$id/cert.pem"
cp "$tmp/worker.p8" "$id/key.pem"
printf '%s\n' "$token" >"$id/data_token"
cat >"$id/identity.json" <<JSON
{"worker_id": "$node", "org_id": "bench", "role": "worker",
 "not_after": "2030-01-01T00:00:00Z", "spki_pin": "x", "controller_url": "wss://127.0.0.1:1/ws/worker"}
JSON
cp "$id/ca.pem" "$tmp/peer/ca.crt"
cp "$tmp/peer.pem" "$tmp/peer/client.cert"
cp "$tmp/peer.key" "$tmp/peer/client.key"
grant=$(python3 - "$token" "$node" "$dest" <<'PY'
import base64, hashlib, hmac, json, sys, time
key, src, dest = sys.argv[1:]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
payload = b64(json.dumps({"sourceNodeId": src, "destNodeId": dest, "kind": "registry",
                          "expiresAt": int(time.time() * 1000) + 3600000}).encode())
print(payload + "." + b64(hmac.new(key.encode(), payload.encode(), hashlib.sha256).digest()))
PY
)
manifest() {  # aggregateMiBps
  cat >"$tmp/host.json.tmp" <<JSON
{"schemaVersion": 2, "image": "bench", "dataRoot": "$tmp/data",
 "cacheDisks": [{"hostPath": "$tmp/cache"}],
 "peerServe": {"enabled": true, "maxSessions": 4, "aggregateMiBps": $1}}
JSON
  mv "$tmp/host.json.tmp" "$tmp/host.json"
}
manifest 0

chmod 755 "$tmp" "$tmp/www"
chmod 644 "$tmp/www/layer"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tmp/gateway.pem;
    ssl_certificate_key $tmp/gateway.key;
    root $tmp/www;
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
TARN_CONTAINERD_SOCKET="$tmp/ctd/containerd.sock" TARN_MANIFEST_PATH="$tmp/host.json" \
  "$server" "$id" "$tmp/host.json" "$gateway_port" 2>"$tmp/gateway.log" &
gateway_pid=$!
pids+=($gateway_pid)
peer=(--cacert "$id/ca.pem" --cert "$tmp/peer.pem" --key "$tmp/peer.key" -u "registry:$grant")
for _ in $(seq 100); do
  curl -sf "${peer[@]}" -o /dev/null "https://127.0.0.1:$gateway_port/v2/" && break
  sleep 0.1
done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
best_mbps() {  # curl arguments...
  local best=0 s
  for _ in $(seq "$rounds"); do
    s=$(curl -sf "$@" -o /dev/null -w '%{speed_download}') || { echo "a download failed" >&2; s=0; }
    best=$(awk -v a="$best" -v b="$s" 'BEGIN {print (b > a) ? b : a}')
  done
  awk -v b="$best" 'BEGIN {printf "%.1f", b / 1e6}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }

blob_url="https://127.0.0.1:$gateway_port/v2/$name/blobs/$layer"
rss_before=$(rss "$gateway_pid")
gw_mb=$(best_mbps "${peer[@]}" "$blob_url")
rss_curl=$(rss "$gateway_pid")
ng_mb=$(best_mbps --cacert "$id/ca.pem" "https://127.0.0.1:$nginx_port/layer")
start=$(date +%s.%N)
skopeo --insecure-policy copy --src-cert-dir "$tmp/peer" --src-creds "registry:$grant" \
  "docker://127.0.0.1:$gateway_port/$name@$image" "dir:$tmp/copy" >/dev/null
end=$(date +%s.%N)
rss_after=$(rss "$gateway_pid")
sk_mb=$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", 1073741824 / (e - s) / 1e6}')
cmp -s "$tmp/copy/${layer#sha256:}" "$tmp/www/layer" && same=identical || same=DIFFERENT

printf '1 GiB layer, best of %s:  registry %s MB/s   nginx %s MB/s   ratio %s\n' \
  "$rounds" "$gw_mb" "$ng_mb" "$(ratio "$gw_mb" "$ng_mb")"
printf 'skopeo copy of the image: %s MB/s (layer %s)\n' "$sk_mb" "$same"
printf 'gateway RSS: %s KiB before, %s KiB after the curl pulls, %s KiB after skopeo\n' \
  "$rss_before" "$rss_curl" "$rss_after"

# Paced: three pulls one after another under aggregateMiBps 100.
manifest 100
for i in $(seq 3); do
  s=$(curl -sf "${peer[@]}" -o /dev/null -w '%{speed_download}' "$blob_url")
  awk -v i="$i" -v b="$s" -v m="$(rss "$gateway_pid")" \
    'BEGIN {r = b / 1048576; printf "paced pull %d at aggregateMiBps 100: %.1f MiB/s (%.1f%% off), gateway RSS %s KiB\n", i, r, (r - 100), m}'
done
