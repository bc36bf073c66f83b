// A stand-in `docker` client for the application apply: a shell script that keeps its
// containers as files ("{state}/containers/{name}" holding "id image status token restart",
// the token being the apply-token label's value or "-", restart the container's restart
// policy: create's --restart, else "no", changed by `update --restart`), so that a test can kill
// the worker at any docker step and look at what a real engine would hold. A container is named by
// its name or its id. Installed also as `cp`, it runs the real cp behind the same hooks.
//
// Images: a name holding "absent" is neither present nor pullable; a container of an image
// holding "bad" reports its healthcheck unhealthy, one of "strict" does so while the
// database directory holds MIGRATED, which starting an image holding "migrates" writes
// there; starting an image holding "init" while the database directory is missing creates it
// afresh (PG_VERSION and FRESH), as a first install does. Every other running container is
// healthy.
//
// `stop` and `kill` leave a container exited. Its inspect reports Config.StopTimeout from the
// file "stop-timeout" when there is one.
//
// Hooks, each one file in the state directory (a pattern ending in "$" matches only the whole
// arguments, else any arguments that start with it):
// - "kill-at": lines pattern, "before" or "after", n: at the n-th call whose arguments
//   (docker's, or "cp ..." for cp) match the pattern, SIGKILL the caller (the worker
//   running the apply) before or after the step runs.
// - "slow-at": lines pattern, seconds: the first matching call touches "slow-begun" and
//   waits that long before it runs.
// - "term-at": lines pattern, seconds, n: the n-th matching call is ended as the unit's stop
//   ends a client, while the engine completes its request: it sends SIGTERM to its caller,
//   has the step done (at once for 0 seconds, else that much later in the background, as an
//   engine still stopping a container; never for "drop", as an engine that drops the request
//   of a client that died), and dies by SIGTERM itself, without an answer.
// - "fail-at": lines pattern, n: the n-th matching call answers as a client that cannot
//   reach the engine, and does nothing.
// - "engine-down": while it exists, every docker call answers as one that cannot reach the
//   engine, and does nothing.
// - "refuse-at": lines pattern: while it exists, every matching call gets the engine's refusal,
//   and does nothing.
// Every `start` and `cp` call also appends "{call} | {running containers}" to "running.log", and
// every call "{call} | {database}" to "database.log", the database being "missing", "migrated",
// "fresh" or "kept" (none of these).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "manifest/manifest.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

// The manifest of an application "tarnwell" of `image` on the host network, without GPUs.
inline manifest::Manifest fake_docker_manifest(const std::string& image,
                                               const std::filesystem::path& data_root) {
  manifest::Manifest m;
  m.image = image;
  m.container_name = "tarnwell";
  m.mode = "worker";
  m.network_mode = "host";
  m.restart_policy = "no";
  m.gpus.value = std::string("none");
  m.data_root = data_root.string();
  return m;
}

class FakeDockerCli {
 public:
  // The scripts go to `bin` (put it first on PATH); `database` is the application's database
  // directory, or empty.
  FakeDockerCli(const std::filesystem::path& bin, const std::filesystem::path& state,
                const std::filesystem::path& database = {})
      : state_(state) {
    std::filesystem::create_directories(state / "containers");
    const std::string script = std::string("#!/bin/sh\nS='") + state.string() + "'\nDB='" +
                               database.string() + "'\n" + kBody;
    write_text(bin / "docker", script);
    write_text(bin / "cp", script);
    std::filesystem::permissions(bin / "docker", std::filesystem::perms(0755));
    std::filesystem::permissions(bin / "cp", std::filesystem::perms(0755));
  }

  // A container as the engine would hold it.
  void put(const std::string& name, const std::string& id, const std::string& image,
           const std::string& status, const std::string& token = "-",
           const std::string& restart = "no") const {
    write_text(state_ / "containers" / name,
               id + " " + image + " " + status + " " + token + " " + restart + "\n");
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(state_ / "containers" / name);
  }
  // "id image status", or empty when there is no such container.
  std::string get(const std::string& name) const {
    if (!exists(name)) return {};
    const std::string text = read_text(state_ / "containers" / name);
    return word(text, 0) + " " + word(text, 1) + " " + word(text, 2);
  }
  // The apply-token label, or "-".
  std::string token(const std::string& name) const {
    return exists(name) ? word(read_text(state_ / "containers" / name), 3) : "";
  }
  // The restart policy, or empty when there is no such container.
  std::string restart(const std::string& name) const {
    return exists(name) ? word(read_text(state_ / "containers" / name), 4) : "";
  }
  std::string image(const std::string& name) const { return word(get(name), 1); }
  std::string status(const std::string& name) const { return word(get(name), 2); }
  std::string id(const std::string& name) const { return word(get(name), 0); }

