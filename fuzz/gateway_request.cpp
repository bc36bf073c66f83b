// What a client of the data gateway sends, as the gateway reads it. The first input byte
// picks the reader:
//   0, 1  a request head (and body) as the listener's HTTP parser takes it, routed by the
//         gateway: bearer check, engine target, hop-by-hop filtering both ways, relayed to
//         an engine stand-in that answers with the request's own headers;
//   2     a transfer grant token as a peer presents it;
//   3     a grant payload, signed here with the gateway's key, so that the reader behind
//         the signature check is reached.
// Every input also goes through the path splitter.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "engine/routes.hpp"
#include "fuzz/harness.hpp"
#include "gateway/error_response.hpp"
#include "gateway/grant.hpp"
#include "gateway/router.hpp"
#include "gateway/streams.hpp"

using namespace tarn;
using namespace tarn::gateway;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kDataToken = "fuzz-data-token";
constexpr std::string_view kMetricsToken = "fuzz-metrics-token";
constexpr std::string_view kGrantKey = "fuzz-grant-key";
constexpr std::string_view kSourceNode = "node-a";
constexpr std::uint16_t kEnginePort = 8000;
// The listener's limit on a request head.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kHopByHop[] = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool dropped_both_ways(std::string_view name, const std::vector<std::string>& tokens) {
  const std::string l = lower(name);
  for (std::string_view h : kHopByHop) {
    if (l == h) return true;
  }
  for (const std::string& t : tokens) {
    if (l == t) return true;
  }
  return false;
}

// The engine: remembers what reached it and answers 200 with the headers the client sent,
// hop-by-hop ones included, so the response filter has something to take out.
class EchoRelay final : public RelayClient {
 public:
  rt::Awaitable<std::expected<RelayResponse, std::string>> send(RelayRequest r) override {
    sent = r;
    RelayResponse out;
    out.status = 200;
    out.headers = echoed;
    co_return out;
  }
  std::optional<RelayRequest> sent;
  HeaderList echoed;
};

class FixedBody final : public RequestBody {
 public:
  explicit FixedBody(std::string text) : text_(std::move(text)) {}
  rt::Awaitable<std::expected<std::string, Error>> read_all(std::size_t cap) override {
    if (text_.size() > cap) co_return std::unexpected(Error{Failure::TooLarge, {}});
    co_return text_;
  }

 private:
  std::string text_;
};

struct Gateway {
  rt::Runtime runtime{1, 1};
  std::shared_ptr<EchoRelay> relay = std::make_shared<EchoRelay>();
  std::shared_ptr<GatewayState> state = std::make_shared<GatewayState>();
  Gateway() {
    engine::engine_route_table().record(kEnginePort, "fuzz-engine", "127.0.0.1");
    state->handles = std::make_shared<GatewayHandles>(
        std::shared_ptr<const CertifiedServerKey>(), std::string(kDataToken),
        std::optional<std::string>(kMetricsToken), std::string(kSourceNode),
        std::shared_ptr<const WorkerCaVerifier>());
    state->relay = relay;
  }
};

Gateway& gateway() {
  static auto* g = new Gateway;
  return *g;
}

rt::Awaitable<std::size_t> drain(ResponseStream& stream) {
  std::array<char, 256> buf{};
  std::size_t total = 0;
  for (;;) {
    auto got = co_await stream.next(buf);
    if (!got || *got == 0) co_return total;
    total += *got;
  }
}

