/*
 * Keeps a node's identity on disk as three PEM files and a JSON metadata file, and beside it a
 * separate installation id. A write prepares the directory, takes the write lock, stores the PEM
 * files and puts the metadata last; a load starts from the metadata, so its absence means that the
 * node is not enrolled. The write lock joins a file lock, seen by other processes, with a mutex
 * shared by this process, and is polled so that a waiting writer can be stopped. The installation
 * id is created once and then only read, with a hard link settling races between creators.
 */
#include "identity/identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "health/health_status.hpp"

namespace tarn::identity {
namespace {

namespace bj = boost::json;

constexpr std::string_view kDefaultIdentityDir = "/etc/tarnwell/identity";
constexpr std::string_view kDefaultMachineIdFile = "/etc/tarnwell/machine-id";

// Finds a member repeated at the top level of a JSON object (Boost.JSON keeps only one).
class TopLevelKeys {
 public:
  // Boost's basic_parser takes these four limits from its handler. At the largest size_t they
  // never cut the scan short; the text has already passed json::parse.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // The first repeated name; later repeats do not overwrite it.
  std::optional<std::string> duplicate;

  // Returning true tells the parser to go on. The handlers with nothing to record do only that.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    // Objects and arrays both count, so depth 1 holds the members of the outermost object and no
    // others.
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    // The parser may deliver a key in pieces; they collect here until on_key brings the last one.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    // For {"role":"a","role":"b"} the second insert fails and "role" is reported. In
    // {"x":{"b":1,"b":2}} the repeated key sits at depth 2 and is ignored.
    if (depth_ == 1 && !seen_.insert(key_).second && !duplicate) duplicate = key_;
    // Needed for nested keys too, or the next key would be appended to this one.
    key_.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  int depth_ = 0;
  std::string key_;
  std::set<std::string> seen_;
};

// The error code is dropped because the caller runs this only on text that json::parse has
// accepted. The whole text goes in with one call, hence false for more input to come.
std::optional<std::string> duplicate_top_level_key(std::string_view text) {
  bj::basic_parser<TopLevelKeys> p(bj::parse_options{});
  bj::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().duplicate;
}

WorkerError io_error(core::IoError e) {
  return WorkerError::io(std::move(e));
}

}  // namespace

// Writes the same six names that parse_identity_meta requires. A name changed on one side alone
// would stop stored identities from loading.
std::string write_identity_meta(const IdentityMeta& m) {
  json::Object o;
  o["worker_id"] = m.worker_id;
  o["org_id"] = m.org_id;
  o["role"] = m.role;
  o["not_after"] = m.not_after;
  o["spki_pin"] = m.spki_pin;
  o["controller_url"] = m.controller_url;
  return json::write_pretty(o);
}

std::expected<IdentityMeta, std::string> parse_identity_meta(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(fmt::format("expected an object, found {}", json::type_name(*v)));
  }
  // A file with two worker_id members is refused instead of being settled in favour of either one.
  if (auto dup = duplicate_top_level_key(text)) {
    return std::unexpected(fmt::format("duplicate field `{}`", *dup));
  }
  const json::Object& o = v->get_object();
  IdentityMeta m;
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"worker_id", &m.worker_id},
           {"org_id", &m.org_id},
           {"role", &m.role},
           {"not_after", &m.not_after},
           {"spki_pin", &m.spki_pin},
           {"controller_url", &m.controller_url}}) {
    // Only the six listed names are looked up, so further members in the file do no harm.
    auto s = json::req_string(o, key);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  return m;
}

fs::path identity_dir() {
  // An empty value is honoured (the current directory); only an unset variable falls back.
  if (const char* v = std::getenv("TARN_IDENTITY_DIR")) return fs::path(v);
  return fs::path(kDefaultIdentityDir);
}