  void kill_at(const std::string& pattern, const std::string& when, int nth = 1) const {
    write_text(state_ / "kill-at", pattern + "\n" + when + "\n" + std::to_string(nth) + "\n");
  }
  void slow_at(const std::string& pattern, int seconds) const {
    write_text(state_ / "slow-at", pattern + "\n" + std::to_string(seconds) + "\n");
  }
  void term_at(const std::string& pattern, int seconds, int nth = 1) const {
    write_text(state_ / "term-at",
               pattern + "\n" + std::to_string(seconds) + "\n" + std::to_string(nth) + "\n");
  }
  // The n-th matching call ended as term_at ends it, and its request dropped by the engine.
  void term_and_drop_at(const std::string& pattern, int nth = 1) const {
    write_text(state_ / "term-at", pattern + "\ndrop\n" + std::to_string(nth) + "\n");
  }
  void stop_timeout(int seconds) const {
    write_text(state_ / "stop-timeout", std::to_string(seconds) + "\n");
  }
  // While down, the engine answers nothing.
  void engine_down(bool down) const {
    if (down) {
      write_text(state_ / "engine-down", "");
    } else {
      std::filesystem::remove(state_ / "engine-down");
    }
  }
  std::filesystem::path engine_down_file() const { return state_ / "engine-down"; }
  // Every matching call refused by the engine, until refuse_none().
  void refuse_at(const std::string& pattern) const {
    write_text(state_ / "refuse-at", pattern + "\n");
  }
  void refuse_none() const { std::filesystem::remove(state_ / "refuse-at"); }
  // Each call with the database as it found it: "{call} | {database}".
  std::string database_log() const {
    return std::filesystem::exists(state_ / "database.log") ? read_text(state_ / "database.log")
                                                            : "";
  }
  void fail_at(const std::string& pattern, int nth = 1) const {
    write_text(state_ / "fail-at", pattern + "\n" + std::to_string(nth) + "\n");
  }
  // Whether a term-at or fail-at hook is still waiting for its call.
  bool hook_pending() const {
    return std::filesystem::exists(state_ / "term-at") ||
           std::filesystem::exists(state_ / "fail-at");
  }
  std::string running_log() const {
    return std::filesystem::exists(state_ / "running.log") ? read_text(state_ / "running.log") : "";
  }
  std::filesystem::path slow_begun() const { return state_ / "slow-begun"; }
  std::string calls() const {
    return std::filesystem::exists(state_ / "argv.log") ? read_text(state_ / "argv.log") : "";
  }

 private:
  static std::string word(const std::string& text, int n) {
    std::istringstream in(text);
    std::string w;
    for (int i = 0; i <= n; ++i) {
      if (!(in >> w)) return {};
    }
    return w;
  }

