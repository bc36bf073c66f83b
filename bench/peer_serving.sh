#!/usr/bin/env bash
# The model-transfer listener against nginx (sendfile on) serving the same 2 GiB model file
# on loopback: wrk with random 1 MiB ranges over 64 connections (when wrk is installed) and
# aria2c -x8 -s8 -k16M; MB/s, CPU seconds and resident memory of each server, and the
# ratios. Then two clients at once under aggregateMiBps 50: their combined MiB/s.
# Prints figures; asserts nothing. Targets: >= 1.0x nginx for both clients, the two paced
# clients within 5% of 50 MiB/s.
#
#   bench/peer_serving.sh [build-dir]   (default build-bench; needs nginx-light, aria2, curl;
#                                        wrk optional; SECONDS_PER_RUN=10, CONNECTIONS=64)
# Everything listens on 127.0.0.1 only; nothing leaves the machine.
set -euo pipefail

build_dir=${1:-build-bench}
server="$build_dir/bench/bench_peer_serving_server"
duration=${SECONDS_PER_RUN:-10}
conns=${CONNECTIONS:-64}
source "$(dirname "$0")/nginx_bench.sh"
[[ -x $server ]] || { echo "no peer-serving bench server at $server (build it first)" >&2; exit 1; }
bench_need "apt-get install nginx-light aria2" nginx openssl curl aria2c python3

# aria2c's downloads go to memory, so the client's disk is not what is measured.
dl=$(mktemp -d -p /dev/shm)
scratch+=("$dl")

listener_port=$(port)
nginx_port=$(port)
token=bench-transfer-token
node=bench-node
repo=bench/model
revision=0123456789abcdef0123456789abcdef01234567
repo_dir="$tmp/cache/hub/models--bench--model"
file_path="/files/models/models--bench--model/big.bin"

# The node: identity, token, a manifest naming the cache disk, a hub whose snapshot links
# into its blobs.
mkdir -p "$repo_dir/blobs" "$repo_dir/snapshots/$revision" "$repo_dir/refs"
bench_leaf worker IP:127.0.0.1
bench_identity "$node"
printf '%s\n' "$token" >"$id/model_transfer_token"
bench_manifest 0
# Sparse: both servers read the same zero pages, so the figures are of serving, not of a disk.
truncate -s 2G "$repo_dir/blobs/big"
ln -s ../../blobs/big "$repo_dir/snapshots/$revision/big.bin"
printf '%s' "$revision" >"$repo_dir/refs/main"

grant() { bench_grant "$token" "$node" "$1" models "$repo" "$revision"; }  # destination node
auth="Authorization: Bearer $(grant bench-dest)"

bench_start_nginx "  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    location /files/models/models--bench--model/ { alias $repo_dir/snapshots/$revision/; }
  }"
TARN_MANIFEST_PATH="$tmp/manifest.json" "$server" "$id" "$tmp/manifest.json" "$listener_port" \
  2>"$tmp/listener.log" &
listener_pid=$!
pids+=($listener_pid)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$listener_port/__tarn_model_transfer_probe__" && break
  sleep 0.1
done

cpu_ticks() {  # utime + stime of the process and its children (nginx workers)
  local total=0 p
  for p in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# A run: prints "MB/s CPU-seconds".
wrk_run() {  # base-url procs...
  local url=$1; shift
  # Headers given to wrk.format replace wrk.headers: the grant goes into each request's own.
  cat >"$tmp/ranges.lua" <<LUA
local grant = "${auth#Authorization: }"
request = function()
  local first = math.random(0, 2047) * 1048576
  return wrk.format("GET", "$file_path",
    {["Range"] = "bytes=" .. first .. "-" .. (first + 1048575), ["Authorization"] = grant})
end
LUA
  local before after bytes
  before=$(cpu_ticks "$@")
  wrk -t4 -c"$conns" -d"${duration}s" -s "$tmp/ranges.lua" "$url" >"$tmp/wrk.out"
  bytes=$(awk '/^Transfer\/sec:/ {v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
          m = (u=="GB") ? 1e9 : (u=="MB") ? 1e6 : (u=="KB") ? 1e3 : 1; printf "%.0f", n * m}' "$tmp/wrk.out")
  grep -q 'Non-2xx' "$tmp/wrk.out" && { echo "wrk saw failed requests:" >&2; cat "$tmp/wrk.out" >&2; }
  after=$(cpu_ticks "$@")
  awk -v b="$bytes" -v t=$((after - before)) -v hz="$hz" 'BEGIN {printf "%.1f %.2f", b / 1e6, t / hz}'
}
aria_run() {  # base-url procs...
  local url=$1; shift
  local before after start end
  rm -f "$dl"/big.bin*
  before=$(cpu_ticks "$@")
  start=$(date +%s.%N)
  aria2c -x8 -s8 -k16M --allow-overwrite=true --file-allocation=none --header="$auth" \
    -d "$dl" -o big.bin "$url$file_path" >"$tmp/aria2c.out" 2>&1 ||
    { echo "aria2c failed:" >&2; tail -5 "$tmp/aria2c.out" >&2; }
  end=$(date +%s.%N)
  after=$(cpu_ticks "$@")
  rm -f "$dl"/big.bin*
  awk -v s="$start" -v e="$end" -v t=$((after - before)) -v hz="$hz" \
    'BEGIN {printf "%.1f %.2f", 2147483648 / (e - s) / 1e6, t / hz}'
}

tl="http://127.0.0.1:$listener_port"
ng="http://127.0.0.1:$nginx_port"
if command -v wrk >/dev/null; then
  read -r tl_wrk tl_wrk_cpu <<<"$(wrk_run "$tl" "$listener_pid")"
  read -r ng_wrk ng_wrk_cpu <<<"$(wrk_run "$ng" $(bench_nginx_procs))"
  printf 'wrk random 1 MiB ranges, %s conns, %ss: listener %s MB/s (%s s CPU)   nginx %s MB/s (%s s CPU)   ratio %s\n' \
    "$conns" "$duration" "$tl_wrk" "$tl_wrk_cpu" "$ng_wrk" "$ng_wrk_cpu" "$(ratio "$tl_wrk" "$ng_wrk")"
else
  echo "wrk not installed: the random-range run is skipped"
fi
read -r tl_aria tl_aria_cpu <<<"$(aria_run "$tl" "$listener_pid")"
read -r ng_aria ng_aria_cpu <<<"$(aria_run "$ng" $(bench_nginx_procs))"
printf 'aria2c -x8 -s8 -k16M, 2 GiB:                 listener %s MB/s (%s s CPU)   nginx %s MB/s (%s s CPU)   ratio %s\n' \
  "$tl_aria" "$tl_aria_cpu" "$ng_aria" "$ng_aria_cpu" "$(ratio "$tl_aria" "$ng_aria")"

# Two destinations at once under the aggregate rate: 100 MiB each.
bench_manifest 50
second="Authorization: Bearer $(grant bench-dest-2)"
start=$(date +%s.%N)
curl -s -o /dev/null -H "$auth" -r 0-104857599 "$tl$file_path" &
one=$!
curl -s -o /dev/null -H "$second" -r 104857600-209715199 "$tl$file_path" &
two=$!
wait "$one" "$two"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" \
  'BEGIN {r = 200 / (e - s); printf "two clients at aggregateMiBps 50: %.1f MiB/s combined (%.1f%% off)\n", r, (r - 50) / 50 * 100}'
printf 'listener RSS %s KiB; nginx master and workers %s KiB\n' "$(rss "$listener_pid")" \
  "$(bench_nginx_rss)"
