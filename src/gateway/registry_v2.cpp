#include "gateway/registry_v2.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "core/compiler.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "docker/containerd/containerd.hpp"
#include "docker/image_ref.hpp"
#include "docker/lan_registry.hpp"
#include "gateway/error_response.hpp"
#include "gateway/grant.hpp"
#include "gateway/peer_files.hpp"
#include "identity/pem.hpp"

namespace tarn::gateway {
namespace {

namespace cd = docker::containerd;

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kBlobType = "application/octet-stream";

GatewayResponse registry_refusal(GatewayErrorKind::Kind k) {
  return gateway_error_response({k, {}, 0});
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// containerd names content by lower-case digests only; either case is accepted here.
std::string lower_digest(std::string_view digest) {
  std::string out(digest);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return out;
}

rt::Awaitable<std::optional<cd::ContainerdChannel>> open_containerd() {
  auto connect = [] { return cd::connect_containerd(); };
  auto channel = co_await rt::spawn_blocking(std::move(connect));
  if (!channel) co_return std::nullopt;
  co_return std::move(*channel);
}

// How much of a blob may wait, read from containerd, for the connection: a few of
// Content/Read's 1 MiB messages, so that neither side waits out the other's hiccups, and
// bounded, so that a slow or paced peer holds no more than that.
constexpr std::size_t kReadAheadBytes = 4 << 20;

// A blob's Content/Read messages, read ahead of the connection on the blocking pool and kept
// in the buffers they arrived in (read_content_wire.hpp). One pool job reads messages back
// to back while there is room and ends when the queue is full, the stream has ended or the
// body is gone; taking a message starts a new job when none runs. A fast peer so keeps one
// pool thread reading without a hand-off per message, and a paced one holds none between
// its messages.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  explicit ReadAhead(cd::ContentStream stream) : stream_(std::move(stream)) {}

  // The next message's data, waiting for it; nothing at the end of the stream (empty
  // messages are skipped); the stream's error text.
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<std::optional<cd::LentContentChunk>, std::string>> take() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (!ready_.empty()) {
          cd::LentContentChunk message = std::move(ready_.front());
          ready_.pop_front();
          ready_bytes_ -= message.size;
          start_reading();
          co_return std::move(message);
        }
        if (error_) co_return std::unexpected(*error_);
        if (ended_) co_return std::nullopt;
        start_reading();
      }
      // A wake left over from a message already taken costs one more look, nothing else.
      co_await arrived_.wait();
    }
  }
  TARN_ASIO_FRAME_WARNING_ON

  // No message is read after the one in hand: the body is gone.
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
  }

 private:
  // Under the lock.
  void start_reading() {
    if (reading_ || ended_ || error_ || stopped_ || ready_bytes_ >= kReadAheadBytes) return;
    reading_ = true;
    // The stream has no deadline: a detached thread, never one of the waited pool's.
    rt::Runtime::current().post_detached([self = shared_from_this()] { self->read(); });
  }

  // On a detached thread.
  void read() {
    for (;;) {
      std::expected<std::optional<cd::LentContentChunk>, std::string> message;
      try {
        message = stream_.next_blocking();
      } catch (const std::exception& e) {
        message = std::unexpected(std::string(e.what()));
      }
      bool more = false;
      {
        std::lock_guard lock(m_);
        if (!message) {
          error_ = std::move(message.error());
        } else if (!*message) {
          ended_ = true;
        } else if ((*message)->size > 0) {
          ready_bytes_ += (*message)->size;
          ready_.push_back(std::move(**message));
        }
        more = !ended_ && !error_ && !stopped_ && ready_bytes_ < kReadAheadBytes;
        reading_ = more;
      }
      arrived_.notify_one();
      if (!more) return;
    }
  }

  cd::ContentStream stream_;  // read by one job at a time
  rt::Notify arrived_;
  std::mutex m_;
  std::deque<cd::LentContentChunk> ready_;
  std::size_t ready_bytes_ = 0;
  bool reading_ = false;  // a job is reading
  bool ended_ = false;
  std::optional<std::string> error_;
  bool stopped_ = false;
};

