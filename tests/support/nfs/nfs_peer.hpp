// A real NFSv3 server for tests: ganesha.nfsd (VFS) bound to 127.0.0.1, exporting a temp
// dir as "/export", registered with the portmapper on port 111 (rpcbind is started only
// when nothing listens there).
//
// Every ganesha registers with the one portmapper and the last one started takes it, so
// one server serves a whole ctest run: the run's fixture starts it ("tarn_nfs_peer start")
// and records it in a state file; a test binary run alone starts its own. Each test works
// in a subdirectory of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "manifest/manifest.hpp"

namespace tarn::test {

struct NfsPeerState {
  pid_t ganesha = -1;
  pid_t rpcbind = -1;  // -1 when a portmapper was already there
  std::uint16_t nfs_port = 0;
  std::uint16_t mount_port = 0;
  std::filesystem::path dir;  // holds "export", the config and the logs
};

// Starts rpcbind (when needed) and ganesha; nullopt with the reason on stderr when they
// are missing or do not come up.
std::optional<NfsPeerState> start_nfs_peer();
void stop_nfs_peer(const NfsPeerState& state);
// The state file of the ctest run's shared server.
std::filesystem::path nfs_peer_state_file();
bool write_nfs_peer_state(const NfsPeerState& state);
std::optional<NfsPeerState> read_nfs_peer_state();

class NfsPeer {
 public:
  // The run's shared server, or one started for this process (stopped at exit).
  // running() is false when none could be had (tests then skip).
  static NfsPeer& shared();

  bool running() const { return state_.has_value(); }
  const NfsPeerState& state() const { return *state_; }
  std::filesystem::path export_dir() const { return state_->dir / "export"; }
  // Whether the portmapper names this server's NFS port (another run's ganesha started
  // later would have taken it).
  bool owns_portmapper() const;
  // A fresh directory below the export for one test: "<export>/<name>-<pid>-<n>"; its
  // name relative to the export.
  std::string make_subdir(const std::string& name);
  // The origin record of a subdirectory, with the fixed ports or through the portmapper.
  manifest::SharedOrigin::Nfs origin(const std::string& subpath, bool fixed_ports = true,
                                     std::optional<std::uint32_t> uid = std::nullopt,
                                     std::optional<std::uint32_t> gid = std::nullopt) const;

  ~NfsPeer();

 private:
  NfsPeer();
  std::optional<NfsPeerState> state_;
  bool owned_ = false;
};

}  // namespace tarn::test