rt::Awaitable<void> serve(const GatewayRequest& req, FixedBody& body) {
  Gateway& g = gateway();
  g.relay->sent.reset();
  g.relay->echoed = req.headers;
  GatewayResponse r = co_await route_gateway_request(req, body, g.state, std::nullopt);
  if (r.stream) co_await drain(*r.stream);
  r.stream.reset();
  // Every relay guard is released with its response.
  TARN_FUZZ_CHECK(active_gateway_streams() == 0);

  if (!g.relay->sent) {
    // A refusal is the one error shape.
    TARN_FUZZ_CHECK(r.status >= 400);
    auto parsed = json::parse(r.body);
    TARN_FUZZ_CHECK(parsed.has_value() && parsed->is_object());
    co_return;
  }
  const RelayRequest& sent = *g.relay->sent;
  // Only a holder of the data token (or the scrape token on a metrics GET) is relayed.
  auto token = bearer_token(req.headers);
  TARN_FUZZ_CHECK(token.has_value());
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  TARN_FUZZ_CHECK(*token == kDataToken ||
                  (*token == kMetricsToken && req.method == "GET" && path.ends_with("/metrics")));
  // To the engine the target names, without the gateway's prefix.
  auto target = parse_engine_target(req.target);
  TARN_FUZZ_CHECK(target && target->port == kEnginePort && sent.port == kEnginePort);
  TARN_FUZZ_CHECK(sent.target == target->path && sent.target.starts_with("/"));
  const auto tokens = connection_header_tokens(req.headers);
  for (const auto& [name, value] : sent.headers) {
    TARN_FUZZ_CHECK(!dropped_both_ways(name, tokens));
    const std::string l = lower(name);
    TARN_FUZZ_CHECK(l != "host" && l != "authorization" && l != "content-length" &&
                    l != "accept-encoding" && l != "expect");
  }
  TARN_FUZZ_CHECK(r.status == 200);
  const auto response_tokens = connection_header_tokens(g.relay->echoed);
  for (const auto& [name, value] : r.headers) {
    TARN_FUZZ_CHECK(!dropped_both_ways(name, response_tokens) && lower(name) != "content-length");
  }
}

// The head as the listener's parser reads it, in the listener's terms.
void route_request(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return;
  const auto& msg = parser.get();
  GatewayRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), f.value());
  req.has_body = !parser.is_done();
  FixedBody body{std::string(bytes.substr(used))};
  gateway().runtime.block_on(serve(req, body));
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string sign(std::string_view payload_part) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned len = 0;
  TARN_FUZZ_CHECK(HMAC(EVP_sha256(), kGrantKey.data(), static_cast<int>(kGrantKey.size()),
                       reinterpret_cast<const unsigned char*>(payload_part.data()),
                       payload_part.size(), mac.data(), &len) != nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), len));
}

void check_grant(const std::optional<TransferGrant>& g, std::uint64_t now) {
  if (!g) return;
  TARN_FUZZ_CHECK(g->source_node_id == kSourceNode);
  TARN_FUZZ_CHECK(!core::trim_unicode(g->dest_node_id).empty());
  TARN_FUZZ_CHECK(g->expires_at > now);
}

void check_split(std::string_view path) {
  auto segments = split_request_path(path);
  if (!segments) return;
  for (const std::string& s : *segments) {
    TARN_FUZZ_CHECK(!s.empty() && s != "." && s != ".." && core::is_valid_utf8(s));
    TARN_FUZZ_CHECK(s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  // A fixed clock, so that a grant's verdict depends on the input alone.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  switch (data[0] % 4u) {
    case 0:
    case 1:
      route_request(text);
      break;
    case 2:
      check_grant(verify_transfer_grant(text, kGrantKey, kSourceNode, kNow), kNow);
      break;
    default: {
      const std::string payload = base64url(text);
      TARN_FUZZ_CHECK(decode_base64url_strict(payload) == std::string(text));
      const std::string token = payload + "." + sign(payload);
      auto g = verify_transfer_grant(token, kGrantKey, kSourceNode, kNow);
      check_grant(g, kNow);
      // Any other key refuses the same token.
      TARN_FUZZ_CHECK(!verify_transfer_grant(token, "another-key", kSourceNode, kNow));
      break;
    }
  }
  check_split(text.substr(0, text.find('?')));
  return 0;
}
