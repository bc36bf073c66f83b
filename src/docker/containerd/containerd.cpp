/*
 * Finds a containerd socket, connects to it and hands the descriptor to the gRPC client module,
 * whose channel then makes each call. Those calls block, so the coroutine functions pack them into
 * lambdas that own their arguments and run on the blocking pool. connect_containerd yields the
 * ContainerdChannel that the digest, size and read functions take by value, while the probe opens
 * a connection of its own. Reading content yields a ContentStream, whose shared Impl carries the
 * reader and the expected offset from one message to the next.
 */
#include "docker/containerd/containerd.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "docker/containerd/read_content_wire.hpp"

namespace tarn::docker::containerd {

struct ContainerdChannel::Impl {
  std::unique_ptr<const client::Channel> channel;
};

// Copies of a ContentStream share this one state without a lock, so two reads at once would race
// on the reader and the offset.
struct ContentStream::Impl {
  std::unique_ptr<client::ContentReader> reader;  // null once the stream failed
  // Grows by the size of each decoded message, and the next message must carry exactly this
  // offset: after messages of 1000 and 500 bytes it is 1500.
  std::int64_t next_offset = 0;
  // Set when a message cannot be decoded or starts at the wrong offset. next_blocking checks it
  // first, because the reader is already null by then.
  std::optional<std::string> failure;
};

namespace {

std::string status_text(const client::CallStatus& s) {
  return fmt::format("status: {}, message: \"{}\"", s.code, s.message);
}

// Connects a Unix stream socket; the connected descriptor or the error text.
std::expected<int, std::string> connect_unix(const std::filesystem::path& path) {
  sockaddr_un a{};
  // Equality is refused too, which keeps one byte for the terminating zero: with Linux's 108-byte
  // sun_path the longest path is 107 bytes. The copy below leaves the terminator out and relies on
  // the zeroed struct.
  if (path.native().size() >= sizeof a.sun_path)
    return std::unexpected(std::string("path too long"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Taken before close, which may overwrite errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return fd;
}

// A channel built on a connected descriptor is ready at once (gRPC keeps no connectivity
// state for it); a transport that cannot take the call shows as UNAVAILABLE.
std::string call_failure(const client::CallStatus& s) {
  if (s.code == client::kUnavailable) {
    return fmt::format("containerd service unavailable: {}", s.message);
  }
  return status_text(s);
}

}  // namespace

// The order is the order of trial: connect_containerd takes the first path that works, so the
// environment's socket comes first and the fixed ones remain as fallbacks.
std::vector<std::filesystem::path> containerd_socket_paths() {
  std::vector<std::filesystem::path> out;
  if (auto v = core::env_nonempty("TARN_CONTAINERD_SOCKET"); v && !core::trim(*v).empty()) {
    out.emplace_back(*v);
  }
  out.emplace_back("/run/containerd/containerd.sock");
  out.emplace_back("/run/docker/containerd/containerd.sock");
  return out;
}

std::expected<ContainerdChannel, std::string> connect_containerd() {
  std::vector<std::string> failures;
  for (const auto& path : containerd_socket_paths()) {
    struct stat st {};
    // A path that lstat cannot find is skipped without a record, so an empty `failures` at the end
    // means that no candidate was there. A dangling link passes this check and is reported as a
    // failed connection instead.
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto fd = connect_unix(path);
    if (!fd) {
      failures.push_back(fmt::format("{}: {}", path.string(), fd.error()));
      continue;
    }
    core::UniqueFd connected(*fd);
    // Only a connected socket loads the client: a node without containerd never maps it.
    auto open_channel = client::load_client_module();
    // Ends the search instead of trying the next path: load_client_module keeps its first result
    // for the whole process, so another socket would meet the same error.
    if (!open_channel) return std::unexpected(std::move(open_channel.error()));
    // The channel owns the descriptor from here on.
    std::unique_ptr<const client::Channel> channel(
        (*open_channel)(connected.release(), std::string(CONTAINERD_NAMESPACE).c_str()));
    if (!channel) {
      failures.push_back(fmt::format("{}: cannot build a channel", path.string()));
      continue;
    }
    return ContainerdChannel(std::make_shared<ContainerdChannel::Impl>(std::move(channel)));
  }
  if (failures.empty()) return std::unexpected(std::string("containerd socket not found"));
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return std::unexpected(fmt::format("containerd socket unavailable ({})", joined));
}

rt::Awaitable<std::expected<std::string, std::string>> probe_containerd_namespace() {
  auto probe = []() -> std::expected<std::string, std::string> {
    auto channel = connect_containerd();
    if (!channel) return std::unexpected(std::move(channel.error()));
    // The listed images are dropped; only the status counts. An unreachable service is reported as
    // such, while other errors name the namespace that could not be read.
    if (auto s = channel->impl()->channel->list_images(kUnaryCallLimit); !s) {
      if (s.error().code == client::kUnavailable) return std::unexpected(call_failure(s.error()));
      return std::unexpected(
          fmt::format("containerd namespace {}: {}", CONTAINERD_NAMESPACE, status_text(s.error())));
    }
    return fmt::format("containerd namespace {} is readable", CONTAINERD_NAMESPACE);
  };
  co_return co_await rt::spawn_blocking(std::move(probe));
}

rt::Awaitable<std::expected<std::string, std::string>> containerd_image_digest(
    ContainerdChannel channel, std::string name) {
  // The job holds its own channel handle and name, so the connection stays open while the call
  // runs on the pool.
  auto get = [channel = std::move(channel),
              name = std::move(name)]() -> std::expected<std::string, std::string> {
    auto digest = channel.impl()->channel->image_target_digest(name, kUnaryCallLimit);
    if (!digest) return std::unexpected(call_failure(digest.error()));
    return std::move(*digest);
  };
  co_return co_await rt::spawn_blocking(std::move(get));
}

rt::Awaitable<std::expected<std::int64_t, std::string>> containerd_content_size(
    ContainerdChannel channel, std::string digest) {
  auto info = [channel = std::move(channel),
               digest = std::move(digest)]() -> std::expected<std::int64_t, std::string> {
    auto size = channel.impl()->channel->content_size(digest, kUnaryCallLimit);
    if (!size) return std::unexpected(call_failure(size.error()));
    return *size;
  };
  co_return co_await rt::spawn_blocking(std::move(info));
}

rt::Awaitable<std::expected<ContentStream, std::string>> containerd_read_content(
    ContainerdChannel channel, ReadContentRequest request) {
  auto open = [channel = std::move(channel),
               request = std::move(request)]() -> std::expected<ContentStream, std::string> {
    auto impl = std::make_shared<ContentStream::Impl>();
    // Returns a reader and no status, so a call that containerd refuses shows up at the first read
    // of the stream.
    impl->reader = channel.impl()->channel->read_content(request);
    return ContentStream(std::move(impl));
  };
  // Content/Read has no deadline of its own: an aborted caller stops waiting for it.
  co_return co_await rt::spawn_blocking_detached(std::move(open));
}

std::expected<std::optional<LentContentChunk>, std::string> ContentStream::next_blocking() const {
  if (impl_->failure) return std::unexpected(*impl_->failure);
  auto message = impl_->reader->next();
  if (!message) return std::unexpected(call_failure(message.error()));
  if (!*message) return std::nullopt;
  auto decoded = decode_read_content((*message)->pieces(), impl_->next_offset);
  if (!decoded) {
    impl_->failure =
        fmt::format("containerd sent a malformed Content/Read message: {}", decoded.error());
    impl_->reader.reset();  // cancels the call
    return std::unexpected(*impl_->failure);
  }
  impl_->next_offset += static_cast<std::int64_t>(decoded->size);
  // Moving the pointer leaves the message object where it is, so the views in `pieces` still point
  // into its buffers.
  return LentContentChunk{decoded->offset, std::move(decoded->data), decoded->size,
                          std::move(*message)};
}

rt::Awaitable<std::expected<std::optional<ReadContentChunk>, std::string>> ContentStream::next() {
  // The copy keeps the stream alive while the read runs, whatever happens to this handle.
  auto read = [stream = *this]() -> std::expected<std::optional<ReadContentChunk>, std::string> {
    auto lent = stream.next_blocking();
    if (!lent) return std::unexpected(std::move(lent.error()));
    if (!*lent) return std::nullopt;
    ReadContentChunk chunk{(*lent)->offset, {}};
    // Reserving the full size first lets the pieces be joined without regrowing the string; the
    // lent buffers go when the job ends.
    chunk.data.reserve((*lent)->size);
    for (auto piece : (*lent)->pieces) chunk.data += piece;
    return chunk;
  };
  // No deadline on the stream: detached, as the call that opened it.
  co_return co_await rt::spawn_blocking_detached(std::move(read));
}

}  // namespace tarn::docker::containerd
