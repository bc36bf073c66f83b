#!/usr/bin/env bash
# Ranged downloads against the standard tools: nginx on loopback serves files of 100 MiB,
# 600 MiB and 2 GiB; for each, one run of the worker's download_chunked (a stage operation of
# 8 connections), `aria2c -x8 -s8 -k16M` and `curl -o`, each to a verified SHA-256 (the
# worker's own digest when it hashed on the way, else sha256sum after it; the tools' files
# through sha256sum). Prints wall time, CPU time, time to the digest and the ratios, then
# the worker's total rate under a 10 MB/s limiter. Prints figures; asserts nothing.
# Targets: 100 MiB (6 parts) at least as fast as aria2c, to the file and to the digest;
# 600 MiB and 2 GiB (one stream) at least as fast as curl -o plus sha256sum.
#
#   bench/ranged_download.sh [build-dir]       (default: build-bench; SIZES_MIB="100 600 2048")
#
# Everything lives in a temporary directory; nothing leaves 127.0.0.1.
set -euo pipefail

build_dir=${1:-build-bench}
tool="$build_dir/bench/bench_ranged_download"
[[ -x $tool ]] || { echo "no $tool (build the benches first)" >&2; exit 1; }
for t in nginx:/usr/sbin/nginx aria2c:/usr/bin/aria2c curl:/usr/bin/curl time:/usr/bin/time; do
  [[ -x ${t#*:} ]] || { echo "${t%%:*} is not installed (scripts/setup)" >&2; exit 1; }
done
tool=$(realpath "$tool")
sizes=${SIZES_MIB:-"100 600 2048"}

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/www" "$tmp/out"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $tmp/error.log warn;
pid $tmp/nginx.pid;
events { worker_connections 512; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  server { listen 127.0.0.1:$port; root $tmp/www; location / { } }
}
CONF
/usr/sbin/nginx -p "$tmp/" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done

# "wall user+sys" of a command, its output discarded.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "$@" >/dev/null 2>&1
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$tmp/time"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-9s %-8s %9s %8s %11s\n' size tool wall_s cpu_s to_digest_s
for mib in $sizes; do
  file="$tmp/www/f$mib"
  head -c "$((mib * 1048576))" /dev/urandom >"$file"
  expected=$(sha256sum "$file" | cut -d' ' -f1)
  size=$(stat -c %s "$file")
  url="http://127.0.0.1:$port/f$mib"
  sync

  rm -f "$tmp/out/"*
  read -r w_wall w_cpu w_digest < <("$tool" "$url" "$tmp/out/w" "$size" 8)
  w_to=$w_wall
  if [[ $w_digest == - ]]; then
    read -r s_wall _ < <(timed sha256sum "$tmp/out/w")
    w_to=$(awk -v a="$w_wall" -v b="$s_wall" 'BEGIN { printf "%.3f", a + b }')
    w_digest=$(sha256sum "$tmp/out/w" | cut -d' ' -f1)
  fi
  [[ $w_digest == "$expected" ]] || echo "worker digest differs for $mib MiB" >&2

  rm -f "$tmp/out/"*
  read -r a_wall a_cpu < <(timed aria2c -q -x8 -s8 -k16M --file-allocation=none -d "$tmp/out" -o a "$url")
  read -r as_wall _ < <(timed sha256sum "$tmp/out/a")
  a_to=$(awk -v a="$a_wall" -v b="$as_wall" 'BEGIN { printf "%.3f", a + b }')
  [[ $(sha256sum "$tmp/out/a" | cut -d' ' -f1) == "$expected" ]] || echo "aria2c file differs" >&2

  rm -f "$tmp/out/"*
  read -r c_wall c_cpu < <(timed curl -s -o "$tmp/out/c" "$url")
  read -r cs_wall _ < <(timed sha256sum "$tmp/out/c")
  c_to=$(awk -v a="$c_wall" -v b="$cs_wall" 'BEGIN { printf "%.3f", a + b }')
  [[ $(sha256sum "$tmp/out/c" | cut -d' ' -f1) == "$expected" ]] || echo "curl file differs" >&2
  rm -f "$tmp/out/"*

  printf '%-9s %-8s %9s %8s %11s\n' "${mib}MiB" worker "$w_wall" "$w_cpu" "$w_to"
  printf '%-9s %-8s %9s %8s %11s\n' "${mib}MiB" aria2c "$a_wall" "$a_cpu" "$a_to"
  printf '%-9s %-8s %9s %8s %11s\n' "${mib}MiB" curl "$c_wall" "$c_cpu" "$c_to"
  echo "  ratios (tool time / worker time, >= 1.00 means the worker is at least as fast):" \
    "aria2c wall $(ratio "$a_wall" "$w_wall"), aria2c to digest $(ratio "$a_to" "$w_to")," \
    "curl wall $(ratio "$c_wall" "$w_wall"), curl+sha256sum to digest $(ratio "$c_to" "$w_to")"
  rm -f "$file"
done

# The operation's limiter holds every part together to its rate.
file="$tmp/www/limited"
head -c $((100 * 1048576)) /dev/urandom >"$file"
read -r l_wall _ _ < <("$tool" "http://127.0.0.1:$port/limited" "$tmp/out/l" "$(stat -c %s "$file")" 8 10000000)
echo "under a 10 MB/s limiter: 100 MiB in ${l_wall} s = $(awk -v s="$l_wall" 'BEGIN { printf "%.2f", 104857600 / s / 1e6 }') MB/s"
