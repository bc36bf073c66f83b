#include "docker/containerd/containerd.hpp"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/util.hpp"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"

namespace tarn::docker::containerd {

namespace images_v1 = ::containerd::services::images::v1;
namespace content_v1 = ::containerd::services::content::v1;

struct ContainerdChannel::Impl {
  std::shared_ptr<grpc::Channel> channel;
};

struct ContentStream::Impl {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<content_v1::ReadContentResponse>> reader;
  ~Impl() {
    if (reader) context.TryCancel();
  }
};

namespace {

void bind_request(grpc::ClientContext& ctx, std::chrono::seconds limit) {
  ctx.AddMetadata("containerd-namespace", std::string(CONTAINERD_NAMESPACE));
  if (limit.count() > 0) ctx.set_deadline(std::chrono::system_clock::now() + limit);
}

std::string status_text(const grpc::Status& s) {
  return fmt::format("status: {}, message: \"{}\"", static_cast<int>(s.error_code()),
                     s.error_message());
}

// Connects a Unix stream socket; the connected descriptor or the error text.
std::expected<int, std::string> connect_unix(const std::filesystem::path& path) {
  sockaddr_un a{};
  if (path.native().size() >= sizeof a.sun_path)
    return std::unexpected(std::string("path too long"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return fd;
}

// A channel built on a connected descriptor is ready at once (gRPC keeps no connectivity
// state for it); a transport that cannot take the call shows as UNAVAILABLE.
std::string call_failure(const grpc::Status& s) {
  if (s.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return fmt::format("containerd service unavailable: {}", s.error_message());
  }
  return status_text(s);
}

}  // namespace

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
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto fd = connect_unix(path);
    if (!fd) {
      failures.push_back(fmt::format("{}: {}", path.string(), fd.error()));
      continue;
    }
    // The channel owns the descriptor from here on.
    auto channel = grpc::CreateInsecureChannelFromFd("http://[::]", *fd);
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
    auto stub = images_v1::Images::NewStub(channel->impl()->channel);
    grpc::ClientContext ctx;
    bind_request(ctx, kUnaryCallLimit);
    images_v1::ListImagesRequest request;
    images_v1::ListImagesResponse response;
    if (auto s = stub->List(&ctx, request, &response); !s.ok()) {
      if (s.error_code() == grpc::StatusCode::UNAVAILABLE) return std::unexpected(call_failure(s));
      return std::unexpected(
          fmt::format("containerd namespace {}: {}", CONTAINERD_NAMESPACE, status_text(s)));
    }
    return fmt::format("containerd namespace {} is readable", CONTAINERD_NAMESPACE);
  };
  co_return co_await rt::spawn_blocking(std::move(probe));
}

rt::Awaitable<std::expected<std::string, std::string>> containerd_image_digest(
    ContainerdChannel channel, std::string name) {
  auto get = [channel = std::move(channel),
              name = std::move(name)]() -> std::expected<std::string, std::string> {
    auto stub = images_v1::Images::NewStub(channel.impl()->channel);
    grpc::ClientContext ctx;
    bind_request(ctx, kUnaryCallLimit);
    images_v1::GetImageRequest request;
    request.set_name(name);
    images_v1::GetImageResponse response;
    if (auto s = stub->Get(&ctx, request, &response); !s.ok()) {
      return std::unexpected(call_failure(s));
    }
    return response.image().target().digest();
  };
  co_return co_await rt::spawn_blocking(std::move(get));
}

rt::Awaitable<std::expected<std::int64_t, std::string>> containerd_content_size(
    ContainerdChannel channel, std::string digest) {
  auto info = [channel = std::move(channel),
               digest = std::move(digest)]() -> std::expected<std::int64_t, std::string> {
    auto stub = content_v1::Content::NewStub(channel.impl()->channel);
    grpc::ClientContext ctx;
    bind_request(ctx, kUnaryCallLimit);
    content_v1::InfoRequest request;
    request.set_digest(digest);
    content_v1::InfoResponse response;
    if (auto s = stub->Info(&ctx, request, &response); !s.ok()) {
      return std::unexpected(call_failure(s));
    }
    return static_cast<std::int64_t>(response.info().size());
  };
  co_return co_await rt::spawn_blocking(std::move(info));
}

rt::Awaitable<std::expected<ContentStream, std::string>> containerd_read_content(
    ContainerdChannel channel, ReadContentRequest request) {
  auto open = [channel = std::move(channel),
               request = std::move(request)]() -> std::expected<ContentStream, std::string> {
    auto impl = std::make_shared<ContentStream::Impl>();
    // A stream has no overall limit: a large blob takes as long as it takes.
    bind_request(impl->context, std::chrono::seconds(0));
    content_v1::ReadContentRequest r;
    r.set_digest(request.digest);
    r.set_offset(request.offset);
    r.set_size(request.size);
    auto stub = content_v1::Content::NewStub(channel.impl()->channel);
    impl->reader = stub->Read(&impl->context, r);
    return ContentStream(std::move(impl));
  };
  co_return co_await rt::spawn_blocking(std::move(open));
}

rt::Awaitable<std::expected<std::optional<ReadContentChunk>, std::string>> ContentStream::next() {
  auto read = [impl = impl_]() -> std::expected<std::optional<ReadContentChunk>, std::string> {
    if (!impl->reader) return std::optional<ReadContentChunk>();
    content_v1::ReadContentResponse msg;
    if (impl->reader->Read(&msg)) {
      return std::optional<ReadContentChunk>(
          ReadContentChunk{static_cast<std::int64_t>(msg.offset()), msg.data()});
    }
    grpc::Status s = impl->reader->Finish();
    impl->reader.reset();
    if (!s.ok()) return std::unexpected(call_failure(s));
    return std::optional<ReadContentChunk>();
  };
  co_return co_await rt::spawn_blocking(std::move(read));
}

}  // namespace tarn::docker::containerd
