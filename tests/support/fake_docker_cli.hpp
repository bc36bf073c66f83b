// A stand-in `docker` client for the application apply: a shell script that keeps its
// containers as files ("{state}/containers/{name}" holding "id image status"), so that a
// test can kill the worker at any docker step and look at what a real engine would hold.
// Installed also as `cp`, it runs the real cp behind the same hooks.
//
// Images: a name holding "absent" is neither present nor pullable; a container of an image
// holding "bad" reports its healthcheck unhealthy, one of "strict" does so while the
// database directory holds MIGRATED, which starting an image holding "migrates" writes
// there. Every other running container is healthy.
//
// Hooks, each one file in the state directory:
// - "kill-at": lines pattern, "before" or "after", n: at the n-th call whose arguments
//   (docker's, or "cp ..." for cp) start with the pattern, SIGKILL the caller (the worker
//   running the apply) before or after the step runs.
// - "slow-at": lines pattern, seconds: the first matching call touches "slow-begun" and
//   waits that long before it runs.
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
           const std::string& status) const {
    write_text(state_ / "containers" / name, id + " " + image + " " + status + "\n");
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(state_ / "containers" / name);
  }
  // "id image status", or empty when there is no such container.
  std::string get(const std::string& name) const {
    if (!exists(name)) return {};
    std::string text = read_text(state_ / "containers" / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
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
kill_hook() {
  [ -f "$S/kill-at" ] || return 0
  pat=$(sed -n 1p "$S/kill-at"); when=$(sed -n 2p "$S/kill-at"); nth=$(sed -n 3p "$S/kill-at")
  [ "$when" = "$1" ] || return 0
  case "$ARGS" in "$pat"*) ;; *) return 0;; esac
  n=$(( $(cat "$S/kill-seen" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$S/kill-seen"
  [ "$n" = "$nth" ] || return 0
  rm -f "$S/kill-at" "$S/kill-seen"
  kill -KILL "$PPID"
  exit 1
}
kill_hook before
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
step() {
  case "$1" in
  image)
    case "$3" in *absent*) echo "Error: No such image: $3" >&2; return 1;; esac
    echo '[{}]';;
  pull)
    case "$2" in *absent*) echo "pull access denied for $2" >&2; return 1;; esac;;
  inspect)
    eval "n=\${$#}"
    [ -f "$C/$n" ] || { nosuch "$n"; return 1; }
    read -r id image status < "$C/$n"
    running=false; [ "$status" = running ] && running=true
    health=healthy
    case "$image" in *bad*) health=unhealthy;; esac
    case "$image" in *strict*) [ -n "$DB" ] && [ -f "$DB/MIGRATED" ] && health=unhealthy;; esac
    printf '[{"Id":"%s","State":{"Status":"%s","Running":%s,"Health":{"Status":"%s"}},"Config":{"Image":"%s"},"NetworkSettings":{"Networks":{}}}]\n' \
      "$id" "$status" "$running" "$health" "$image";;
  create)
    n=$3; eval "image=\${$#}"
    if [ -f "$C/$n" ]; then
      echo "Conflict. The container name \"/$n\" is already in use" >&2; return 1
    fi
    id=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    echo "$id $image created" > "$C/$n"
    echo "$id";;
  start|stop)
    n=$2; [ -f "$C/$n" ] || { nosuch "$n"; return 1; }
    read -r id image status < "$C/$n"
    if [ "$1" = start ]; then
      status=running
      case "$image" in *migrates*) [ -n "$DB" ] && touch "$DB/MIGRATED";; esac
    else
      status=exited
    fi
    echo "$id $image $status" > "$C/$n";;
  rename)
    [ -f "$C/$2" ] || { nosuch "$2"; return 1; }
    [ -f "$C/$3" ] && { echo "Error: the name $3 is already in use" >&2; return 1; }
    mv "$C/$2" "$C/$3";;
  rm)
    [ -f "$C/$3" ] || { nosuch "$3"; return 1; }
    rm -f "$C/$3";;
  logs)
    echo "the last lines of $4";;
  esac
}
step "$@"
rc=$?
kill_hook after
exit $rc
)SH";

  std::filesystem::path state_;
};

}  // namespace tarn::test
