/*
 * Creates the record that opens a handover and removes it when the handover is given up.
 * prepare_handover_record lets only the holder of the node lock proceed, chooses the replacement's
 * port and gathers secrets and process identity before it takes the state lock, so a failure up to
 * there leaves any existing record alone. Under that lock it clears a stale record, creates the
 * new one and then arms the health-yield signal. remove_aborted_handover_record is the
 * counterpart: it deletes only a record this process made and disarms the signal.
 */
#include "selfupdate/handover/prepare.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/util.hpp"
#include "health/health_endpoint.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;

// The node lock file holds a process id and a line feed; anything longer is not one.
constexpr std::size_t kNodeLockTextCap = 64;

// Reads to the end of the file. An empty file gives an empty string, which the parser then
// rejects; a read error gives nullopt.
std::optional<std::string> read_small(int fd) {
  std::string text;
  std::array<char, kNodeLockTextCap> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so an oversized file is given up after at most 128 bytes. Exactly
    // 64 bytes still pass.
    if (text.size() > kNodeLockTextCap) return std::nullopt;
  }
}

HandoverResult<> fsync_record(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return handover_fail(
          HandoverError::record_io("persist handover record", core::last_io_error()));
    }
  }
  return {};
}

// Creates the record exclusively (a record that appeared meanwhile is never overwritten) and
// writes it to disk; a failed write removes the file again, so nothing this call created
// stays behind.
HandoverResult<> create_record_file(const fs::path& path, const std::string& bytes) {
  // Mode 0600 because the record carries the handover token, which other users must not read.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return handover_fail(HandoverError::record_io("create handover record", core::last_io_error()));
  }
  HandoverResult<> written;
  if (auto w = core::write_all(fd.get(), bytes); !w) {
    written = handover_fail(HandoverError::record_io("persist handover record", w.error()));
  } else {
    written = fsync_record(fd.get());
  }
  if (!written) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return written;
}

// Under the state lock: a record already in place must be stale to be replaced.
HandoverResult<> clear_stale_record(const PreparedHandover& p, std::uint64_t now_ms) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as present. Errors other than ENOENT
  // go on to the checks below instead of passing for an absent record.
  if (::lstat(p.record_path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto ok = open_handover_record(p.record_path); !ok) return ok;
  auto existing = read_handover_record(p.record_path);
  if (!existing) return handover_fail(std::move(existing.error()));
  // A live record belongs to a handover still under way, so the new one is refused and the message
  // names the generation and state in its way.
  if (existing->is_live(now_ms)) {
    return handover_fail(HandoverError::state(
        fmt::format("worker handover generation {} is still {}", existing->generation,
                    handover_state_text(existing->state))));
  }
  // The claim file goes only after its record is gone. Its own removal is not checked, since there
  // may be no such file.
  if (::unlink(p.record_path.c_str()) != 0) {
    return handover_fail(
        HandoverError::record_io("remove stale handover record", core::last_io_error()));
  }
  ::unlink(p.claim_path.c_str());
  return {};
}

HandoverResult<> remove_own_record(const PreparedHandover& p) {
  auto lock = HandoverStateLock::take(p.record_path.parent_path());
  if (!lock) return handover_fail(std::move(lock.error()));
  auto record = read_handover_record(p.record_path);
  if (!record) return handover_fail(std::move(record.error()));
  // Generation, token and old PID must match what was prepared, and the PID must be that of the
  // calling process. A record that has since taken the place of this one therefore stays.
  const bool own = record->generation == p.record.generation && record->token == p.record.token &&
                   record->old_pid == p.record.old_pid &&
                   p.record.old_pid == static_cast<std::uint32_t>(::getpid());
  if (!own) {
    return handover_fail(
        HandoverError::state("refusing to remove a handover owned by another generation"));
  }
  ::unlink(p.claim_path.c_str());
  if (::unlink(p.record_path.c_str()) != 0) {
    return handover_fail(
        HandoverError::record_io("remove aborted handover record", core::last_io_error()));
  }
  return {};
}

}  // namespace

