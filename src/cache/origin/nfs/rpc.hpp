// An ONC RPC client over one TCP connection: record marking, xids, the AUTH_UNIX
// credential of the origin sessions. One caller at a time, which may keep several calls in
// flight (send, then reply); a call abandoned by its caller (time limit, cancellation)
// leaves the connection usable: its late reply is recognised by its xid and skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cache/origin/nfs/buffer.hpp"
#include "core/rt.hpp"

namespace tarn::cache::nfs {

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint16_t kPortmapPort = 111;
// The credential stamp: the four ASCII letters "tarn", big-endian.
inline constexpr std::uint32_t kAuthStamp = 0x7461726e;
inline constexpr std::string_view kAuthMachineName = "tarnwell-worker";

// The AUTH_UNIX credential body: stamp, machine name, uid, gid, no supplementary groups.
std::vector<char> auth_unix_body(std::uint32_t uid, std::uint32_t gid);

enum class SourcePort {
  Reserved,  // bound in 300–1023, the next port when one is taken
  Any,       // left to the system
};

// The reserved source ports tried on a first mount attempt.
inline constexpr std::uint16_t kReservedPortLow = 300;
inline constexpr std::uint16_t kReservedPortHigh = 1023;

// A reply record and where its procedure's result starts in it (the record is not copied
// to drop its header: READ replies are large).
struct RpcReply {
  ByteBuffer record;
  std::size_t result = 0;
};

class RpcClient {
 public:
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Connects to address (an IP literal) and port. Errors are the client's own texts.
  static rt::Awaitable<std::expected<std::unique_ptr<RpcClient>, std::string>> connect(
      std::string address, std::uint16_t port, SourcePort source, std::vector<char> credential);

  // One call: the reply's result bytes (after the accepted-reply header), or the client's
  // error text (transport, a garbage reply, a refusal such as PROG_UNAVAIL). A reply record
  // larger than max_reply bytes fails the call without being held in memory.
  rt::Awaitable<std::expected<RpcReply, std::string>> call(std::uint32_t program,
                                                           std::uint32_t version,
                                                           std::uint32_t procedure,
                                                           std::span<const char> args,
                                                           std::size_t max_reply);

  // The two halves of call(), for a caller that keeps several calls in flight: send() puts
  // the request on the wire and gives its xid; reply() waits for that xid's reply. A reply
  // of another call in flight that arrives first is kept for it. A call whose reply is no
  // longer wanted is forgotten: its reply, kept or still to come, is dropped.
  rt::Awaitable<std::expected<std::uint32_t, std::string>> send(std::uint32_t program,
                                                                std::uint32_t version,
                                                                std::uint32_t procedure,
                                                                std::span<const char> args,
                                                                std::size_t max_reply);
  rt::Awaitable<std::expected<RpcReply, std::string>> reply(std::uint32_t xid);
  void forget(std::uint32_t xid);

  // Reply records that take the direct path for large fragments start from the pool's
  // buffers; the receiver of the records gives them back.
  void set_buffer_pool(std::shared_ptr<BufferPool> pool);

  std::uint16_t local_port() const;
  void close();

  struct Impl;

 private:
  explicit RpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::cache::nfs
