// containerd's gRPC client, built as the module the worker loads on its first containerd call
// (see client_module.hpp). Only the entry is exported; everything else stays inside.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>

#include <span>
#include <string_view>
#include <vector>

#include "docker/containerd/client_module.hpp"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "github.com/containerd/containerd/api/services/images/v1/images.grpc.pb.h"

namespace tarn::docker::containerd::client {
namespace {

namespace images_v1 = ::containerd::services::images::v1;
namespace content_v1 = ::containerd::services::content::v1;

CallStatus call_status(const grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), s.error_message()};
}

// A Content/Read message as gRPC received it: the slices of its buffer, each holding a
// reference, so the bytes stay where the transport put them.
class GrpcMessage final : public ReceivedMessage {
 public:
  explicit GrpcMessage(std::vector<grpc::Slice> slices) : slices_(std::move(slices)) {
    pieces_.reserve(slices_.size());
    for (const auto& s : slices_) {
      pieces_.emplace_back(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  std::span<const std::string_view> pieces() const override { return pieces_; }

 private:
  std::vector<grpc::Slice> slices_;
  std::vector<std::string_view> pieces_;
};

class GrpcContentReader final : public ContentReader {
 public:
  ~GrpcContentReader() override {
    if (reader_) context_.TryCancel();
  }

  // Content/Read called with the generated request but read as raw buffers: the same call
  // the generated stub makes, with the answer left undecoded.
  void start(const std::shared_ptr<grpc::Channel>& channel,
             const content_v1::ReadContentRequest& request) {
    const grpc::internal::RpcMethod method(kContentReadMethod,
                                           grpc::internal::RpcMethod::SERVER_STREAMING, channel);
    reader_.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
        channel.get(), method, &context_, request));
  }

  grpc::ClientContext& context() { return context_; }

  std::expected<std::unique_ptr<ReceivedMessage>, CallStatus> next() override {
    if (!reader_) return nullptr;
    grpc::ByteBuffer buffer;
    if (reader_->Read(&buffer)) {
      std::vector<grpc::Slice> slices;
      if (auto s = buffer.Dump(&slices); !s.ok()) return std::unexpected(call_status(s));
      return std::make_unique<GrpcMessage>(std::move(slices));
    }
    grpc::Status s = reader_->Finish();
    reader_.reset();
    if (!s.ok()) return std::unexpected(call_status(s));
    return nullptr;
  }

 private:
  static constexpr const char* kContentReadMethod = "/containerd.services.content.v1.Content/Read";

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader_;
};

class GrpcChannel final : public Channel {
 public:
  GrpcChannel(std::shared_ptr<grpc::Channel> channel, std::string ns)
      : channel_(std::move(channel)), namespace_(std::move(ns)) {}

  std::expected<void, CallStatus> list_images(std::chrono::seconds limit) const override {
    auto stub = images_v1::Images::NewStub(channel_);
    grpc::ClientContext ctx;
    bind(ctx, limit);
    images_v1::ListImagesRequest request;
    images_v1::ListImagesResponse response;
    if (auto s = stub->List(&ctx, request, &response); !s.ok()) {
      return std::unexpected(call_status(s));
    }
    return {};
  }

  std::expected<std::string, CallStatus> image_target_digest(
      const std::string& name, std::chrono::seconds limit) const override {
    auto stub = images_v1::Images::NewStub(channel_);
    grpc::ClientContext ctx;
    bind(ctx, limit);
    images_v1::GetImageRequest request;
    request.set_name(name);
    images_v1::GetImageResponse response;
    if (auto s = stub->Get(&ctx, request, &response); !s.ok()) {
      return std::unexpected(call_status(s));
    }
    return response.image().target().digest();
  }

  std::expected<std::int64_t, CallStatus> content_size(const std::string& digest,
                                                       std::chrono::seconds limit) const override {
    auto stub = content_v1::Content::NewStub(channel_);
    grpc::ClientContext ctx;
    bind(ctx, limit);
    content_v1::InfoRequest request;
    request.set_digest(digest);
    content_v1::InfoResponse response;
    if (auto s = stub->Info(&ctx, request, &response); !s.ok()) {
      return std::unexpected(call_status(s));
    }
    return static_cast<std::int64_t>(response.info().size());
  }

  std::unique_ptr<ContentReader> read_content(const ReadContentRequest& request) const override {
    auto reader = std::make_unique<GrpcContentReader>();
    bind(reader->context(), std::chrono::seconds(0));
    content_v1::ReadContentRequest r;
    r.set_digest(request.digest);
    r.set_offset(request.offset);
    r.set_size(request.size);
    reader->start(channel_, r);
    return reader;
  }

 private:
  void bind(grpc::ClientContext& ctx, std::chrono::seconds limit) const {
    ctx.AddMetadata("containerd-namespace", namespace_);
    if (limit.count() > 0) ctx.set_deadline(std::chrono::system_clock::now() + limit);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string namespace_;
};

}  // namespace
}  // namespace tarn::docker::containerd::client

extern "C" __attribute__((visibility("default"))) tarn::docker::containerd::client::Channel*
tarn_containerd_open_channel(int fd, const char* containerd_namespace) {
  using tarn::docker::containerd::client::GrpcChannel;
  // From here on the channel owns the descriptor. A channel built on a descriptor connected
  // beforehand is ready at once (gRPC keeps no connectivity state for it); a transport that
  // cannot take a call shows as UNAVAILABLE on that call.
  // Content/Read sends 1 MiB messages: reading the socket in chunks of that order, rather
  // than starting at gRPC's 8 KiB, took a tenth to a quarter off the time to read a blob.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_TCP_READ_CHUNK_SIZE, 1 << 20);
  args.SetInt(GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 256 << 10);
  args.SetInt(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, 4 << 20);
  auto channel = grpc::CreateCustomInsecureChannelFromFd("http://[::]", fd, args);
  if (!channel) return nullptr;
  return new GrpcChannel(std::move(channel), containerd_namespace);
}