// A blob's body: containerd's Content/Read messages in order, each paced on the registry
// clock before any of its bytes go out and lent to the connection whole, in the buffers it
// arrived in, while the messages after it are read ahead.
class BlobBody final : public ResponseStream {
 public:
  BlobBody(cd::ContentStream stream, std::shared_ptr<PeerServePacer> pacer,
           std::uint32_t aggregate_mibps)
      : ahead_(std::make_shared<ReadAhead>(std::move(stream))),
        pacer_(std::move(pacer)),
        aggregate_mibps_(aggregate_mibps) {}
  ~BlobBody() override { ahead_->stop(); }
  BlobBody(const BlobBody&) = delete;
  BlobBody& operator=(const BlobBody&) = delete;

  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char> buf) override {
    auto more = co_await refill();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::size_t{0};
    std::string_view& piece = pending_.pieces[sent_];
    const std::size_t n = std::min(buf.size(), piece.size());
    std::copy_n(piece.data(), n, buf.data());
    piece.remove_prefix(n);
    if (piece.empty()) ++sent_;
    co_return n;
  }

  // The rest of the current message, lent as it is.
  rt::Awaitable<std::expected<void, std::string>> next_pieces(
      std::span<char>, std::vector<std::string_view>& pieces) override {
    pieces.clear();
    auto more = co_await refill();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::expected<void, std::string>();
    pieces.assign(pending_.pieces.begin() + static_cast<std::ptrdiff_t>(sent_),
                  pending_.pieces.end());
    sent_ = pending_.pieces.size();
    co_return std::expected<void, std::string>();
  }
  TARN_ASIO_FRAME_WARNING_ON

 private:
  // Unsent bytes of the current message, taking (and pacing) the next one when it has all
  // gone out; false at the end of the stream.
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<bool, std::string>> refill() {
    if (sent_ < pending_.pieces.size()) co_return true;
    auto message = co_await ahead_->take();
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) co_return false;
    // The message it replaces has gone out whole, so its buffers may go.
    pending_ = std::move(**message);
    sent_ = 0;
    co_await pace_served_chunk(*pacer_, pending_.size, aggregate_mibps_);
    co_return true;
  }
  TARN_ASIO_FRAME_WARNING_ON

  // Shared with its reading job, which may outlive the body by the message in hand.
  std::shared_ptr<ReadAhead> ahead_;
  std::shared_ptr<PeerServePacer> pacer_;
  std::uint32_t aggregate_mibps_;
  cd::LentContentChunk pending_;  // its pieces before `sent_` have gone out, the one at it in part
  std::size_t sent_ = 0;
};

// A HEAD answer's stand-in body: the connection never reads it.
class NoBody final : public ResponseStream {
 public:
  rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char>) override {
    co_return std::size_t{0};
  }
};

