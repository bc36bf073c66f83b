/*
 * Keeps an interrupted container apply recoverable, by turning its state into JSON on disk and
 * back, and serialises applies through a lock file. A caller takes the lock first, then reads any
 * record left behind, and writes and finally removes its own while still holding it; the read,
 * write and remove functions do not check for the lock. Text read from disk passes through one
 * strict reader, which checks each value it keeps before docker arguments or directory renames are
 * built from it. Failures come back as text for the caller to report.
 */
#include "apps/apply_record.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;

// The reader accepts exactly this number, so a key added under it must be optional and have a
// defined meaning when absent.
constexpr std::uint64_t kRecordVersion = 1;
// A record is a few hundred bytes; a larger file is not one.
constexpr std::size_t kRecordMaxBytes = 64 * 1024;
// Also bounds how late a waiting apply notices a shutdown: roughly one interval.
constexpr auto kRecordLockPoll = std::chrono::milliseconds(100);

// `+=` extends the file name where `/` would add a component: app-apply.json gives
// app-apply.json.lock beside it. The lock needs its own file because each write replaces the
// record, and a flock stays with the old inode.
fs::path lock_path(const fs::path& record) {
  fs::path p = record;
  p += ".lock";
  return p;
}

// [a-zA-Z0-9][a-zA-Z0-9_.-]*, as docker names containers.
bool is_container_name(std::string_view name) {
  // The first character must be a letter or digit, so "-v" or "--rm" is refused. The cast matters
  // because isalnum is undefined for negative char values.
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// Accepts 1 to 64 lower-case hex digits, wider than the 32 that new_apply_token draws. An
// upper-case "A" is refused.
bool is_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (const char c : token) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

std::string io_text(const core::IoError& e) {
  return e.to_string();
}

json::Object file_time_value(const FileTime& t) {
  return json::Object{{"sec", t.sec}, {"nsec", t.nsec}};
}

// {"sec": S, "nsec": N}, N below a second; nothing when absent.
std::expected<std::optional<FileTime>, std::string> file_time_from(const json::Object& o,
                                                                   std::string_view key) {
  // Only a missing key counts as absent; an explicit null is not an object and is an error, unlike
  // "previous" and "database", where null is accepted.
  const auto* v = o.if_contains(key);
  if (!v) return std::optional<FileTime>();
  if (!v->is_object()) return std::unexpected(fmt::format("{} must be an object", key));
  auto sec = json::req_i64(v->as_object(), "sec");
  if (!sec) return std::unexpected(fmt::format("{}: {}", key, sec.error()));
  auto nsec = json::req_u64(v->as_object(), "nsec");
  if (!nsec) return std::unexpected(fmt::format("{}: {}", key, nsec.error()));
  // The bound also makes the narrowing below lossless, since 999,999,999 fits in 32 bits.
  if (*nsec >= 1'000'000'000) return std::unexpected(fmt::format("{}: nsec out of range", key));
  return std::optional<FileTime>(FileTime{*sec, static_cast<std::uint32_t>(*nsec)});
}

json::Object identity_value(const FolderIdentity& id) {
  json::Object o{{"inode", id.inode}};
  // A folder without a known birth time gets no "born" key, since a null there would fail to read
  // back.
  if (id.born) o["born"] = file_time_value(*id.born);
  return o;
}

// {"inode": N, "born": {…}} with "born" optional; nothing when absent.
std::expected<std::optional<FolderIdentity>, std::string> identity_from(const json::Object& o,
                                                                        std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::optional<FolderIdentity>();
  if (!v->is_object()) return std::unexpected(fmt::format("{} must be an object", key));
  auto inode = json::req_u64(v->as_object(), "inode");
  if (!inode) return std::unexpected(fmt::format("{}: {}", key, inode.error()));
  // Errors gain a prefix at each level, for example "dir_identity: born: nsec out of range".
  auto born = file_time_from(v->as_object(), "born");
  if (!born) return std::unexpected(fmt::format("{}: {}", key, born.error()));
  return std::optional<FolderIdentity>(FolderIdentity{*inode, *born});
}

// Builds the record field by field and stops at the first bad one, so a caller gets a fully
// checked record or none. Unknown keys are ignored.
std::expected<ApplyRecord, std::string> record_from(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("not an object");
  const json::Object& o = v.as_object();
  auto version = json::req_u64(o, "version");
  if (!version) return std::unexpected(version.error());
  if (*version != kRecordVersion) {
    return std::unexpected(fmt::format("unsupported version {}", *version));
  }
  ApplyRecord r;
  auto container = json::req_string(o, "container");
  if (!container) return std::unexpected(container.error());
  // The name goes into docker's argument vector: docker's own name rules, so that it can
  // never read as an option.
  if (!is_container_name(*container)) {
    return std::unexpected(fmt::format("container {} is not a container name", *container));
  }
  r.container = std::move(*container);
  auto token = json::opt_string(o, "token");
  if (!token) return std::unexpected(token.error());
  // An absent token leaves the field empty, meaning that no container is owned. A token present
  // but empty is an error, because is_token refuses it.
  if (*token) {
    if (!is_token(**token)) return std::unexpected(fmt::format("token {} is not a token", **token));
    r.token = std::move(**token);
  }
  if (const auto* p = o.if_contains("previous"); p && !p->is_null()) {
    if (!p->is_object()) return std::unexpected("previous must be an object");
    auto id = json::req_string(p->as_object(), "id");
    if (!id) return std::unexpected(id.error());
    auto running = json::req_bool(p->as_object(), "running");
    if (!running) return std::unexpected(running.error());
    // The policy starts unset, so a record without "restart" stays distinguishable from one that
    // names a policy.
    r.previous = ApplyRecord::Previous{std::move(*id), *running, std::nullopt};
    auto restart = json::opt_string(p->as_object(), "restart");
    if (!restart) return std::unexpected(restart.error());
    if (*restart) {
      // It goes into docker's argument vector: a policy name (and a retry count), never an
      // option.
      if (!restarts_by_itself(**restart)) {
        return std::unexpected(fmt::format("restart {} is not a restart policy", **restart));
      }
      r.previous->restart = std::move(**restart);
    }
  }
  if (const auto* s = o.if_contains("database"); s && !s->is_null()) {
    if (!s->is_object()) return std::unexpected("database must be an object");
    auto dir = json::req_string(s->as_object(), "dir");
    if (!dir) return std::unexpected(dir.error());
    auto snapshot = json::req_string(s->as_object(), "snapshot");
    if (!snapshot) return std::unexpected(snapshot.error());
    // Only the snapshot an apply takes of an absolute database directory: a finish renames
    // these directories.
    const fs::path d(*dir);
    // A path such as "/data/db/" has an empty filename and is refused along with "/", since no
    // sibling name can be formed from it. The comparison is on the path text alone and does not
    // touch the disk.
    if (!d.is_absolute() || d.filename().empty() ||
        fs::path(*snapshot) != sibling_path(d, ".pre-update")) {
      return std::unexpected(
          fmt::format("database {} with snapshot {} is not a database snapshot", *dir, *snapshot));
    }
    r.snapshot = DatabaseSnapshot{d, fs::path(*snapshot)};
    // Optional keys of version 1: what this build noted of the folders, and for an older build's
    // record the time of that build's last write.
    const json::Object& db = s->as_object();
    auto dir_id = identity_from(db, "dir_identity");
    if (!dir_id) return std::unexpected(dir_id.error());
    auto snapshot_id = identity_from(db, "snapshot_identity");
    if (!snapshot_id) return std::unexpected(snapshot_id.error());
    auto older = file_time_from(db, "older_written");
    if (!older) return std::unexpected(older.error());
    r.snapshot->dir_id = *dir_id;
    r.snapshot->snapshot_id = *snapshot_id;
    r.snapshot->older_written = *older;
  }
  if (const auto* passed = o.if_contains("passed"); passed) {
    if (!passed->is_bool()) return std::unexpected("passed must be true or false");
    r.passed = passed->as_bool();
  }
  // The struct's default is false, which would claim that no recovery had begun. Clearing it first
  // makes a missing key read as unknown.
  r.rollback_begun.reset();
  if (const auto* begun = o.if_contains("rollback_begun"); begun) {
    if (!begun->is_bool()) return std::unexpected("rollback_begun must be true or false");
    r.rollback_begun = begun->as_bool();
  }
  return r;
}

}  // namespace

// Only the last component changes, so the record shares the directory of the worker state file.
fs::path apply_record_path(const fs::path& manifest_path) {
  return manifest::worker_state_path(manifest_path).replace_filename("app-apply.json");
}

// Polls with a non-blocking flock so that `stopping` can be asked between tries; a blocking call
// would wait out the other apply. The lock file is left in place on release: unlinking it could
// let two processes hold locks on different inodes under one name.
std::expected<ApplyRecordLock, std::string> ApplyRecordLock::take(
    const fs::path& record, const std::function<bool()>& stopping) {
  const fs::path path = lock_path(record);
  std::error_code ec;
  // The error is not examined here because a directory that could not be made shows up as a failed
  // open just below.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // O_CLOEXEC keeps the descriptor out of executed children, which would otherwise hold the flock
  // after this process dropped it. O_NOFOLLOW refuses a symbolic link in place of the lock file.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(fmt::format("cannot open the apply lock {}: {}", path.string(),
                                       io_text(core::last_io_error())));
  }
  // Another apply (of this worker, the apply subcommand, or the other generation during a
  // handover) holds it until its end.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A held lock and an interrupted call both lead to another try; any other errno ends the wait.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(fmt::format("cannot lock the apply lock {}: {}", path.string(),
                                         io_text(core::last_io_error())));
    }
    // Asked only after a failed try, so a free lock is taken even during shutdown and the caller
    // must check for that itself.
    if (stopping()) return std::unexpected(std::string(kApplyStoppedError));
    std::this_thread::sleep_for(kRecordLockPoll);
  }
  return ApplyRecordLock(std::move(fd));
}