Result<Identity> load_identity(const fs::path& dir) {
  const fs::path meta_path = dir / kIdentityJson;
  struct stat st;
  // This file stands for the whole identity, since persist_identity writes it last. Every failed
  // stat counts as not enrolled; once the file is there, an unreadable PEM file is a store error
  // instead.
  if (::stat(meta_path.c_str(), &st) != 0) return core::fail(WorkerError::not_enrolled());
  auto text = core::read_file(meta_path);
  if (!text) return core::fail(WorkerError::identity_store(text.error().to_string()));
  auto meta = parse_identity_meta(*text);
  if (!meta)
    return core::fail(WorkerError::identity_store(fmt::format("identity.json: {}", meta.error())));
  Identity id;
  id.meta = std::move(*meta);
  for (auto [name, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {kKeyPem, &id.key_pem}, {kCertPem, &id.cert_pem}, {kCaPem, &id.ca_pem}}) {
    auto pem = core::read_file(dir / name);
    if (!pem) {
      return core::fail(
          WorkerError::identity_store(fmt::format("{}: {}", name, pem.error().to_string())));
    }
    *out = std::move(*pem);
  }
  return id;
}

const std::string& node_writer_id(const Identity& id) {
  return id.meta.worker_id;
}

Status write_secret_file(const fs::path& target, std::string_view bytes) {
  if (auto w = core::write_secret_file(target, bytes); !w) return core::fail(io_error(w.error()));
  return {};
}

// The source is left with -1, so only the new owner closes the descriptor and thereby ends the
// file lock.
IdentityWriteLock::IdentityWriteLock(IdentityWriteLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

IdentityWriteLock::~IdentityWriteLock() {
  // Closing the descriptor lets the flock go; the mutex goes after it.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::string_view kIdentityLog = "identity";

// One mutex for the whole process whatever the directory, so writers to different directories
// exclude each other too.
std::mutex& identity_write_mutex() {
  static std::mutex in_process;
  return in_process;
}

// Busy means try again later; a genuine failure travels as the IoError instead.
enum class LockTry { Held, Busy };

// One try for the file lock, then the mutex, by every writer in this order: a writer of this
// process waits where one of another process does. A busy mutex lets the file lock go again,
// so that no try ever blocks.
std::expected<LockTry, core::IoError> try_identity_lock(int fd,
                                                        std::unique_lock<std::mutex>& in_process) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // An interrupted call is treated as busy, so the polling loop checks for a stop request before
    // it tries again.
    if (errno == EWOULDBLOCK || errno == EINTR) return LockTry::Busy;
    return std::unexpected(core::last_io_error());
  }
  std::unique_lock mutex(identity_write_mutex(), std::try_to_lock);
  if (!mutex.owns_lock()) {
    (void)::flock(fd, LOCK_UN);
    return LockTry::Busy;
  }
  // Handed over only when both locks are held, so after Busy or an error the caller's mutex handle
  // is still unowned.
  in_process = std::move(mutex);
  return LockTry::Held;
}

// Whether the writer waiting for the lock should give up: its caller has gone, or the process
// is ending (SIGTERM); neither waits on a writer that holds the lock.
bool lock_wait_stopped() {
  return rt::blocking_stop_requested() || core::process_shutdown_begun();
}

}  // namespace

