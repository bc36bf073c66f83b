/*
 * Routes one gateway request to the registry handler, to a refusal, or through a bearer check to a
 * local engine, and turns the engine's answer into a streamed response. The request's target is
 * checked step by step, and the drain registration is taken only once a known engine route is
 * found. From then on a guard object owns that registration and the in-flight count, and it moves
 * into the response body so both last as long as the stream. The header helpers below serve both
 * directions of the relay.
 */
#include "gateway/router.hpp"

#include "cache/pacing.hpp"
#include "core/util.hpp"
#include "engine/routes.hpp"
#include "gateway/streams.hpp"

namespace tarn::gateway {
namespace {

// Entries must be lower-case, since header_name_is folds only the name it is given, not the list
// entry.
constexpr std::string_view kHopByHop[] = {
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};
// Dropped only on the way to the engine. The bearer token in "authorization" is for this gateway,
// and "content-length" is written again by the relay for the body read here.
constexpr std::string_view kNotRelayed[] = {"host", "authorization", "content-length",
                                            "accept-encoding", "expect"};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to std::tolower is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives 0 to 15 for a hex digit of either case ('f' gives 15) and -1 for anything else, which the
// caller must test before combining digits.
int path_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both relay guards: the traffic gate's in-flight count and the gateway stream. The gate is
// released first, as a relay that ends stops being inference traffic before it stops being
// a stream the drain waits for.
class RelayGuards {
 public:
  // Counts only the relay request; the stream must already be registered by a successful
  // try_register(). The destructor releases both, so an instance made without that registration
  // would release a stream it never took.
  RelayGuards() { cache::begin_relay_request(); }
  RelayGuards(const RelayGuards&) = delete;
  RelayGuards& operator=(const RelayGuards&) = delete;
  ~RelayGuards() {
    cache::release_relay_request();
    release_gateway_stream();
  }
};

// An immediate end of body, zero bytes. RelayBody::next is not a coroutine itself, so it needs an
// awaitable to hand back when the engine sent no body.
rt::Awaitable<std::expected<std::size_t, std::string>> no_more() {
  co_return 0;
}

// The engine's body with the guards: the engine body goes first, then the guards.
class RelayBody final : public ResponseStream {
 public:
  RelayBody(std::unique_ptr<RelayGuards> guards, std::unique_ptr<ResponseStream> engine)
      : guards_(std::move(guards)), engine_(std::move(engine)) {}
  // Handed straight to the engine's body: a frame of its own per piece would be one more
  // allocation for every answer.
  rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char> buf) override {
    return engine_ ? engine_->next(buf) : no_more();
  }
  rt::Awaitable<std::expected<void, std::string>> next_pieces(
      std::span<char> buf, std::vector<std::string_view>& pieces) override {
    if (engine_) return engine_->next_pieces(buf, pieces);
    // Views left from an earlier call are dropped before the base class takes over.
    pieces.clear();
    return ResponseStream::next_pieces(buf, pieces);
  }
  bool ready() const override { return engine_ && engine_->ready(); }
  bool ended() const override { return !engine_ || engine_->ended(); }

 private:
  // Members are destroyed in reverse order of declaration, so guards_ must stay first: swapped,
  // the guards would be released while the engine's body still exists.
  std::unique_ptr<RelayGuards> guards_;
  std::unique_ptr<ResponseStream> engine_;
};

GatewayResponse error(GatewayErrorKind::Kind k) {
  return gateway_error_response({k, {}, 0});
}

}  // namespace

