// The identity store: what the node learned when it enrolled (client certificate chain,
// private key, controller CA, identity.json), the installation id, and the health-status
// writes enrollment makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarn::identity {

namespace fs = std::filesystem;
using core::Result;
using core::Status;
using core::WorkerError;

// identity.json: six strings, written in this order.
struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;  // RFC 3339 UTC expiry of cert.pem
  std::string spki_pin;   // pin of the controller CA
  std::string controller_url;
  bool operator==(const IdentityMeta&) const = default;
};

// Pretty JSON with two-space indentation and no final newline.
std::string write_identity_meta(const IdentityMeta& meta);
// Strict reader: every member a string, none missing or repeated; unknown members ignored.
std::expected<IdentityMeta, std::string> parse_identity_meta(std::string_view text);

// The persisted identity; PEM texts exactly as read.
struct Identity {
  IdentityMeta meta;
  std::string cert_pem;
  std::string key_pem;
  std::string ca_pem;
};

// What a successful enrollment returns (the controller's answer to /enroll).
struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string certificate;  // issued chain, leaf first
  std::string ca;
  std::string spki_pin;
  std::string not_after;
};

// File names inside the identity directory.
inline constexpr std::string_view kIdentityJson = "identity.json";
inline constexpr std::string_view kCertPem = "cert.pem";
inline constexpr std::string_view kKeyPem = "key.pem";
inline constexpr std::string_view kCaPem = "ca.pem";

// The lock file beside them. It is never removed: a writer that removed it while another
// waited on it would let a third lock a new file and write beside the second.
inline constexpr std::string_view kIdentityLock = "identity.lock";

// How long a writer waits for the lock, asking again every kIdentityLockPoll. Holders hold it
// only across local file writes; one that holds it longer (an `enroll` process stopped in
// the middle of its write) must not hold the worker's renewal, or its stop, with it.
inline constexpr std::chrono::milliseconds kIdentityLockWait = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kIdentityLockPoll{50};

// TARN_IDENTITY_DIR when set (unchanged, even empty or relative), else
// /etc/tarnwell/identity. Read on every call.
fs::path identity_dir();

// NotEnrolled exactly when identity.json is missing; IdentityStore for anything else.
Result<Identity> load_identity(const fs::path& dir);

// The id this node writes into what it leaves for itself and others to find again (a
// staging's claim record and ownership record, the node id of its reports): the worker id it
// enrolled under. Whatever looks for this node's own records compares with this id, never
// with another name of the node (the node-id file).
const std::string& node_writer_id(const Identity& id);

// Held by every writer of the identity files for the whole of its write (and, for renewal,
// the check before it): an exclusive flock on `identity.lock` in the identity directory, so
// that the `enroll` command in a process of its own, this process's enrolments and its
// renewal never write there at once. Within the process a mutex, taken after the flock,
// orders the writers too, so the exclusion does not rest on how a file system carries flock
// between descriptors of one process. Released when destroyed.
// Why a writer has no write lock: Io naming the lock file.
struct IdentityLockFailure {
  WorkerError error;
  // The wait ended without the lock: another writer held it for the whole wait, or this
  // writer was asked to stop. Nothing is wrong with the lock file, and a later try may get
  // it; otherwise the lock file could not be opened or is not the writers' own.
  bool wait_ended = false;
};

class IdentityWriteLock {
 public:
  IdentityWriteLock(IdentityWriteLock&& other) noexcept;
  IdentityWriteLock& operator=(IdentityWriteLock&&) = delete;
  ~IdentityWriteLock();

 private:
  friend std::expected<IdentityWriteLock, IdentityLockFailure> lock_identity_for_writing(
      const fs::path& dir, std::chrono::milliseconds wait);
  explicit IdentityWriteLock(int fd) : fd_(fd) {}
  std::unique_lock<std::mutex> in_process_;
  int fd_ = -1;
};

// Waits, blocking the calling thread, until this writer holds the lock, asking every
// kIdentityLockPoll for at most `wait`, and no longer once the caller of the blocking job
// has gone (`rt::blocking_stop_requested`) or the process is ending: never call it on a
// runtime thread. The lock file is created 0600 when missing and opened without following a
// link; it must be a regular file with one link, owned by root or this user. Under root, a
// regular single-link lock file of another owner (left by a run under that user) is taken
// over: given to root and made 0600, through the descriptor that was checked.
std::expected<IdentityWriteLock, IdentityLockFailure> lock_identity_for_writing(
    const fs::path& dir, std::chrono::milliseconds wait = kIdentityLockWait);

// Writes a fresh enrollment under the identity's write lock: key.pem, cert.pem, ca.pem, then
// identity.json last, so an interrupted enrollment leaves the node not enrolled. Every file is
// replaced atomically. Without the lock (`lock_wait` ran out, a stop) nothing is written, and
// the enrollment fails as a failed write does.
Status persist_identity(const fs::path& dir, std::string_view controller_host,
                        std::uint16_t controller_port, const EnrollResponse& response,
                        std::string_view key_pem,
                        std::chrono::milliseconds lock_wait = kIdentityLockWait);

// The atomic private write (0600) every secret file of the worker goes through.
Status write_secret_file(const fs::path& target, std::string_view bytes);

// A fresh UUID v4, or CertificateGeneration when the random source fails.
Result<std::string> random_uuid();

// TARN_MACHINE_ID_FILE when set, else /etc/tarnwell/machine-id.
fs::path installation_id_path();
// The installation id: read from its file, or created once (never replacing a file that
// another process created first).
Result<std::string> installation_id();
Result<std::string> installation_id_at(const fs::path& path);

// Health-status writes of enrollment.
void set_awaiting_enrollment(bool awaiting);
void set_explicit_token_required();

}  // namespace tarn::identity