// The directory must exist already. The first try comes before any look at the clock, so a wait of
// zero still gets a free lock.
std::expected<IdentityWriteLock, IdentityLockFailure> lock_identity_for_writing(
    const fs::path& dir, std::chrono::milliseconds wait) {
  // The lock file stays in place after use: unlinking it could leave two writers holding locks on
  // different files of the same name.
  const fs::path path = dir / kIdentityLock;
  // The flag tells a caller that the wait was given up or ran out, as opposed to trouble with the
  // lock file itself.
  auto failed = [&](const core::IoError& e,
                    bool wait_ended =
                        false) -> std::expected<IdentityWriteLock, IdentityLockFailure> {
    return std::unexpected(IdentityLockFailure{
        io_error(core::IoError(e.os_error(),
                               fmt::format("identity lock {}: {}", path.string(), e.to_string()))),
        wait_ended});
  };
  // O_NOFOLLOW: a link planted at the lock's name is refused, never followed. O_NONBLOCK: a
  // FIFO there does not hold the open; it is refused below as no regular file.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return failed(core::last_io_error());
  // From here the descriptor belongs to the lock object, so each failing return below closes it.
  IdentityWriteLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(core::last_io_error());
  // An identity directory first written by a run under another user leaves that user's lock
  // file, which would refuse every write of root's runs until an operator removed it. Root
  // takes over a regular file with one link, through the descriptor it checked, so a name
  // swapped meanwhile is never touched; anything else there stays refused below.
  if (::geteuid() == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid != 0) {
    if (::fchown(fd, 0, 0) != 0) return failed(core::last_io_error());
    log::warn(kIdentityLog, "took over an identity lock file of another owner",
              {{"path", path.string()}, {"uid", static_cast<std::uint64_t>(st.st_uid)}});
  }
  if (auto fit = core::check_private_fd(fd, path); !fit) return failed(fit.error());
  // Read afresh, because a change of owner above makes the earlier result stale.
  if (::fstat(fd, &st) != 0) return failed(core::last_io_error());
  // The mode given to open counts only for a new file and is narrowed by the umask, so the exact
  // mode is enforced here, set-id and sticky bits included.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return failed(core::last_io_error());
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  // The flag turns true after the first pass, so the waiting message is logged once, not at every
  // poll.
  for (bool said = false;; said = true) {
    auto got = try_identity_lock(fd, lock.in_process_);
    if (!got) return failed(got.error());
    if (*got == LockTry::Held) return lock;
    if (lock_wait_stopped()) {
      return failed(core::IoError("the wait for another writer was stopped"), true);
    }
    // Tested after the stop request, and only between polls, so the real wait can exceed the limit
    // by about one poll interval.
    if (std::chrono::steady_clock::now() >= until) {
      return failed(core::IoError(fmt::format("held by another writer for {} ms", wait.count())),
                    true);
    }
    if (!said) {
      log::info(kIdentityLog, "waiting for the identity write lock", {{"path", path.string()}});
    }
    std::this_thread::sleep_for(kIdentityLockPoll);
  }
}

// Expects a response whose pins the caller has already checked; nothing is verified here.
Status persist_identity(const fs::path& dir, std::string_view host, std::uint16_t port,
                        const EnrollResponse& r, std::string_view key_pem,
                        std::chrono::milliseconds lock_wait) {
  IdentityMeta meta{r.worker_id, r.org_id,   r.role,
                    r.not_after, r.spki_pin, fmt::format("wss://{}:{}/ws/worker", host, port)};
  // An empty directory means the working directory: it exists, and its mode is not ours
  // to change.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(io_error(core::IoError::from_error_code(ec)));
    (void)::chmod(dir.c_str(), 0700);
  }
  // Comes after the directory is made, because the lock file lies in it. It is held over all four
  // writes, so two writers cannot mix the key of one with the certificate of the other.
  auto lock = lock_identity_for_writing(dir, lock_wait);
  if (!lock) return core::fail(std::move(lock.error().error));
  if (auto w = write_secret_file(dir / kKeyPem, key_pem); !w) return w;
  if (auto w = write_secret_file(dir / kCertPem, r.certificate); !w) return w;
  // Atomic like the others: a crash while re-enrolling must never leave a loadable identity
  // whose CA file is torn.
  if (auto w = core::atomic_write(dir / kCaPem, r.ca, 0644); !w) {
    return core::fail(io_error(w.error()));
  }
  // Written last: if a first enrollment breaks off earlier, load_identity finds no metadata and
  // reports the node as not enrolled instead of loading half an identity.
  return write_secret_file(dir / kIdentityJson, write_identity_meta(meta));
}

