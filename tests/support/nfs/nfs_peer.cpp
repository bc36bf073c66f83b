/*
 * Starts, finds and stops the ganesha process that the NFS tests talk to. A start lays out a temp
 * directory for the export, config and logs, brings up rpcbind when port 111 is silent, picks two
 * ports, and polls until ganesha answers on both and is listed by the portmapper. The resulting
 * state passes between processes as one line of text, so a test binary first tries the recorded
 * server and starts its own when that one is dead or its export is gone. The destructor stops just
 * a server that this process started.
 */
#include "support/nfs/nfs_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/loopback_http.hpp"

namespace tarn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool port_listens(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The child gets a session of its own, so signals to the caller's terminal group do not reach it.
// A failed exec becomes exit status 127, which callers notice only as alive() turning false.
// argv[0] has to be a full path, because execv does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // A child of this process that ended is reaped here, so kill(0) tells the truth.
  ::waitpid(pid, nullptr, WNOHANG);
  if (::kill(pid, 0) != 0) return false;
  // A server started by the fixture program belongs to init, which may leave it a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Splitting on blanks puts the state third, as in "812 (rpcbind) S", provided the command name
  // holds no space. If the stat file cannot be read, state stays empty and the process counts as
  // alive.
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state != "Z";
}

void stop(pid_t pid) {
  if (!alive(pid)) return;
  ::kill(pid, SIGTERM);
  // 100 rounds of 50 ms give the process about 5 seconds to act on SIGTERM before SIGKILL. The
  // waitpid at the end reaps a child of this process; for any other pid it fails at once instead
  // of blocking.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(50ms);
  if (alive(pid)) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Mount_Path_Pseudo lets clients mount "/export", the path origin() hands out, instead of the temp
// directory's real path. With Attr_Expiration_Time at 0, changes a test makes directly in the
// export directory are not hidden behind cached attributes.
std::string config(const NfsPeerState& s) {
  std::ostringstream c;
  c << "NFS_CORE_PARAM {\n"
    << "  Protocols = 3;\n  Bind_addr = 127.0.0.1;\n"
    << "  NFS_Port = " << s.nfs_port << ";\n  MNT_Port = " << s.mount_port << ";\n"
    << "  Enable_NLM = false;\n  Enable_RQUOTA = false;\n  Mount_Path_Pseudo = true;\n}\n"
    << "NFSV4 { Graceless = true; }\n"
    << "EXPORT {\n  Export_Id = 1;\n  Path = " << (s.dir / "export").string() << ";\n"
    << "  Pseudo = /export;\n  Access_Type = RW;\n  Squash = No_Root_Squash;\n"
    << "  Transports = TCP;\n  Protocols = 3;\n  SecType = sys;\n"
    << "  Attr_Expiration_Time = 0;\n  FSAL { Name = VFS; }\n}\n";
  return c.str();
}

}  // namespace