std::optional<std::uint32_t> parse_node_lock_holder(std::string_view text) {
  text = core::trim(text);
  if (text.empty()) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars stops at the first character that is no digit, so the end must be checked: "4242\n"
  // is trimmed and gives 4242, while "42x" is refused. A number beyond 32 bits, such as
  // 4294967296, sets ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

std::uint16_t handover_data_port_from_text(std::optional<std::string_view> text) {
  if (!text) return kDefaultHandoverDataPort;
  auto port = core::parse_u16(*text);
  // Port 0 would let the system choose at bind time, but the record has to name a definite port.
  if (!port || *port == 0) return kDefaultHandoverDataPort;
  return *port;
}

std::uint16_t handover_data_port() {
  auto value = core::env_nonempty(kHandoverDataPortVar);
  if (!value) return kDefaultHandoverDataPort;
  return handover_data_port_from_text(*value);
}

// Needs two proofs: the file names this PID, and a new attempt to lock it is refused. The PID
// alone could be left over from an earlier process with the same number, and the refusal alone
// could come from another process's lock.
bool owns_node_lock(const fs::path& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  const uid_t euid = ::geteuid();
  // Unless running as root, a lock file that belongs to another user is not accepted as evidence.
  if (euid != 0 && st.st_uid != euid) return false;
  auto text = read_small(fd.get());
  if (!text) return false;
  auto holder = parse_node_lock_holder(*text);
  if (!holder || *holder != static_cast<std::uint32_t>(::getpid())) return false;
  // flock belongs to the open file, so this fresh descriptor is refused while the lock
  // holder's descriptor, in this process, holds the lock.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    // Getting the lock shows that nobody held it, so the PID in the file proves nothing; the
    // probe's own lock has just been given back.
    return false;
  }
  // Only this error means that the lock is held; any other failure of flock counts as not owned.
  return errno == EWOULDBLOCK;
}

bool live_handover_exists(const fs::path& runtime_dir) {
  auto record = read_handover_record(runtime_dir / kHandoverRecordFile);
  // A record that is missing or cannot be read counts as no live handover.
  return record && record->is_live(core::now_epoch_ms());
}

HandoverResult<std::string> generate_handover_secret(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (!core::random_bytes(bytes)) {
    return handover_fail(HandoverError::state(
        fmt::format("generate handover secret: {}", core::last_io_error().to_string())));
  }
  std::string hex;
  hex.reserve(2 * n);
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and the length is fixed: 16 bytes
  // give 32 characters.
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

HandoverResult<PreparedHandover> prepare_handover_record(std::string_view expected_digest,
                                                         std::uint16_t old_gateway_port,
                                                         const HandoverSite& site) {
  if (!owns_node_lock(site.node_lock)) {
    return handover_fail(
        HandoverError::state("self-update handover must be prepared by the kernel lock owner"));
  }
  const fs::path& dir = site.runtime_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return handover_fail(
        HandoverError::record_io(fmt::format("create handover directory {}", dir.string()),
                                 core::IoError::from_error_code(ec)));
  }
  const std::uint16_t handover_port = handover_data_port();
  // The choice below needs two different ports. With 8300 and 9000, an old gateway on 8300 sends
  // the replacement to 9000, and one on 9000 sends it back to 8300; if they were equal, it would
  // get the port still in use.
  if (site.data_port == handover_port) {
    return handover_fail(
        HandoverError::state("TARN_HANDOVER_DATA_PORT must differ from TARN_DATA_PORT"));
  }
  // The two ports alternate from one generation to the next.
  const std::uint16_t replacement_port =
      old_gateway_port == site.data_port ? handover_port : site.data_port;

  auto generation = generate_handover_secret(16);
  if (!generation) return handover_fail(std::move(generation.error()));
  auto token = generate_handover_secret(32);
  if (!token) return handover_fail(std::move(token.error()));
  const std::uint64_t now = core::now_epoch_ms();
  auto self = current_process_identity();
  if (!self) return handover_fail(std::move(self.error()));

  PreparedHandover p;
  p.record_path = dir / kHandoverRecordFile;
  p.claim_path = dir / kHandoverClaimFile;
  HandoverRecord& r = p.record;
  r.generation = std::move(*generation);
  r.token = std::move(*token);
  r.expected_artifact_sha256 = std::string(expected_digest);
  r.old_pid = static_cast<std::uint32_t>(self->pid);
  // A PID can be reused after its process ends; together with the start ticks it still identifies
  // this one.
  r.old_start_ticks = self->start_ticks;
  r.gateway_port = replacement_port;
  r.old_gateway_port = old_gateway_port;
  r.created_at_ms = now;
  r.expires_at_ms = now + kHandoverLifetimeMs;
  r.state = HandoverState::Prepared;

  // Held until the function returns, so no other holder can put a record in place between the
  // stale check and the creation.
  auto lock = HandoverStateLock::take(dir);
  if (!lock) return handover_fail(std::move(lock.error()));
  if (auto cleared = clear_stale_record(p, now); !cleared) {
    return handover_fail(std::move(cleared.error()));
  }
  if (auto created = create_record_file(p.record_path, encode_handover_record(r)); !created) {
    return handover_fail(std::move(created.error()));
  }
  // Armed only once the record is on disk, so the failure returns above leave the signal as it
  // was.
  health::HealthYieldSignal::global().arm();
  return p;
}

void remove_aborted_handover_record(const PreparedHandover& prepared) {
  // A record path without a directory, as in a default PreparedHandover, gives no place to take
  // the state lock, so only the signal is disarmed.
  if (!prepared.record_path.parent_path().empty()) {
    // The discard reports nothing: a record that is gone or another generation's is left
    // as it is.
    (void)remove_own_record(prepared);
  }
  health::HealthYieldSignal::global().disarm();
}

}  // namespace tarn::selfupdate