Result<std::string> random_uuid() {
  std::array<unsigned char, 16> b{};
  if (!core::random_bytes(b)) {
    return core::fail(WorkerError::certificate_generation("could not generate installation UUID"));
  }
  // Sets the version digit to 4 and keeps the low half: 0xAB becomes 0x4B. It ends up at index 14
  // of the text.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, so 0xFF becomes 0xBF and 0x12 becomes 0x92. The digit at index 19
  // is then 8, 9, a or b, as read_installation_id demands.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12; four hyphens bring the text to 36
  // characters.
  const std::string h = core::to_hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

fs::path installation_id_path() {
  // As with the identity directory, a variable that is set but empty still counts as set.
  if (const char* v = std::getenv("TARN_MACHINE_ID_FILE")) return fs::path(v);
  return fs::path(kDefaultMachineIdFile);
}

namespace {

// Accepts lower case only; the reader folds the text before it asks.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

Result<std::string> read_installation_id(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) {
    return core::fail(WorkerError::identity_store(
        fmt::format("{}: {}", path.string(), text.error().to_string())));
  }
  std::string id(core::trim(*text));
  // Folding makes an id typed in upper case equal to its usual form. Only the returned text
  // changes, not the file.
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The length decides first; the loop and the version test run only while ok holds, so no index
  // goes past the end.
  bool ok = id.size() == 36;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = id[i] == '-';
    } else {
      ok = is_hex(id[i]);
    }
  }
  ok = ok && id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
  // A damaged file is an error and is not replaced, since a new id would make this machine look
  // like another installation.
  if (!ok) {
    return core::fail(WorkerError::identity_store(
        fmt::format("{} does not contain a valid UUIDv4", path.string())));
  }
  return id;
}

// Creates the file through a hard link from a private temporary, so a file that another
// process created meanwhile is never replaced.
Result<std::string> create_installation_id(const fs::path& path, const fs::path& tmp) {
  auto id = random_uuid();
  if (!id) return id;
  // O_EXCL demands a new name, so the file written here is surely this call's own and not a
  // leftover or a link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(io_error(core::last_io_error()));
  auto fail_fd = [&]() -> Result<std::string> {
    // Saved before the close, which may overwrite errno.
    core::IoError e = core::last_io_error();
    ::close(fd);
    return core::fail(io_error(std::move(e)));
  };
  // The umask may have taken bits from the mode given to open.
  if (::fchmod(fd, 0600) != 0) return fail_fd();
  if (auto w = core::write_all(fd, *id + "\n"); !w) {
    ::close(fd);
    return core::fail(io_error(w.error()));
  }
  // The bytes must be on disk before the link gives them the final name, or a crash could leave an
  // empty id file there.
  if (::fsync(fd) != 0) return fail_fd();
  ::close(fd);
  // Fails if the name already exists. The temporary is then left for the caller, which removes it
  // and looks for the other process's file.
  if (::link(tmp.c_str(), path.c_str()) != 0) return core::fail(io_error(core::last_io_error()));
  ::unlink(tmp.c_str());
  (void)core::fsync_dir(core::parent_or_dot(path));
  return id;
}

}  // namespace

Result<std::string> installation_id_at(const fs::path& path) {
  struct stat st;
  // An existing file is used or reported as invalid; creation starts only when the stat fails.
  if (::stat(path.c_str(), &st) == 0) return read_installation_id(path);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return core::fail(io_error(core::IoError::from_error_code(ec)));
  }
  std::string base = path.filename().string();
  // The fallback serves only the temporary's name; the id still goes to the given path.
  if (base.empty() || !core::is_valid_utf8(base)) base = "machine-id";
  auto tmp_uuid = random_uuid();
  if (!tmp_uuid) return tmp_uuid;
  // Placed in the target's own directory because a hard link cannot cross file systems. The random
  // part keeps creators running at the same time from sharing one temporary.
  const fs::path tmp = core::parent_or_dot(path) / fmt::format(".{}.{}.tmp", base, *tmp_uuid);
  auto created = create_installation_id(path, tmp);
  if (created) return created;
  ::unlink(tmp.c_str());
  // If the file is there now, another process won the race and its id is taken, so both agree on
  // one id. Otherwise the creation error is returned.
  if (::stat(path.c_str(), &st) == 0) return read_installation_id(path);
  return created;
}

Result<std::string> installation_id() {
  return installation_id_at(installation_id_path());
}

void set_awaiting_enrollment(bool awaiting) {
  health::HealthStatus::global().set_awaiting_enrollment(awaiting);
}

void set_explicit_token_required() {
  health::HealthStatus::global().set_explicit_token_required();
}

}  // namespace tarn::identity