// Names the sender declared as belonging to this connection: "Keep-Alive, X-Foo,," gives
// "keep-alive" and "x-foo". A value with a control or non-ASCII byte is skipped whole. Tokens are
// lower-cased because is_hop_by_hop passes them as the lower-case side of the comparison.
std::vector<std::string> connection_header_tokens(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (!header_name_is(name, "connection") || !is_visible_header_text(value)) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = core::trim(rest.substr(0, comma));
      if (!piece.empty()) out.push_back(lower_ascii(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The fixed list applies even without a "connection" header; the tokens add to it, so "Connection:
// X-Trace" makes X-Trace hop-by-hop too.
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& tokens) {
  for (std::string_view h : kHopByHop) {
    if (header_name_is(name, h)) return true;
  }
  for (const std::string& t : tokens) {
    if (header_name_is(name, t)) return true;
  }
  return false;
}

std::expected<std::vector<std::string>, GatewayErrorKind> split_request_path(
    std::string_view path) {
  const GatewayErrorKind forbidden{GatewayErrorKind::Forbidden, {}, 0};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // Without a further slash the length is huge and substr clamps it to the end. A leading,
    // trailing or doubled slash gives an empty segment, so the path must come without its leading
    // "/".
    const std::string_view raw = path.substr(start, slash - start);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%') {
        // Both digits must lie inside this segment: "%41" passes with i + 2 = 2 below size 3,
        // while "%4" is refused.
        const int hi = i + 2 < raw.size() ? path_hex_value(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? path_hex_value(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::unexpected(forbidden);
        seg.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        seg.push_back(raw[i]);
      }
    }
    // Checked after decoding, so "%2e%2e" is caught as ".." and "%2F" as a slash. Decoding happens
    // once: "%252e" stays the literal text "%2e". The explicit length 3 keeps the NUL in the
    // searched set.
    if (seg.empty() || seg == "." || seg == ".." || !core::is_valid_utf8(seg) ||
        seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::unexpected(forbidden);
    }
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "/engine/8080/v1/x?y=1" gives port 8080 and path "/v1/x?y=1". The slash after the port is
// required and stays with the path, so "/engine/8080" alone is no target, nor is port 0.
std::optional<EngineTarget> parse_engine_target(std::string_view target) {
  constexpr std::string_view kPrefix = "/engine/";
  if (target.empty()) target = "/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto port = core::parse_u16(target.substr(0, slash));
  if (!port || *port == 0) return std::nullopt;
  return EngineTarget{*port, std::string(target.substr(slash))};
}

rt::Awaitable<GatewayResponse> route_gateway_request(const GatewayRequest& request,
                                                     RequestBody& body,
                                                     std::shared_ptr<const GatewayState> state,
                                                     std::optional<std::string> peer_node_id) {
  // Views into request, which is held by reference: the caller must keep request and body alive
  // until the coroutine ends. Rules are matched on the path without its query, so
  // "/engine/8080/x?y=/metrics" does not count as a metrics request.
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));

  // 1. The registry answers for itself (its own grant check).
  if (path == "/v2/" || path.starts_with("/v2/")) {
    // Plain "/v2" without the closing slash does not reach this branch and goes on to the bearer
    // check.
    if (!state->registry) co_return error(GatewayErrorKind::NotFound);
    co_return co_await state->registry(request, state, std::move(peer_node_id));
  }
  // 2. Model files belong to the model-transfer listener.
  if (path.starts_with("/files/")) co_return error(GatewayErrorKind::NotFound);

  // 3. Bearer token: the data token, or the metrics-scrape token for GET …/metrics. The
  // data-token comparison is always made, so timing does not tell which token was tried.
  const bool metrics_allowed = request.method == "GET" && path.ends_with("/metrics");
  auto token = bearer_token(request.headers);
  if (!token) co_return error(GatewayErrorKind::Unauthorized);
  const auto data_token = state->handles->data_token.load();
  bool accepted = constant_time_eq(*token, *data_token);
  if (metrics_allowed) {
    const auto metrics_token = state->handles->metrics_scrape_token.load();
    // An unset scrape token matches nothing; it is tested before being dereferenced.
    if (*metrics_token && constant_time_eq(*token, **metrics_token)) accepted = true;
  }
  if (!accepted) co_return error(GatewayErrorKind::Unauthorized);

  // 4. The engine route.
  auto engine_target = parse_engine_target(target);
  if (!engine_target) co_return error(GatewayErrorKind::NotFound);
  // Only ports in the route table are relayed, and the host comes from the table, not from the
  // client.
  auto route = engine::engine_route_table().lookup(engine_target->port);
  if (!route) co_return error(GatewayErrorKind::NotFound);

  // 5. A stream unless draining.
  if (!gateway_streams().try_register()) co_return error(GatewayErrorKind::GatewayDraining);

  // 6. The engine request.
  RelayRequest out;
  out.host = route->host;
  out.port = engine_target->port;
  out.method = request.method;
  out.target = std::move(engine_target->path);
  const auto tokens = connection_header_tokens(request.headers);
  out.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    if (is_hop_by_hop(name, tokens)) continue;
    bool dropped = false;
    for (std::string_view n : kNotRelayed) dropped = dropped || header_name_is(name, n);
    if (!dropped) out.headers.emplace_back(name, value);
  }

  // 7. From here both guards are held.
  auto guards = std::make_unique<RelayGuards>();

  // 8. The whole body, bounded; only data-token holders get this far. A request without
  // one has nothing to read.
  if (request.has_body) {
    auto read = co_await body.read_all(kRelayBodyCap);
    if (!read) {
      // A body over the cap is the client's error and gets its own answer; other read failures
      // become a bad gateway with their detail. Returning here destroys the guards, which releases
      // the count and the stream.
      if (read.error().failure == RequestBody::Failure::TooLarge) {
        co_return error(GatewayErrorKind::PayloadTooLarge);
      }
      co_return gateway_error_response(
          GatewayErrorKind::bad_gateway("read request body: " + read.error().detail));
    }
    out.body = std::move(*read);
  }

  // 9. Send.
  auto sent = co_await state->relay->send(std::move(out));
  if (!sent) co_return gateway_error_response(GatewayErrorKind::bad_gateway(sent.error()));

  // 10. The engine's status and headers, its body streamed.
  GatewayResponse r;
  r.status = sent->status;
  // Collected before the loop below moves names and values out of sent->headers; the tokens are
  // copies, so they stay valid.
  const auto response_tokens = connection_header_tokens(sent->headers);
  r.headers.reserve(sent->headers.size());
  for (auto& [name, value] : sent->headers) {
    if (is_hop_by_hop(name, response_tokens) || header_name_is(name, "content-length")) continue;
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  // Moving the guards into the body keeps this relay counted until the response stream is
  // destroyed, not merely until this coroutine returns. The engine body may be null; RelayBody
  // then reads as already ended.
  r.stream = std::make_unique<RelayBody>(std::move(guards), std::move(sent->body));
  co_return r;
}

// Exact byte count of what append_header_lines writes: the 4 covers ": " and CRLF, so "a: b" takes
// 6. Change both together.
std::size_t header_lines_size(const HeaderList& headers) {
  std::size_t size = 0;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  return size;
}

// Adds to whatever out already holds, and leaves the blank line that ends a header block to the
// caller.
void append_header_lines(std::string& out, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
}

// The first match wins, and name must be lower-case. The view points into headers, so it is valid
// only while that list is unchanged; a header present but empty gives an empty view, not nullopt.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (header_name_is(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Accepts tab and 0x20 to 0x7e, so CR, LF, DEL and bytes from 0x80 up fail. An empty value passes.
bool is_visible_header_text(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

// Only name is folded: "Host" matches "host", but passing "Host" as lower never matches. The size
// check also keeps lower[i] in range.
bool header_name_is(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i]) return false;
  }
  return true;
}

}  // namespace tarn::gateway
