// containerd's published gRPC API over its Unix socket, bound to Docker's namespace "moby":
// the readability probe, Images/Get, Content/Info and the streamed Content/Read. No gRPC
// type shows here; the calls run on the blocking pool, through the client module that the
// first connection loads (client_module.hpp).
//
//   auto detail = co_await probe_containerd_namespace();   // "containerd namespace moby is
//   readable"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"
#include "docker/containerd/client_module.hpp"

namespace tarn::docker::containerd {

inline constexpr std::string_view CONTAINERD_NAMESPACE = "moby";
// Registration awaits the probe: a stuck socket must not hold a session up. (The channel is
// built on a descriptor we connected ourselves, so it needs no separate readiness wait.)
inline constexpr std::chrono::seconds kUnaryCallLimit{10};

// TARN_CONTAINERD_SOCKET when not blank (used untrimmed), then the two fixed paths.
std::vector<std::filesystem::path> containerd_socket_paths();

class ContainerdChannel {
 public:
  struct Impl;
  explicit ContainerdChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The first candidate that exists and accepts a connection; "containerd socket not found"
// or "containerd socket unavailable ({path}: {error}; …)". Blocking.
std::expected<ContainerdChannel, std::string> connect_containerd();

// "containerd namespace moby is readable", or the failure text.
rt::Awaitable<std::expected<std::string, std::string>> probe_containerd_namespace();

// Images/Get: the digest of the image's target.
rt::Awaitable<std::expected<std::string, std::string>> containerd_image_digest(
    ContainerdChannel channel, std::string name);
// Content/Info: the blob's size.
rt::Awaitable<std::expected<std::int64_t, std::string>> containerd_content_size(
    ContainerdChannel channel, std::string digest);

// One Content/Read message's data.
struct ReadContentChunk {
  std::int64_t offset = 0;
  std::string data;
};

// One Content/Read message's data lent from the buffers it arrived in: the views stay valid
// while the chunk lives.
struct LentContentChunk {
  std::int64_t offset = 0;
  std::vector<std::string_view> pieces;  // in order, none empty
  std::size_t size = 0;                  // the bytes of `pieces` together
  std::unique_ptr<client::ReceivedMessage> message;
};

// The messages of one Content/Read call, each starting where the one before ended; a
// message that does not, or that cannot be decoded, fails the stream ("containerd sent a
// malformed Content/Read message: {why}") and cancels the call.
class ContentStream {
 public:
  struct Impl;
  explicit ContentStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // The next message; nothing at the end of the stream; the call's status text on failure.
  rt::Awaitable<std::expected<std::optional<ReadContentChunk>, std::string>> next();
  // The next message lent, on the calling thread, for a reader that runs on the blocking
  // pool already. Blocking; never two calls at once.
  std::expected<std::optional<LentContentChunk>, std::string> next_blocking() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// "containerd service unavailable: {}" when the transport cannot take the call.
rt::Awaitable<std::expected<ContentStream, std::string>> containerd_read_content(
    ContainerdChannel channel, ReadContentRequest request);

}  // namespace tarn::docker::containerd