std::optional<NfsPeerState> start_nfs_peer() {
  const fs::path ganesha = "/usr/bin/ganesha.nfsd";
  const fs::path rpcbind = "/usr/sbin/rpcbind";
  if (!fs::exists(ganesha) || !fs::exists(rpcbind)) {
    std::cerr << "nfs peer: ganesha.nfsd or rpcbind missing\n";
    return std::nullopt;
  }
  NfsPeerState s;
  char tmpl[] = "/tmp/tarn-nfs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
  s.dir = tmpl;
  fs::create_directories(s.dir / "export");
  // mkdtemp creates the directory with mode 0700; 0755 lets other users reach the export below it.
  fs::permissions(s.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  if (!port_listens(111)) {
    s.rpcbind = spawn({rpcbind.string(), "-f", "-w"}, s.dir / "rpcbind.log");
    for (int i = 0; i < 3000 && !port_listens(111); ++i) std::this_thread::sleep_for(20ms);
  }
  s.nfs_port = free_port();
  do {
    // Both picks may name the same port, so draw again until the two services have distinct ones.
    s.mount_port = free_port();
  } while (s.mount_port == s.nfs_port);
  { std::ofstream(s.dir / "ganesha.conf") << config(s); }
  // -F keeps ganesha in the foreground, so the pid from fork stays the server's own and alive()
  // and stop() act on the right process.
  s.ganesha = spawn({ganesha.string(), "-F", "-f", (s.dir / "ganesha.conf").string(), "-L",
                     (s.dir / "ganesha.log").string(), "-p", (s.dir / "ganesha.pid").string()},
                    s.dir / "ganesha.out");
  // Ready once both services listen and the portmapper knows the NFS port.
  const std::string nfs_port = std::to_string(s.nfs_port);
  for (int i = 0; i < 300; ++i) {
    if (!alive(s.ganesha)) break;
    // The cheap port probes come first, so rpcinfo runs only once both ports are open. The blanks
    // around the number make it match the whole column: " 2049  nfs" is not found by searching for
    // port 49.
    if (port_listens(s.nfs_port) && port_listens(s.mount_port) &&
        capture("rpcinfo -p 127.0.0.1 2>/dev/null").find(" " + nfs_port + "  nfs") !=
            std::string::npos) {
      return s;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::cerr << "nfs peer: ganesha did not come up; log in " << s.dir << "\n";
  stop_nfs_peer(s);
  return std::nullopt;
}

// ganesha goes first, while the portmapper it registered with still runs. An rpcbind pid of -1
// makes the second stop a no-op, so a portmapper that was already there is left alone.
void stop_nfs_peer(const NfsPeerState& s) {
  stop(s.ganesha);
  stop(s.rpcbind);
  std::error_code ec;
  if (!s.dir.empty()) fs::remove_all(s.dir, ec);
}

fs::path nfs_peer_state_file() {
  return fs::path(TARN_BINARY_DIR) / "nfs-peer.state";
}

bool write_nfs_peer_state(const NfsPeerState& s) {
  std::ofstream f(nfs_peer_state_file());
  f << s.ganesha << ' ' << s.rpcbind << ' ' << s.nfs_port << ' ' << s.mount_port << ' '
    << s.dir.string() << '\n';
  return static_cast<bool>(f);
}

std::optional<NfsPeerState> read_nfs_peer_state() {
  std::ifstream f(nfs_peer_state_file());
  NfsPeerState s;
  std::string dir;
  // A missing file and a truncated line both end as nullopt. Reading dir with >> stops at a blank,
  // so the recorded path must not contain one.
  if (!(f >> s.ganesha >> s.rpcbind >> s.nfs_port >> s.mount_port >> dir)) return std::nullopt;
  s.dir = dir;
  return s;
}

NfsPeer::NfsPeer() {
  // The pid alone may have been reused by another process since the file was written, so the
  // export directory must exist too. An adopted server leaves owned_ false and outlives this
  // object.
  if (auto s = read_nfs_peer_state(); s && alive(s->ganesha) && fs::exists(s->dir / "export")) {
    state_ = s;
    return;
  }
  state_ = start_nfs_peer();
  owned_ = state_.has_value();
}

NfsPeer::~NfsPeer() {
  if (owned_) stop_nfs_peer(*state_);
}

NfsPeer& NfsPeer::shared() {
  static NfsPeer peer;
  return peer;
}

// Needs running() to be true, since it dereferences state_.
bool NfsPeer::owns_portmapper() const {
  return capture("rpcinfo -p 127.0.0.1 2>/dev/null")
             .find(" " + std::to_string(state_->nfs_port) + "  nfs") != std::string::npos;
}

std::string NfsPeer::make_subdir(const std::string& name) {
  // The pid separates test processes sharing one export, and the atomic counter separates calls
  // within a process, so repeated names do not collide.
  static std::atomic<int> n{0};
  std::string sub = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  fs::create_directories(export_dir() / sub);
  return sub;
}

manifest::SharedOrigin::Nfs NfsPeer::origin(const std::string& subpath, bool fixed_ports,
                                            std::optional<std::uint32_t> uid,
                                            std::optional<std::uint32_t> gid) const {
  manifest::SharedOrigin::Nfs o;
  o.host = "127.0.0.1";
  o.export_path = "/export";
  o.subpath = subpath;
  if (fixed_ports) {
    o.nfs_port = state_->nfs_port;
    o.mount_port = state_->mount_port;
  }
  o.uid = uid;
  o.gid = gid;
  return o;
}

}  // namespace tarn::test
