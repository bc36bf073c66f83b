#!/usr/bin/env bash
# What a cold `./scripts/test` costs, as CI pays it: the current checkout (committed and
# uncommitted files, without build trees) is copied to a temporary directory and built and
# tested there with no compiler cache, pinned to two CPUs, with the sanitizer stage CI adds
# (SANITIZE=0 leaves it out). Then the shipped executable is built as `./scripts/run` builds
# it. Prints figures; asserts nothing.
#
#   bench/build_cost.sh            (CPUS=0,1 picks the CPUs; KEEP=1 keeps the copy, which a
#                                   failed run keeps anyway for its logs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cpus=${CPUS:-0,1}

tmp=$(mktemp -d)
sampler=
cleanup() {
  [[ -n $sampler ]] && kill "$sampler" 2>/dev/null || true
  if [[ ${KEEP:-0} == 1 || ${status:-passed} != passed ]]; then
    echo "kept: $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT

mkdir -p "$tmp/src" "$tmp/slots"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 -I{} sh -c '[ -e "{}" ] && printf "%s\0" "{}"' | tar --null -T - -cf -) |
  tar -xf - -C "$tmp/src"

# The peak size of the build trees, sampled while they grow.
(
  # Before the build trees exist du fails; that must not end the sampler.
  set +e +o pipefail
  peak=0
  while :; do
    kb=$(du -sk "$tmp/src"/build* 2>/dev/null | awk '{s += $1} END {print s + 0}')
    if ((kb > peak)); then
      peak=$kb
      echo "$peak" >"$tmp/peak_kb"
    fi
    sleep 2
  done
) &
sampler=$!

# A private slot directory, so builds elsewhere on the machine cannot hold this one back.
export CCACHE_DISABLE=1 TMPDIR="$tmp/slots"
run_timed() {  # $1: label file; rest: command
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$tmp/$out" taskset -c "$cpus" "$@"
}

log=$tmp/test.log
if TARN_SANITIZE_TESTS=${SANITIZE:-1} run_timed time_test "$tmp/src/scripts/test" >"$log" 2>&1; then
  status=passed
else
  # head closes the pipe early; under pipefail grep's SIGPIPE would end the script here,
  # before any figure was printed.
  status="FAILED ($(grep -E 'tests failed|FAILED|Error' "$log" | head -n 3 | tr '\n' ' ' || true))"
fi
warnings=$(grep -c 'warning:' "$log" || true)
if [[ -x $tmp/src/scripts/build-shipped ]]; then
  run_timed time_run "$tmp/src/scripts/build-shipped" >"$tmp/run.log" 2>&1 || echo "shipped build failed" >&2
fi
kill "$sampler" 2>/dev/null || true
sampler=

# time(1) puts "Command exited with non-zero status N" before the figures of a failed run.
read -r wall user sys < <(tail -n 1 "$tmp/time_test")
printf 'cold ./scripts/test on CPUs %s: %.1f min wall, %.1f min CPU (user + system), tests %s\n' \
  "$cpus" "$(bc -l <<<"$wall/60")" "$(bc -l <<<"($user+$sys)/60")" "$status"
plain_s=$(sed -n 's/^\[test\] plain stage took \([0-9]*\) s$/\1/p' "$log")
sanitizer_s=$(sed -n 's/^\[test\] sanitizer stage took \([0-9]*\) s$/\1/p' "$log")
[[ -n $plain_s ]] && printf '  plain build and tests (the 15-minute budget): %.1f min\n' "$(bc -l <<<"$plain_s/60")"
[[ -n $sanitizer_s ]] && printf '  sanitizer stage (CI only): %.1f min\n' "$(bc -l <<<"$sanitizer_s/60")"
printf 'compiler warnings: %d\n' "$warnings"
printf 'test build tree: %.2f GB\n' "$(bc -l <<<"$(du -sk "$tmp/src/build" | cut -f1)/1048576")"
if [[ -f $tmp/time_run ]]; then
  read -r wall user sys < <(tail -n 1 "$tmp/time_run")
  printf 'shipped build (as ./scripts/run builds it): %.1f min wall, %.1f min CPU\n' \
    "$(bc -l <<<"$wall/60")" "$(bc -l <<<"($user+$sys)/60")"
fi
printf 'peak size of all build trees: %.2f GB\n' "$(bc -l <<<"$(cat "$tmp/peak_kb" 2>/dev/null || echo 0)/1048576")"
shipped=$(ls "$tmp/src"/build-release/tarnwell-worker "$tmp/src"/build/tarnwell-worker 2>/dev/null | head -1 || true)
if [[ -n $shipped ]]; then
  printf 'shipped executable: %.1f MB\n' "$(bc -l <<<"$(stat -c %s "$shipped")/1000000")"
fi