  static constexpr const char* kBody = R"SH(C="$S/containers"
if [ "$(basename "$0")" = cp ]; then ARGS="cp $*"; else ARGS="$*"; fi
printf '%s\n' "$ARGS" >> "$S/argv.log"
case "$ARGS" in start*|cp*)
  up=""
  for f in "$C"/*; do
    [ -f "$f" ] || continue
    read -r _ _ st _ < "$f"; [ "$st" = running ] && up="$up $(basename "$f")"
  done
  printf '%s |%s\n' "$ARGS" "$up" >> "$S/running.log";;
esac
if [ -n "$DB" ]; then
  if [ ! -d "$DB" ]; then db=missing; elif [ -f "$DB/MIGRATED" ]; then db=migrated
  elif [ -f "$DB/FRESH" ]; then db=fresh; else db=kept; fi
  printf '%s | %s\n' "$ARGS" "$db" >> "$S/database.log"
fi
# The n-th call matching the hook file's first line: true once, and the hook is used up.
nth_match() {
  [ -f "$S/$1" ] || return 1
  pat=$(sed -n 1p "$S/$1"); nth=$(sed -n "$2p" "$S/$1")
  case "$pat" in
  *'$') [ "$ARGS" = "${pat%?}" ] || return 1;;
  *) case "$ARGS" in "$pat"*) ;; *) return 1;; esac;;
  esac
  n=$(( $(cat "$S/$1-seen" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$S/$1-seen"
  [ "$n" = "$nth" ] || return 1
  HOOK_LINE2=$(sed -n 2p "$S/$1")
  rm -f "$S/$1" "$S/$1-seen"
  return 0
}
kill_hook() {
  [ -f "$S/kill-at" ] || return 0
  [ "$(sed -n 2p "$S/kill-at")" = "$1" ] || return 0
  nth_match kill-at 3 || return 0
  kill -KILL "$PPID"
  exit 1
}
kill_hook before
if [ "$(basename "$0")" != cp ] && [ -f "$S/engine-down" ]; then
  echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?" >&2
  exit 1
fi
if [ -f "$S/refuse-at" ] && case "$ARGS" in "$(sed -n 1p "$S/refuse-at")"*) true;; *) false;; esac; then
  echo "Error response from daemon: refused by the test" >&2
  exit 1
fi
if nth_match fail-at 2; then
  echo "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?" >&2
  exit 1
fi
if [ -f "$S/slow-at" ]; then
  pat=$(sed -n 1p "$S/slow-at")
  case "$ARGS" in "$pat"*)
    secs=$(sed -n 2p "$S/slow-at"); rm -f "$S/slow-at"; touch "$S/slow-begun"; sleep "$secs";;
  esac
fi
if [ "$(basename "$0")" = cp ]; then
  /bin/cp "$@"
  rc=$?
  kill_hook after
  exit $rc
fi
nosuch() { echo "Error: No such container: $1" >&2; }
# The name of the container a name or an id names, or nothing.
named() {
  [ -f "$C/$1" ] && { echo "$1"; return; }
  for f in "$C"/*; do
    [ -f "$f" ] || continue
    read -r fid _ < "$f"; [ "$fid" = "$1" ] && { basename "$f"; return; }
  done
}
step() {
  case "$1" in
  image)
    case "$3" in *absent*) echo "Error: No such image: $3" >&2; return 1;; esac
    echo '[{}]';;
  pull)
    case "$2" in *absent*) echo "pull access denied for $2" >&2; return 1;; esac;;
  inspect)
    eval "n=\${$#}"; n=$(named "$n")
    [ -n "$n" ] || { eval "nosuch \${$#}"; return 1; }
    read -r id image status token restart < "$C/$n"
    running=false; [ "$status" = running ] && running=true
    timeout=null; [ -f "$S/stop-timeout" ] && timeout=$(cat "$S/stop-timeout")
    health=healthy
    case "$image" in *bad*) health=unhealthy;; esac
    case "$image" in *strict*) [ -n "$DB" ] && [ -f "$DB/MIGRATED" ] && health=unhealthy;; esac
    labels='{}'; [ "${token:--}" != - ] && labels="{\"io.tarnwell.apply-token\":\"$token\"}"
    printf '[{"Id":"%s","State":{"Status":"%s","Running":%s,"Health":{"Status":"%s"}},"Config":{"Image":"%s","Labels":%s,"StopTimeout":%s},"HostConfig":{"RestartPolicy":{"Name":"%s"}},"NetworkSettings":{"Networks":{}}}]\n' \
      "$id" "$status" "$running" "$health" "$image" "$labels" "$timeout" "${restart:-no}";;
  create)
    n=$3; eval "image=\${$#}"
    token=-; restart=no; prev=""
    for a in "$@"; do
      [ "$prev" = --label ] && case "$a" in io.tarnwell.apply-token=*) token=${a#*=};; esac
      [ "$prev" = --restart ] && restart=$a
      prev=$a
    done
    if [ -f "$C/$n" ]; then
      echo "Conflict. The container name \"/$n\" is already in use" >&2; return 1
    fi
    id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    echo "$id $image created $token $restart" > "$C/$n"
    echo "$id";;
  start|stop|kill)
    eval "ref=\${$#}"
    n=$(named "$ref"); [ -n "$n" ] || { nosuch "$ref"; return 1; }
    read -r id image status token restart < "$C/$n"
    if [ "$1" = start ]; then
      status=running
      case "$image" in *migrates*) [ -n "$DB" ] && touch "$DB/MIGRATED";; esac
      case "$image" in *init*)
        if [ -n "$DB" ] && [ ! -e "$DB" ]; then
          mkdir -p "$DB" && echo fresh > "$DB/PG_VERSION" && touch "$DB/FRESH"
        fi;;
      esac
    else
      status=exited
    fi
    echo "$id $image $status ${token:--} ${restart:-no}" > "$C/$n";;
  update)
    eval "ref=\${$#}"
    case "$2" in --restart=*) policy=${2#*=};; --restart) policy=$3;; *) return 1;; esac
    n=$(named "$ref"); [ -n "$n" ] || { nosuch "$ref"; return 1; }
    read -r id image status token restart < "$C/$n"
    echo "$id $image $status ${token:--} $policy" > "$C/$n";;
  rename)
    n=$(named "$2"); [ -n "$n" ] || { nosuch "$2"; return 1; }
    [ -f "$C/$3" ] && { echo "Error: the name $3 is already in use" >&2; return 1; }
    mv "$C/$n" "$C/$3";;
  rm)
    n=$(named "$3"); [ -n "$n" ] || { nosuch "$3"; return 1; }
    rm -f "$C/$n";;
  logs)
    echo "the last lines of $4";;
  esac
}
if nth_match term-at 3; then
  kill -TERM "$PPID"
  # The engine took the request with the container the name named then.
  case "$1" in start|stop|kill)
    if [ $# = 2 ] && n=$(named "$2") && [ -n "$n" ]; then read -r rid _ < "$C/$n"; set -- "$1" "$rid"; fi;;
  esac
  if [ "$HOOK_LINE2" = 0 ]; then
    step "$@" >/dev/null 2>&1
  elif [ "$HOOK_LINE2" = drop ]; then
    :
  else
    (sleep "$HOOK_LINE2"; step "$@") </dev/null >/dev/null 2>&1 &
  fi
  kill -TERM $$
  exit 143
fi
step "$@"
rc=$?
kill_hook after
exit $rc
)SH";

  std::filesystem::path state_;
};

}  // namespace tarn::test
