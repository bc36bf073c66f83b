// What the worker asks of containerd's gRPC client. The client is a module of its own
// (client_module/), carried inside the executable and loaded when the first channel is built:
// gRPC, protobuf and abseil are some fifty shared libraries whose loading and relocation
// doubled the worker's start-up time and a third of its resident memory, and a node that never
// reaches containerd should pay nothing for them. Both sides are built from this tree by one
// compiler, so the interface is plain C++; no gRPC type shows here. Every call blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarn::docker::containerd {

struct ReadContentRequest {
  std::string digest;
  std::int64_t offset = 0;
  std::int64_t size = 0;  // 0: to the end
};

namespace client {

// A call's gRPC status code (never OK here) and message.
struct CallStatus {
  int code = 0;
  std::string message;
};
// The transport cannot take the call.
inline constexpr int kUnavailable = 14;

// One message as the transport received it, undecoded: its bytes in pieces, lent for as long
// as the message lives. The caller decodes it (read_content_wire.hpp), so that a blob's bytes
// are not copied out of the transport's buffers into a message of their own.
class ReceivedMessage {
 public:
  virtual ~ReceivedMessage() = default;
  virtual std::span<const std::string_view> pieces() const = 0;
};

// The messages of one Content/Read call; dropping it cancels a call not read to its end.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // The next message; null once the stream ended well (and on every later call).
  virtual std::expected<std::unique_ptr<ReceivedMessage>, CallStatus> next() = 0;
};

// One connection to containerd, every call bound to one namespace. Calls may run on several
// threads at once. A limit of zero means no deadline.
class Channel {
 public:
  virtual ~Channel() = default;
  // Images/List, for its status only.
  virtual std::expected<void, CallStatus> list_images(std::chrono::seconds limit) const = 0;
  // Images/Get: the digest of the image's target.
  virtual std::expected<std::string, CallStatus> image_target_digest(
      const std::string& name, std::chrono::seconds limit) const = 0;
  // Content/Info: the blob's size.
  virtual std::expected<std::int64_t, CallStatus> content_size(
      const std::string& digest, std::chrono::seconds limit) const = 0;
  // Content/Read without an overall deadline: a large blob takes as long as it takes.
  virtual std::unique_ptr<ContentReader> read_content(const ReadContentRequest& request) const = 0;
};

// The module's one entry, looked up by this name: a channel on the connected Unix socket
// `fd`, which it takes over from the caller, or null.
using OpenChannelFn = Channel* (*)(int fd, const char* containerd_namespace);
inline constexpr const char* kOpenChannelSymbol = "tarn_containerd_open_channel";

// The module's entry, loaded on the first call and kept for the life of the process; the
// reason when it cannot be loaded. Any thread. The module is mapped from a sealed memory
// file; where the kernel refuses memory files as code, from a file written 0500 into
// "{runtime dir}/containerd-client" (a 0700 directory of this user) and unlinked at once.
std::expected<OpenChannelFn, std::string> load_client_module();

// Makes the next load take the private-file path, as on a kernel that refuses executable
// memory files (a setting that holds for the whole machine, so tests cannot ask for it).
void refuse_memory_file_for_testing();

}  // namespace client
}  // namespace tarn::docker::containerd
