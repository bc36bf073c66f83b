/*
 * Reads, checks, writes and locates the worker's small JSON state file. Loading goes from a
 * size-capped read through a UTF-8 check and a strict decoder to a version check, and saving
 * renders the state as text and replaces the file atomically. load_worker_state and
 * save_worker_state take no lock themselves, so a caller that changes the state has to hold
 * worker_state_lock() around both; read_local_models_path takes it on its own, and must not be
 * called by a holder.
 */
#include "manifest/worker_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/fs.hpp"
#include "core/json_decode.hpp"
#include "core/util.hpp"
#include "manifest/json_text.hpp"
#include "manifest/led_effect.hpp"

namespace tarn::manifest {

namespace jd = json::jd;

namespace bj = boost::json;
using jd::Done;
using jd::Reader;

namespace {

constexpr std::string_view kDefaultWorkerStatePath = "/etc/tarnwell/worker-state.json";

// Fills a default state member by member through callbacks that capture it by reference. Errors
// leave as plain text, and a half-filled state is dropped with them. The version is stored here
// but judged by load_worker_state.
std::expected<WorkerLocalState, std::string> decode_worker_state(std::string_view text) {
  WorkerLocalState st;
  Reader r(text);
  auto d = jd::read_struct(
      r, "struct WorkerLocalState",
      {
          {"version",
           [&](Reader& rr) -> Done {
             auto n = rr.read_unsigned(UINT32_MAX, "u32");
             if (!n) return jd::fail(n.error());
             st.version = static_cast<std::uint32_t>(*n);
             return {};
           },
           true},
          {"localModelsPath",
           [&](Reader& rr) -> Done {
             auto null = rr.read_null_if_present();
             if (!null) return jd::fail(null.error());
             // An explicit null means the same as leaving the member out: no recorded folder.
             if (*null) {
               st.local_models_path.reset();
               return {};
             }
             auto s = rr.read_string();
             if (!s) return jd::fail(s.error());
             st.local_models_path = std::move(*s);
             return {};
           }},
          {"ledEffects",
           [&](Reader& rr) -> Done {
             st.led_effects.clear();
             return rr.read_array("a sequence", [&]() -> Done {
               // The start index is taken after this call and the end index after the entry's
               // reader returns, so the slice between them covers just this one entry of the
               // array.
               rr.peek_value_start();
               const std::size_t start = rr.index();
               auto e = read_persisted_led_effect(rr);
               if (!e) return jd::fail(e.error());
               // The entry is kept as written; it has been read strictly, so it parses.
               st.led_effects.push_back(bj::parse(rr.text().substr(start, rr.index() - start)));
               return {};
             });
           }},
      },
      true);
  // The end check runs only when the struct was read, so an earlier error is the one reported.
  if (d) d = r.end();
  if (!d) return std::unexpected(d.error().text());
  return st;
}

}  // namespace

bool WorkerLocalState::eq(const WorkerLocalState& other) const {
  return version == other.version && local_models_path == other.local_models_path &&
         led_effects == other.led_effects;
}

// For example, /srv/node/manifest.json gives /srv/node/worker-state.json, while a bare
// manifest.json has an empty parent and gives the relative worker-state.json. An empty path or "/"
// takes the default.
fs::path worker_state_path(const fs::path& manifest) {
  if (manifest.empty() || manifest == manifest.root_path()) {
    return fs::path(kDefaultWorkerStatePath);
  }
  return manifest.parent_path() / "worker-state.json";
}

core::Guarded<WorkerStateToken>& worker_state_lock() {
  // One lock for the process, built on the first call; C++ makes that first construction
  // thread-safe.
  static core::Guarded<WorkerStateToken> lock;
  return lock;
}

std::expected<WorkerLocalState, core::IoError> load_worker_state(const fs::path& path) {
  auto text = core::read_named_file(path, kWorkerStateMaxBytes);
  if (!text) {
    // Only "no such file" counts as a fresh state. Other read errors are passed on, or a caller
    // could take an unreadable file for an empty one and save over it.
    if (text.error().os_error() == ENOENT) return WorkerLocalState{};
    return std::unexpected(text.error());
  }
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(core::IoError("stream did not contain valid UTF-8"));
  }
  auto st = decode_worker_state(*text);
  if (!st) return std::unexpected(core::IoError(st.error()));
  // This comes after the whole decode, so a file of another version that also has undeclared
  // members fails with the decoder's message instead.
  if (st->version != 1) {
    return std::unexpected(
        core::IoError(fmt::format("unsupported worker state version {}", st->version)));
  }
  return std::move(*st);
}

// Leaves out an unset folder and an empty effect list, which load back as the same state. The
// version is written in all cases because the decoder requires it.
std::string worker_state_to_text(const WorkerLocalState& state) {
  bj::object o;
  o["version"] = std::uint64_t{state.version};
  if (state.local_models_path) o["localModelsPath"] = *state.local_models_path;
  if (!state.led_effects.empty()) {
    bj::array a;
    for (const auto& e : state.led_effects) a.push_back(e);
    o["ledEffects"] = std::move(a);
  }
  return write_json_pretty(o) + "\n";
}

std::expected<void, core::IoError> save_worker_state(const fs::path& path,
                                                     const WorkerLocalState& state) {
  if (path.empty() || path == path.root_path()) {
    return std::unexpected(core::IoError("worker state path has no parent"));
  }
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, which means the current directory, so there is nothing
  // to create.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  }
  // A per-process temporary name: during a handover the old worker and its replacement may
  // both save, and a shared fixed name let one truncate the other's file before its rename.
  return core::atomic_write(path, worker_state_to_text(state), 0600);
}

std::expected<std::optional<std::string>, core::IoError> read_local_models_path(
    const fs::path& manifest) {
  // The guard lives until the return, so the load cannot fall between another holder's load and
  // save.
  auto guard = worker_state_lock().lock();
  if (guard.poisoned())
    return std::unexpected(core::IoError(std::string(kWorkerStateLockPoisoned)));
  auto st = load_worker_state(worker_state_path(manifest));
  if (!st) return std::unexpected(st.error());
  return st->local_models_path;
}

bool has_owner_only_mode(const fs::path& path) {
  struct stat st {};
  // A missing file gives false as well, which steers a caller that skips unchanged saves towards
  // writing it.
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 0777) == 0600;
}

}  // namespace tarn::manifest
