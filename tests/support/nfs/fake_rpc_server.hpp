// A scriptable NFSv3 server for what ganesha will not do: silence, refusals, odd replies,
// chosen FSINFO sizes, entries without handles, short files, per-offset delays. It speaks
// ONC RPC over TCP on a loopback port (portmapper, MOUNT and NFS on the same port) with
// libnfs's codecs, serves a small in-memory tree, and records every call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest.hpp"

namespace tarn::test {

struct FakeRpcCall {
  std::uint32_t program = 0;
  std::uint32_t version = 0;
  std::uint32_t procedure = 0;
  std::uint32_t cred_flavor = 0;
  std::vector<char> credential;  // the credential body as sent
  std::vector<char> args;
  std::uint16_t source_port = 0;
};

struct FakeRpcReply {
  enum class Kind { Result, Silent, Close, Refuse } kind = Kind::Result;
  std::vector<char> body;         // Result: the procedure's encoded result
  std::uint32_t accept_stat = 0;  // Refuse: PROG_UNAVAIL (1), PROG_MISMATCH (2), ...
  std::chrono::milliseconds delay{0};
};

// One object of the in-memory tree. Handles are "h" followed by the node's number.
struct FakeNode {
  std::uint8_t kind = 1;                              // NFSv3 file type
  std::string data;                                   // file contents, or a link's target
  std::vector<std::pair<std::string, int>> children;  // directories, in listing order
  bool send_handle = true;                            // in READDIRPLUS entries
  bool send_attributes = true;                        // in READDIRPLUS entries and LOOKUP replies
};

class FakeRpcServer {
 public:
  FakeRpcServer();
  ~FakeRpcServer();

  std::uint16_t port() const { return port_; }
  // The origin record that reaches this server (fixed ports).
  manifest::SharedOrigin::Nfs origin(std::optional<std::string> subpath = std::nullopt) const;

  // The tree: node 0 is the export root.
  int add(int parent, const std::string& name, FakeNode node);
  int add_file(int parent, const std::string& name, std::string data);
  int add_dir(int parent, const std::string& name);
  int add_link(int parent, const std::string& name, std::string target);
  FakeNode& node(int id);

  // Scripting. A hook sees every call first; returning a reply overrides the tree.
  using Hook = std::function<std::optional<FakeRpcReply>(const FakeRpcCall&)>;
  void set_hook(Hook hook);
  // FSINFO rtmax and wtmax, or nullopt for an FSINFO answered NFS3ERR_SERVERFAULT.
  void set_fsinfo(std::optional<std::uint32_t> rtmax, std::optional<std::uint32_t> wtmax);
  // Entries per READDIRPLUS page (default 1000).
  void set_page_size(std::size_t entries);
  // WRITE replies: the committed level (FILE_SYNC = 2 by default) and the count accepted
  // of the count sent (all by default).
  void set_write_reply(std::uint32_t committed,
                       std::function<std::uint32_t(std::uint32_t sent)> accepted = {});
  // Whether CREATE and MKDIR replies carry the new handle (they do by default).
  void set_create_returns_handle(bool returns);
  // The id of parent/name, or -1.
  int find(int parent, const std::string& name) const;
  // How long a READ at this offset waits before its reply.
  void set_read_delay(std::function<std::chrono::milliseconds(std::uint64_t offset)> delay);
  // Connections from a source port below 1024 are closed at once.
  void set_refuse_reserved_ports(bool refuse);

  std::vector<FakeRpcCall> calls() const;
  std::size_t count(std::uint32_t program, std::uint32_t procedure) const;

  // Encodes a reply body with one of libnfs's codecs.
  static std::vector<char> encode_raw(const std::function<bool(void* zdr)>& fn);

 private:
  void accept_loop();
  void serve(int fd, std::uint16_t source_port);
  FakeRpcReply answer(const FakeRpcCall& call);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex m_;
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
  std::vector<FakeRpcCall> calls_;
  std::vector<FakeNode> nodes_;
  Hook hook_;
  std::optional<std::uint32_t> rtmax_ = 1048576;
  std::optional<std::uint32_t> wtmax_ = 1048576;
  std::size_t page_size_ = 1000;
  bool refuse_reserved_ = false;
  std::function<std::chrono::milliseconds(std::uint64_t)> read_delay_;
  std::uint32_t write_committed_ = 2;
  std::function<std::uint32_t(std::uint32_t)> write_accepted_;
  bool create_handle_ = true;
};

}  // namespace tarn::test