bool grant_admits(const GatewayRequest& request, const GatewayState& state,
                  const std::optional<std::string>& peer_node_id) {
  auto credentials = basic_credentials(request.headers);
  if (!credentials || credentials->user != docker::kLanRegistryUser ||
      credentials->password.empty()) {
    return false;
  }
  const auto key = state.handles->data_token.load();
  const auto node = state.handles->source_node_id.load();
  auto grant = verify_transfer_grant(credentials->password, *key, *node, unix_time_ms());
  // A connection without a worker certificate names no peer, so no grant can be for it.
  return grant && grant->kind == "registry" && peer_node_id && grant->dest_node_id == *peer_node_id;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::optional<GatewayResponse>> serve_manifest(std::string repository,
                                                             std::string reference) {
  auto channel = co_await open_containerd();
  if (!channel) co_return std::nullopt;
  std::string digest;
  if (reference.starts_with(kDigestPrefix)) {
    if (!is_registry_digest(reference)) co_return std::nullopt;
    digest = lower_digest(reference);
  } else {
    std::string image = repository + ":" + reference;
    auto target = co_await cd::containerd_image_digest(*channel, std::move(image));
    if (!target || target->empty()) co_return std::nullopt;
    digest = std::move(*target);
  }
  cd::ReadContentRequest whole{digest, 0, 0};
  auto stream = co_await cd::containerd_read_content(*channel, std::move(whole));
  if (!stream) co_return std::nullopt;
  std::string bytes;
  for (;;) {
    auto message = co_await stream->next();
    if (!message) co_return std::nullopt;
    if (!*message) break;
    if ((*message)->data.size() > kMaxServedManifestBytes - bytes.size()) co_return std::nullopt;
    bytes += (*message)->data;
  }
  const std::string media_type = manifest_media_type(bytes);
  if (!is_visible_header_text(media_type) || !is_visible_header_text(digest)) {
    co_return std::nullopt;
  }
  GatewayResponse r;
  r.headers.emplace_back("content-type", media_type);
  r.headers.emplace_back("docker-content-digest", digest);
  // The connection adds the length, and sends the header alone for HEAD.
  r.body = std::move(bytes);
  co_return r;
}

rt::Awaitable<std::optional<GatewayResponse>> serve_blob(
    std::string reference, bool head, std::shared_ptr<const GatewayState> state) {
  if (!is_registry_digest(reference)) co_return std::nullopt;
  const std::string digest = lower_digest(reference);
  auto channel = co_await open_containerd();
  if (!channel) co_return std::nullopt;
  std::string info_digest = digest;
  auto size = co_await cd::containerd_content_size(*channel, std::move(info_digest));
  if (!size) co_return std::nullopt;
  cd::ReadContentRequest whole{digest, 0, 0};
  auto stream = co_await cd::containerd_read_content(*channel, std::move(whole));
  if (!stream) co_return std::nullopt;
  GatewayResponse r;
  r.headers.emplace_back("content-length", std::to_string(std::max<std::int64_t>(*size, 0)));
  r.headers.emplace_back("content-type", kBlobType);
  r.headers.emplace_back("docker-content-digest", digest);
  if (head) {
    r.stream = std::make_unique<NoBody>();
    co_return r;
  }
  // The rate is read once for the whole blob.
  auto read_rate = [manifest = state->manifest_path] {
    auto policy = peer_serve_policy(manifest);
    return policy ? (*policy)->aggregate_mibps : std::uint32_t{0};
  };
  const std::uint32_t rate = co_await rt::spawn_blocking(std::move(read_rate));
  r.stream = std::make_unique<BlobBody>(std::move(*stream), state->registry_pacer, rate);
  co_return r;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

std::optional<BasicCredentials> basic_credentials(const HeaderList& headers) {
  constexpr std::string_view kScheme = "Basic ";
  auto value = find_header(headers, "authorization");
  if (!value || !is_visible_header_text(*value) || !value->starts_with(kScheme)) {
    return std::nullopt;
  }
  auto decoded = identity::decode_base64_strict(value->substr(kScheme.size()));
  if (!decoded || !core::is_valid_utf8(*decoded)) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool is_registry_digest(std::string_view text) {
  if (!text.starts_with(kDigestPrefix)) return false;
  const std::string_view hex = text.substr(kDigestPrefix.size());
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), is_hex_digit);
}

std::optional<RegistryRoute> parse_registry_path(std::string_view path) {
  constexpr std::string_view kRoot = "/v2/";
  if (!path.starts_with(kRoot)) return std::nullopt;
  if (path == kRoot) return RegistryRoute{};
  const std::string_view rest = path.substr(kRoot.size());
  for (auto [marker, kind] :
       {std::pair{std::string_view("/manifests/"), RegistryRoute::Kind::Manifest},
        std::pair{std::string_view("/blobs/"), RegistryRoute::Kind::Blob}}) {
    const auto at = rest.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view name = rest.substr(0, at);
    const std::string_view reference = rest.substr(at + marker.size());
    if (name.empty() || reference.empty()) return std::nullopt;
    return RegistryRoute{kind, std::string(name), std::string(reference)};
  }
  return std::nullopt;
}

std::string manifest_media_type(std::string_view manifest) {
  auto parsed = json::parse(manifest);
  if (parsed && parsed->is_object()) {
    const auto* type = parsed->get_object().if_contains("mediaType");
    if (type && type->is_string()) return std::string(type->get_string());
  }
  return std::string(kOciManifestType);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<GatewayResponse> serve_registry_v2(const GatewayRequest& request,
                                                 std::shared_ptr<const GatewayState> state,
                                                 std::optional<std::string> peer_node_id) {
  // Off, the endpoint looks absent, whatever the request carries.
  if (!docker::LAN_REGISTRY_ENABLED.load(std::memory_order_acquire)) {
    co_return registry_refusal(GatewayErrorKind::NotFound);
  }
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET")
    co_return registry_refusal(GatewayErrorKind::MethodNotAllowed);
  if (!grant_admits(request, *state, peer_node_id)) {
    co_return registry_refusal(GatewayErrorKind::RegistryUnauthorized);
  }
  const std::string_view target = request.target;
  auto route = parse_registry_path(target.substr(0, target.find('?')));
  if (!route) co_return registry_refusal(GatewayErrorKind::NotFound);
  if (route->kind == RegistryRoute::Kind::Version) {
    GatewayResponse r;
    r.headers.emplace_back(kRegistryApiVersionHeader, kRegistryApiVersion);
    co_return r;
  }
  auto repository = docker::decode_lan_repository(route->name);
  if (!repository) co_return registry_refusal(GatewayErrorKind::NotFound);
  std::optional<GatewayResponse> answer;
  if (route->kind == RegistryRoute::Kind::Manifest) {
    answer = co_await serve_manifest(std::move(*repository), std::move(route->reference));
  } else {
    answer = co_await serve_blob(std::move(route->reference), head, state);
  }
  // Why it failed is not the peer's business.
  if (!answer) co_return registry_refusal(GatewayErrorKind::NotFound);
  co_return std::move(*answer);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::gateway