// Sixteen random bytes become 32 hex digits, which is_token accepts. A failed draw is an error
// rather than a token of zeros, which would not be unique to one apply.
std::expected<std::string, std::string> new_apply_token() {
  std::array<unsigned char, 16> bytes{};
  if (!core::random_bytes(bytes)) {
    return std::unexpected(std::string("cannot draw a token for the apply: no random source"));
  }
  return core::to_hex(bytes);
}

// Mirrors record_from: a field added to one must be added to the other, or it is lost when a
// finish rewrites the record.
std::string apply_record_text(const ApplyRecord& record) {
  json::Object o;
  o["version"] = kRecordVersion;
  o["container"] = record.container;
  // Left out when empty, because the reader refuses an empty token.
  if (!record.token.empty()) o["token"] = record.token;
  if (record.previous) {
    json::Object previous{{"id", record.previous->id}, {"running", record.previous->running}};
    if (record.previous->restart) previous["restart"] = *record.previous->restart;
    o["previous"] = std::move(previous);
  } else {
    o["previous"] = nullptr;
  }
  if (record.snapshot) {
    json::Object db{{"dir", record.snapshot->dir.string()},
                    {"snapshot", record.snapshot->snapshot.string()}};
    if (record.snapshot->dir_id) db["dir_identity"] = identity_value(*record.snapshot->dir_id);
    if (record.snapshot->snapshot_id) {
      db["snapshot_identity"] = identity_value(*record.snapshot->snapshot_id);
    }
    if (record.snapshot->older_written) {
      db["older_written"] = file_time_value(*record.snapshot->older_written);
    }
    o["database"] = std::move(db);
  }
  o["passed"] = record.passed;
  // An unknown state is left out rather than written as false, so rewriting an older record keeps
  // it unknown.
  if (record.rollback_begun) o["rollback_begun"] = *record.rollback_begun;
  return json::write(json::Value(std::move(o))) + "\n";
}

