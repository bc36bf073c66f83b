/*
 * Loads, checks and replaces the host manifest on disk, and records the local models folder in the
 * worker state. Loading goes from bytes through a UTF-8 check and the decoder to an in-memory
 * migration; validation is a separate call, so a loaded manifest may still break its rules. A
 * writer takes lock_manifest first, holds the result across its read and write, and write_manifest
 * then swaps in a new file by rename. The mutex and the temporary-name counter are shared by the
 * whole process.
 */
#include "manifest/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/util.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::manifest {

namespace {

constexpr std::uint16_t kDefaultProxyPort = 8200;
constexpr std::string_view kProxyContainerName = "tarnwell-proxy";
constexpr std::uint64_t kDefaultDrainSecs = 900;
constexpr std::string_view kEnvProxyPublicPort = "TARN_PROXY_PUBLIC_PORT";
constexpr std::string_view kEnvListenAddr = "TARN_LISTEN_ADDR";
// Names the worker itself sets on the proxy container.
constexpr std::string_view kDerivedProxyEnv[] = {"TARN_ROLE", "TARN_LISTEN_ADDR", "TARN_STATE_DIR",
                                                 "TARN_READY_FILE", "TARN_TOKEN"};

// One mutex serves every manifest path. It is not recursive, so a thread that already holds a
// ManifestLock must not ask for another.
std::mutex& manifest_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<std::uint64_t>& temp_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The listen port of a version-1 controller manifest: the first source that gives a
// number; a source that gives 0 settles on the default.
std::uint16_t migrated_proxy_port(const Manifest& m) {
  // Sources are listed by precedence: the public port variable, the listen address, then the two
  // port mappings. A text that is no valid port adds an empty entry, which the loop below passes
  // over.
  std::vector<std::optional<std::uint16_t>> sources;
  if (auto it = m.env.find(std::string(kEnvProxyPublicPort)); it != m.env.end()) {
    sources.push_back(core::parse_u16(core::trim(it->second)));
  }
  if (auto it = m.env.find(std::string(kEnvListenAddr)); it != m.env.end()) {
    std::string_view addr = it->second;
    if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
      addr = addr.substr(colon + 1);
    }
    sources.push_back(core::parse_u16(core::trim(addr)));
  }
  for (const char* key : {"8200", "8200/tcp"}) {
    if (auto it = m.ports.find(key); it != m.ports.end()) sources.push_back(it->second);
  }
  for (const auto& p : sources) {
    if (!p) continue;
    // A 0 stops the search: with a public port of "0" and a listen address ending in 9100 the
    // result is 8200, not 9100.
    return *p == 0 ? kDefaultProxyPort : *p;
  }
  return kDefaultProxyPort;
}

}  // namespace

fs::path manifest_path() {
  if (auto v = core::env_nonempty("TARN_MANIFEST_PATH")) return fs::path(*v);
  return fs::path(kDefaultManifestPath);
}

std::string manifest_file_name(const fs::path& manifest) {
  std::string name = manifest.filename().string();
  if (!core::is_valid_utf8(name)) return "manifest.json";
  return name;
}

fs::path manifest_lock_path(const fs::path& manifest) {
  return manifest.parent_path() / (manifest_file_name(manifest) + ".lock");
}

// The source is left with no mutex and with -1 as its descriptor, so its destructor does nothing
// and the lock is released just once.
ManifestLock::ManifestLock(ManifestLock&& o) noexcept
    : guard_(std::move(o.guard_)), fd_(std::exchange(o.fd_, -1)) {}

ManifestLock::~ManifestLock() {
  if (guard_.owns_lock()) guard_.unlock();
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ManifestLock, core::IoError> lock_manifest(const fs::path& manifest) {
  // The mutex comes first, so threads of this process queue here and only one at a time waits on
  // the file. Each error return below releases it through the guard.
  std::unique_lock<std::mutex> guard(manifest_mutex());
  const fs::path lock_path = manifest_lock_path(manifest);
  // The lock sits on a separate file because write_manifest renames a new file over the manifest,
  // and a flock on the manifest would stay with the replaced one. O_CLOEXEC keeps a program
  // started meanwhile from inheriting the descriptor and with it the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::last_io_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The error is taken before close, which may overwrite errno.
    core::IoError e = core::last_io_error();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return ManifestLock(std::move(guard), fd);
}

bool is_not_found(const core::IoError& e) {
  return e.os_error() == ENOENT;
}

void migrate_manifest(Manifest& m) {
  if (m.schema_version != 1) return;
  if (is_controller_manifest(m) && !m.proxy) {
    // The port must be worked out before the erasures below, since they remove some of its
    // sources.
    const std::uint16_t port = migrated_proxy_port(m);
    m.env.erase(std::string(kEnvListenAddr));
    m.ports.erase("8200");
    m.ports.erase("8200/tcp");
    ProxyContainer p;
    p.container_name = std::string(kProxyContainerName);
    p.listen_port = port;
    p.drain_timeout_secs = kDefaultDrainSecs;
    m.proxy = std::move(p);
  }
  // The version is raised for worker manifests as well, although nothing else in them changes.
  // Nothing is written to disk here.
  m.schema_version = kManifestSchemaVersion;
}

std::expected<Manifest, core::IoError> load_manifest(const fs::path& manifest) {
  auto text = core::read_named_file(manifest, kManifestMaxBytes);
  if (!text) return std::unexpected(text.error());
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(core::IoError("stream did not contain valid UTF-8"));
  }
  auto m = decode_manifest_text(*text);
  if (!m) return std::unexpected(core::IoError(m.error().to_string()));
  migrate_manifest(*m);
  return std::move(*m);
}

