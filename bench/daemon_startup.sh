#!/usr/bin/env bash
# Start-up time of `tarnwell-worker run` to a listening health endpoint, then its resident
# memory and CPU use after 30 s idle with no controller reachable. Prints figures; asserts
# nothing. Targets: under 100 ms to the first health answer, under 16 MiB resident.
#
#   bench/daemon_startup.sh [build-dir]      (default: build-release, the shipped build of
#                                             ./scripts/run; IDLE_SECONDS=30, RUNS=5)
#
# Every path the worker touches lives in a temporary directory. As root the worker runs in
# a private mount namespace with its own /run/lock, so a real worker's node lock is never
# touched. The fake NVML of the test build in build/ (two GPUs; FAKE_NVML_DIR overrides)
# stands in for the driver when built.
set -euo pipefail

build_dir=${1:-build-release}
worker="$build_dir/tarnwell-worker"
idle=${IDLE_SECONDS:-30}
runs=${RUNS:-5}
[[ -x $worker ]] || { echo "no worker at $worker (build it first)" >&2; exit 1; }
worker=$(realpath "$worker")

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# A probe may write to a connection the worker already closed; that is a failed probe.
trap '' PIPE

mkdir -p "$tmp"/{home,identity,runtime,state,etc,models}
fake_nvml=$(realpath -m "${FAKE_NVML_DIR:-build/fakes/nvml}")
cat >"$tmp/nvml.json" <<'JSON'
{"driverVersion": "550.54.15", "gpus": [
  {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-aaaa-0000", "pciBusId": "00000000:07:00.0",
   "memoryTotal": 85899345920},
  {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-bbbb-1111", "pciBusId": "00000000:0F:00.0",
   "memoryTotal": 85899345920}]}
JSON

# An enrolled node whose controller (a closed loopback port) never answers.
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=bench-node \
  -keyout "$tmp/identity/key.pem" -out "$tmp/identity/cert.pem" >/dev/null 2>&1
cp "$tmp/identity/cert.pem" "$tmp/identity/ca.pem"
cat >"$tmp/identity/identity.json" <<'JSON'
{"worker_id":"bench","org_id":"bench","role":"worker","not_after":"2036-01-01T00:00:00Z",
 "spki_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","controller_url":"wss://127.0.0.1:1/ws/worker"}
JSON

# A free port below the ephemeral range: polling a port inside it can connect a client
# socket to itself (TCP simultaneous open), which then holds the port the worker wants.
free_port() {
  local low port
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return; }
  done
}

start_worker() {  # $1: health port; sets pid
  local -a cmd=("$worker" run)
  if [[ $(id -u) == 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
    cmd=(unshare --mount --propagation private /bin/sh -c \
      'mount -t tmpfs tmpfs /run/lock && exec "$0" run' "$worker")
  fi
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$tmp/home" \
    TARN_MANIFEST_PATH="$tmp/etc/manifest.json" TARN_RUNTIME_DIR="$tmp/runtime" \
    TARN_IDENTITY_DIR="$tmp/identity" TARN_STATE_DIR="$tmp/state" TARN_CACHE_HOST_PATH="$tmp/models" \
    TARN_MACHINE_ID_FILE="$tmp/identity/machine-id" \
    TARN_WORKER_HEALTH_PORT="$1" TARN_HEALTH_BIND=127.0.0.1 TARN_CONTROLLER_URLS=127.0.0.1:1 \
    LD_LIBRARY_PATH="$fake_nvml" TARN_FAKE_NVML_CONFIG="$tmp/nvml.json" \
    "${cmd[@]}" 2>>"$tmp/worker.log" &
  pid=$!
}

now_ns() { date +%s%N; }

# One health request from the shell itself (no client process to start, so the polling
# adds little to the figure): true once the status line is "HTTP/1.1 200 OK".
probe() {
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3 2>/dev/null || { exec 3>&-; return 1; }
  local line=
  read -r -t 2 line <&3 || true
  exec 3>&-
  [[ $line == "HTTP/1.1 200 OK"* ]]
}

stop_status=
stop_worker() {
  kill -TERM "$pid" 2>/dev/null || true
  stop_status=0
  wait "$pid" || stop_status=$?
  pid=
}

# Start-up: from spawning the process (with its namespace set-up as root) to the first
# health answer. Start-up hashes the executable (artifact_sha256), so its size counts: a
# binary that carries debug information is measured as built and stripped.
measure_startup() {  # $1: label
times=()
for ((i = 1; i <= runs; i++)); do
  port=$(free_port)
  t0=$(now_ns)
  start_worker "$port"
  until probe "$port"; do
    sleep 0.002
    kill -0 "$pid" 2>/dev/null || { echo "worker exited; log:" >&2; cat "$tmp/worker.log" >&2; exit 1; }
  done
  t1=$(now_ns)
  times+=($(((t1 - t0) / 1000)))
  # Stop it only once it catches SIGTERM (before that the default action applies).
  until grep -qE '^SigCgt:\s*[0-9a-f]*[4-7c-f][0-9a-f]{3}$' "/proc/$pid/status" 2>/dev/null; do sleep 0.005; done
  stop_worker
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
printf '%s (%s MiB): start-up to health answer (%d runs): min %.1f ms, median %.1f ms, max %.1f ms\n' \
  "$1" "$(($(stat -c %s "$worker") / 1048576))" "$runs" \
  "$(bc -l <<<"${sorted[0]}/1000")" "$(bc -l <<<"${sorted[$((runs / 2))]}/1000")" \
  "$(bc -l <<<"${sorted[$((runs - 1))]}/1000")"
}
measure_startup "as built"
if command -v objcopy >/dev/null && readelf -S "$worker" 2>/dev/null | grep -q '\.debug_info'; then
  objcopy --strip-debug "$worker" "$tmp/tarnwell-worker"
  built=$worker
  worker=$tmp/tarnwell-worker
  measure_startup "without debug information"
  worker=$built
fi

# Idle: resident memory and CPU after the idle period.
port=$(free_port)
start_worker "$port"
until probe "$port"; do sleep 0.005; done
echo "health answer: $(curl -s --max-time 2 "http://127.0.0.1:$port/")"
ticks=$(getconf CLK_TCK)
read -r -a st0 < <(cut -d' ' -f14,15 "/proc/$pid/stat")
sleep "$idle"
read -r -a st1 < <(cut -d' ' -f14,15 "/proc/$pid/stat")
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
idle_ticks=$(((st1[0] + st1[1]) - (st0[0] + st0[1])))
total_ticks=$((st1[0] + st1[1]))
printf 'after %d s idle: RSS %.1f MiB (peak %.1f MiB), %d threads\n' "$idle" \
  "$(bc -l <<<"$rss_kb/1024")" "$(bc -l <<<"$hwm_kb/1024")" "$threads"
printf 'CPU: %.2f s total since start, %.3f s during the idle period (%.3f%% of one CPU)\n' \
  "$(bc -l <<<"$total_ticks/$ticks")" "$(bc -l <<<"$idle_ticks/$ticks")" \
  "$(bc -l <<<"100*$idle_ticks/$ticks/$idle")"
stop_worker
echo "exit status after SIGTERM: $stop_status"