std::expected<ApplyRecord, std::string> parse_apply_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return record_from(*parsed);
}

std::expected<void, std::string> write_apply_record(const fs::path& path,
                                                    const ApplyRecord& record) {
  if (auto written = core::atomic_write(path, apply_record_text(record), 0600); !written) {
    return std::unexpected(fmt::format("cannot record the apply in progress in {}: {}",
                                       path.string(), io_text(written.error())));
  }
  return {};
}

std::expected<std::optional<ApplyRecord>, std::string> read_apply_record(const fs::path& path) {
  auto text = core::read_named_file(path, kRecordMaxBytes);
  if (!text) {
    // Only a missing file means that there is nothing to finish. Other failures must stay errors,
    // or a new apply could start over a cut one.
    if (text.error().os_error() == ENOENT) return std::optional<ApplyRecord>();
    return std::unexpected(fmt::format("cannot read the record of an interrupted apply {}: {}",
                                       path.string(), io_text(text.error())));
  }
  auto record = parse_apply_record(*text);
  if (!record) {
    return std::unexpected(fmt::format("the record of an interrupted apply {} is malformed: {}",
                                       path.string(), record.error()));
  }
  return std::optional<ApplyRecord>(std::move(*record));
}

// Removing a record that does not exist succeeds, since fs::remove sets no error for a missing
// file.
std::expected<void, std::string> remove_apply_record(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot remove the apply record {}: {}", path.string(),
                                       core::IoError::from_error_code(ec).to_string()));
  }
  // Makes the removal durable: without it a power loss could bring the record back, and a
  // completed apply would look cut. On failure here the name is already gone, yet the caller gets
  // an error.
  if (auto synced = core::fsync_dir(core::parent_or_dot(path)); !synced) {
    return std::unexpected(fmt::format("cannot remove the apply record {}: {}", path.string(),
                                       io_text(synced.error())));
  }
  return {};
}

}  // namespace tarn::apps
