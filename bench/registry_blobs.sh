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
source "$(dirname "$0")/nginx_bench.sh"
[[ -x $server ]] || { echo "no registry bench server at $server (build it first)" >&2; exit 1; }
bench_need "" containerd ctr nginx openssl curl skopeo python3

gateway_port=$(port)
nginx_port=$(port)
token=bench-registry-token
node=bench-node
dest=bench-dest

# A containerd of our own, holding one image: a small config and a 1 GiB layer.
mkdir -p "$tmp/ctd" "$tmp/www"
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

# Certificates: the gateway's leaf (also nginx's), this node's identity, the peer's client
# certificate naming it as a worker.
mkdir -p "$tmp/peer"
bench_leaf gateway IP:127.0.0.1
bench_leaf worker "URI:tarn://worker/$node"
bench_leaf peer "URI:tarn://worker/$dest"
bench_identity "$node"
printf '%s\n' "$token" >"$id/data_token"
cp "$id/ca.pem" "$tmp/peer/ca.crt"
cp "$tmp/peer.pem" "$tmp/peer/client.cert"
cp "$tmp/peer.key" "$tmp/peer/client.key"
grant=$(bench_grant "$token" "$node" "$dest" registry)
bench_manifest 0

chmod 755 "$tmp/www"
chmod 644 "$tmp/www/layer"
bench_start_nginx "  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tmp/gateway.pem;
    ssl_certificate_key $tmp/gateway.key;
    root $tmp/www;
  }"
TARN_CONTAINERD_SOCKET="$tmp/ctd/containerd.sock" TARN_MANIFEST_PATH="$tmp/manifest.json" \
  "$server" "$id" "$tmp/manifest.json" "$gateway_port" 2>"$tmp/gateway.log" &
gateway_pid=$!
pids+=($gateway_pid)
peer=(--cacert "$id/ca.pem" --cert "$tmp/peer.pem" --key "$tmp/peer.key" -u "registry:$grant")
for _ in $(seq 100); do
  curl -sf "${peer[@]}" -o /dev/null "https://127.0.0.1:$gateway_port/v2/" && break
  sleep 0.1
done

blob_url="https://127.0.0.1:$gateway_port/v2/$name/blobs/$layer"
rss_before=$(rss "$gateway_pid")
gw_mb=$(bench_best_mbps "$rounds" "${peer[@]}" "$blob_url")
rss_curl=$(rss "$gateway_pid")
ng_mb=$(bench_best_mbps "$rounds" --cacert "$id/ca.pem" "https://127.0.0.1:$nginx_port/layer")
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
bench_manifest 100
for i in $(seq 3); do
  s=$(curl -sf "${peer[@]}" -o /dev/null -w '%{speed_download}' "$blob_url")
  awk -v i="$i" -v b="$s" -v m="$(rss "$gateway_pid")" \
    'BEGIN {r = b / 1048576; printf "paced pull %d at aggregateMiBps 100: %.1f MiB/s (%.1f%% off), gateway RSS %s KiB\n", i, r, (r - 100), m}'
done