std::expected<Manifest, std::string> read_manifest(const fs::path& manifest) {
  auto m = load_manifest(manifest);
  if (!m) return std::unexpected(fmt::format("cannot read manifest: {}", m.error().to_string()));
  return std::move(*m);
}

std::expected<void, std::string> validate_manifest(const Manifest& m) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  // The version goes first, so a manifest of another version gets the advice to regenerate it and
  // not a complaint about one of its fields.
  if (m.schema_version != kManifestSchemaVersion) {
    return fail(fmt::format(
        "manifest.schemaVersion is {}, this worker reads version {}; regenerate it explicitly "
        "with: tarn install --reset-manifest",
        m.schema_version, kManifestSchemaVersion));
  }
  if (core::trim(m.data_root).empty()) return fail("manifest.dataRoot is empty");
  if (core::trim(m.container_name).empty()) return fail("manifest.containerName is empty");
  if (m.peer_serve.max_sessions == 0)
    return fail("manifest.peerServe.maxSessions must be positive");
  const bool controller = is_controller_manifest(m);
  if (controller && !m.proxy) {
    return fail("a controller manifest declares its proxy container (manifest.proxy, PRX-84)");
  }
  if (!controller) {
    if (m.proxy) {
      return fail(
          "manifest.proxy belongs to a controller manifest only (an image and a mode other "
          "than worker)");
    }
    return {};
  }
  // The proxy is present here: a controller without one has failed above, and a manifest of
  // another kind has already returned.
  const ProxyContainer& p = *m.proxy;
  const auto proxy_name = core::trim(p.container_name);
  // Names are compared trimmed, so " app " and "app" count as the same container.
  if (proxy_name.empty() || proxy_name == core::trim(m.container_name)) {
    return fail("manifest.proxy.containerName must be set and differ from the app container's");
  }
  if (p.listen_port == 0) return fail("manifest.proxy.listenPort must be a port in 1..65535");
  if (p.drain_timeout_secs == 0) return fail("manifest.proxy.drainTimeoutSecs must be positive");
  for (const auto& [key, value] : p.env) {
    for (auto derived : kDerivedProxyEnv) {
      if (key == derived) {
        return fail(
            fmt::format("manifest.proxy.env cannot set {}: the worker derives it (PRX-84)", key));
      }
    }
  }
  return {};
}

fs::path manifest_temp_path(const fs::path& manifest, long pid, std::uint64_t counter) {
  return core::parent_or_dot(manifest) /
         fmt::format(".{}.{}.{}.tmp", manifest_file_name(manifest), pid, counter);
}

std::expected<void, WriteManifestError> write_manifest(const Manifest& m,
                                                       const fs::path& manifest) {
  // in_place stays false for every failure before the rename, when the old manifest is still the
  // one on disk.
  auto fail = [](core::IoError e, bool in_place = false) {
    return std::unexpected(WriteManifestError{std::move(e), in_place});
  };
  const std::string text = manifest_to_text(m);
  const fs::path tmp =
      manifest_temp_path(manifest, static_cast<long>(::getpid()), temp_counter().fetch_add(1));
  // O_EXCL refuses a name that already exists. remove_tmp is defined only after this open
  // succeeds, so a file this call did not create is never unlinked.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(core::last_io_error());
  auto remove_tmp = [&] { ::unlink(tmp.c_str()); };

  auto written = core::write_all(fd, text);
  ::close(fd);
  if (!written) {
    remove_tmp();
    return fail(written.error());
  }
  {
    const int rfd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd < 0) {
      core::IoError e = core::last_io_error();
      remove_tmp();
      return fail(std::move(e));
    }
    int rc;
    // The data must reach the disk before the rename; otherwise a crash could leave the manifest's
    // name on an incomplete file. An interrupted sync is simply repeated.
    while ((rc = ::fsync(rfd)) != 0 && errno == EINTR) {
    }
    // Errors are captured before close and unlink, as either may change errno.
    core::IoError e = rc != 0 ? core::last_io_error() : core::IoError{};
    ::close(rfd);
    if (rc != 0) {
      remove_tmp();
      return fail(std::move(e));
    }
  }
  if (::rename(tmp.c_str(), manifest.c_str()) != 0) {
    core::IoError e = core::last_io_error();
    remove_tmp();
    return fail(std::move(e));
  }
  if (auto d = core::fsync_dir(core::parent_or_dot(manifest)); !d) {
    // The temporary file has become the manifest by now, so there is nothing to remove.
    return fail(d.error(), true);
  }
  return {};
}

std::expected<void, core::IoError> save_local_models_path(const fs::path& manifest,
                                                          std::string_view folder) {
  const auto trimmed = core::trim(folder);
  if (trimmed.empty()) return std::unexpected(core::IoError("local models path is empty"));
  // Held until the function returns, so that no other holder can change the state between the load
  // and the save and have its change overwritten.
  auto guard = worker_state_lock().lock();
  if (guard.poisoned()) {
    return std::unexpected(core::IoError(std::string(kWorkerStateLockPoisoned)));
  }
  const fs::path path = worker_state_path(manifest);
  auto loaded = load_worker_state(path);
  if (!loaded) return std::unexpected(loaded.error());
  WorkerLocalState next = loaded->clone();
  next.local_models_path = std::string(trimmed);
  // An unchanged state is still saved when the file's mode is not owner-only, so equality alone
  // does not skip the write.
  if (next.eq(*loaded) && has_owner_only_mode(path)) return {};
  return save_worker_state(path, next);
}

}  // namespace tarn::manifest
