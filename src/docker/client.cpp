/*
 * Sends requests to the Docker Engine, opening a new socket for each one and asking the engine to
 * close it afterwards. Ordinary calls go through send, which reads the whole answer under one time
 * limit; send_json parses that text. Streamed calls go through open_stream, which returns once the
 * head is in and leaves socket, parser and read buffer in a DockerStream::Impl. LogStream and
 * JsonLineStream pull bytes from it and keep incomplete input in pending_ between calls. Failures
 * travel back as DockerError values, with a status where the engine itself answered with an error.
 */
#include "docker/client.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/stat.h>

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::docker {
namespace {

namespace asio = rt::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

// Engine answers (image and container listings, inspections) stay far below this.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
// The error answer of a streamed request is read whole up to this size.
constexpr std::uint64_t kErrorBodyLimit = 1ull << 20;
// Also the most that one next_bytes call can return.
constexpr std::size_t kStreamReadSize = 64 * 1024;
constexpr std::size_t kFrameHeaderSize = 8;

// The return after the switch covers a value outside the enumerators, which would otherwise run
// off the end of the function.
http::verb verb_of(Method m) {
  switch (m) {
    case Method::Get:
      return http::verb::get;
    case Method::Post:
      return http::verb::post;
    case Method::Delete:
      return http::verb::delete_;
  }
  return http::verb::get;
}

// Used for failures on this side (connect, send, read, decode, timeout). The empty status lets
// callers tell them from an error the engine reported.
DockerError plain_error(std::string text) {
  return DockerError{std::nullopt, std::move(text)};
}

// The engine's `message` when the body carries one, else the body's trimmed text.
DockerError engine_error(unsigned status, std::string_view body) {
  // The trimmed body is the fallback, kept for answers that are not JSON or have no string
  // `message`. With status 404, the body {"message":"no such thing"} gives "Docker responded with
  // status code 404: no such thing".
  std::string message(core::trim(body));
  if (auto v = json::parse(body); v && v->is_object()) {
    if (auto* m = v->get_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->get_string());
    }
  }
  return DockerError{status,
                     fmt::format("Docker responded with status code {}: {}", status, message)};
}

// Integer division maps 200 to 299 onto 2. 304 needs its own test because 304 / 100 is 3.
bool is_success(unsigned status) {
  return status / 100 == 2 || status == 304;
}

// The target must already be encoded, as request_target leaves it; nothing is escaped here.
http::request<http::string_body> make_request(Method method, std::string target,
                                              const std::optional<json::Value>& body) {
  http::request<http::string_body> req{verb_of(method), std::move(target), 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "tarnwell-worker");
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = json::write(*body);
  }
  // Sends "Connection: close", since no socket here is used for a second request.
  req.keep_alive(false);
  // Sets Content-Length from the body, so it has to follow the body assignment. A POST without a
  // body still gets "Content-Length: 0"; a bare GET needs no payload fields.
  if (method != Method::Get || body) req.prepare_payload();
  return req;
}

// Takes its arguments by reference, so the caller must keep them alive until this is awaited to
// the end; both callers hold them in their own coroutine frames.
rt::Awaitable<DockerResult<void>> connect_and_send(Socket& sock, const std::filesystem::path& path,
                                                   http::request<http::string_body>& req) {
  boost::system::error_code ec;
  co_await sock.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected(
        plain_error(fmt::format("connect {}: {}", path.string(), ec.message())));
  co_await http::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(plain_error(fmt::format("send request: {}", ec.message())));
  co_return DockerResult<void>{};
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

// Returns an Answer for whatever status arrives, and errors only when the exchange itself fails;
// send decides what the status means. The arguments come by value so that they live in this frame
// across the suspensions.
rt::Awaitable<DockerResult<Answer>> request_once(std::filesystem::path socket,
                                                 http::request<http::string_body> req) {
  Socket sock(co_await asio::this_coro::executor);
  if (auto sent = co_await connect_and_send(sock, socket, req); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A larger body ends the read with an error instead of growing memory further.
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(plain_error(fmt::format("read response: {}", ec.message())));
  auto res = parser.release();
  co_return Answer{res.result_int(), std::move(res.body())};
}

}  // namespace

namespace {

// Unreserved characters stay, every other byte becomes %XX.
void append_encoded(std::string& out, std::string_view value) {
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127. As an example, "a/b:1" becomes "a%2Fb%3A1".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

// Encodes the values only; path and parameter names are copied as they are, so a path with
// caller-supplied parts should come from container_path or image_path. "/images/json" with
// all=false gives "/v1.45/images/json?all=false".
std::string request_target(std::string_view path, const Query& query) {
  std::string target = fmt::format("/v{}{}", kApiVersion, path);
  char sep = '?';
  for (const auto& [name, value] : query) {
    target += sep;
    sep = '&';
    target += name;
    target += '=';
    append_encoded(target, value);
  }
  return target;
}

namespace {

// The action is appended unencoded, so it must be a fixed endpoint name and not outside input.
std::string object_path(std::string path, std::string_view reference, std::string_view action) {
  // "." and ".." are segments of their own to a path cleaner; encoded they are names.
  if (reference == "." || reference == "..") {
    for (std::size_t i = 0; i < reference.size(); ++i) path += "%2E";
  } else {
    append_encoded(path, reference);
  }
  if (!action.empty()) {
    path += '/';
    path += action;
  }
  return path;
}

}  // namespace

std::string container_path(std::string_view reference, std::string_view action) {
  return object_path("/containers/", reference, action);
}

std::string image_path(std::string_view reference, std::string_view action) {
  return object_path("/images/", reference, action);
}

// ---- streams ----

struct DockerStream::Impl {
  // The state lives on the heap behind a unique_ptr, so moving a DockerStream leaves socket,
  // parser and buffers at the same address. buf must last as long as the parser: reading the head
  // can already pull in the first body bytes, which later reads take from it.
  explicit Impl(rt::Executor ex) : sock(std::move(ex)) {}
  Socket sock;
  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  std::string content_type;
  std::array<char, kStreamReadSize> chunk{};
};

// The special members are defined here because destroying the unique_ptr needs the complete Impl,
// which the header only declares. A moved-from stream holds no Impl, so it may only be assigned to
// or destroyed.
DockerStream::DockerStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DockerStream::DockerStream(DockerStream&&) noexcept = default;
DockerStream& DockerStream::operator=(DockerStream&&) noexcept = default;
DockerStream::~DockerStream() = default;

const std::string& DockerStream::content_type() const {
  return impl_->content_type;
}

namespace {

// Reads body bytes into the stream's buffer; their count (0 at the end of the body).
rt::Awaitable<DockerResult<std::size_t>> read_body_some(DockerStream::Impl& s) {
  // Loops because a read can consume input without producing body bytes, for instance chunk
  // framing alone. Returning 0 then would look like the end of the body.
  while (!s.parser.is_done()) {
    auto& body = s.parser.get().body();
    // The parser writes straight into chunk and advances these fields, so they are reset before
    // each read. Each read overwrites the previous bytes, so callers copy them out first.
    body.data = s.chunk.data();
    body.size = s.chunk.size();
    boost::system::error_code ec;
    co_await http::async_read_some(s.sock, s.buf, s.parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer says that chunk is full, not that the read failed; the rest of the body comes
    // with the next call.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(plain_error(fmt::format("read stream: {}", ec.message())));
    // body.size now holds the space left over: 65536 - 65036 means 500 bytes arrived.
    const std::size_t n = s.chunk.size() - s.parser.get().body().size;
    if (n > 0) co_return n;
  }
  co_return std::size_t{0};
}

rt::Awaitable<DockerResult<std::unique_ptr<DockerStream::Impl>>> open_stream_head(
    std::filesystem::path socket, http::request<http::string_body> req) {
  auto s = std::make_unique<DockerStream::Impl>(co_await asio::this_coro::executor);
  if (auto sent = co_await connect_and_send(s->sock, socket, req); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // Lifts the parser's default body limit, which would otherwise cut off a long-running stream.
  // The error path below keeps its own limit.
  s->parser.body_limit(boost::none);
  boost::system::error_code ec;
  co_await http::async_read_header(s->sock, s->buf, s->parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(plain_error(fmt::format("read response: {}", ec.message())));
  s->content_type = std::string(s->parser.get()[http::field::content_type]);
  const unsigned status = s->parser.get().result_int();
  if (!is_success(status)) {
    std::string body;
    for (;;) {
      auto n = co_await read_body_some(*s);
      // A read failure here just ends the collection, so the engine's status is still reported
      // with whatever text arrived.
      if (!n || *n == 0) break;
      body.append(s->chunk.data(), *n);
      // Tested after appending, so the text can exceed the limit by up to one chunk.
      if (body.size() > kErrorBodyLimit) break;
    }
    co_return std::unexpected(engine_error(status, body));
  }
  co_return std::move(s);
}

}  // namespace

// Turns the count of 0 into an empty optional, so a returned string is never empty. Calls must not
// overlap, since they share one socket, parser and chunk.
rt::Awaitable<DockerResult<std::optional<std::string>>> DockerStream::next_bytes() {
  auto n = co_await read_body_some(*impl_);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(impl_->chunk.data(), *n));
}

// raw_ reads the type from stream_, not from the parameter, which has been moved from by then.
// This relies on stream_ being declared before raw_ in the class.
LogStream::LogStream(DockerStream stream)
    : stream_(std::move(stream)), raw_(stream_.content_type() == kRawStreamType) {}

// Parses what is buffered before reading more, and repeats until there is payload to return.
// Frames with an empty payload are consumed silently, so the caller does not get an empty string
// for them.
rt::Awaitable<DockerResult<std::optional<std::string>>> LogStream::next() {
  for (;;) {
    if (!raw_) {
      // Every complete frame buffered so far, payloads only.
      std::string out;
      std::size_t at = 0;
      while (pending_.size() - at >= kFrameHeaderSize) {
        const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + at);
        // The payload length is big-endian in header bytes 4 to 7: 00 00 01 2C is 300, so that
        // frame occupies 308 bytes.
        const std::size_t len = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                                (std::size_t{h[6]} << 8) | std::size_t{h[7]};
        // An incomplete payload stays in pending_ with its header, and the frame is parsed again
        // from its start once more bytes are in. The loop condition guarantees at least 8 bytes
        // after `at`, so the subtraction cannot wrap.
        if (pending_.size() - at - kFrameHeaderSize < len) break;
        out.append(pending_, at + kFrameHeaderSize, len);
        at += kFrameHeaderSize + len;
      }
      // Erasing once after the loop avoids shifting the buffer for every frame.
      pending_.erase(0, at);
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
    auto bytes = co_await stream_.next_bytes();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) co_return std::optional<std::string>();  // a cut frame is dropped
    if (raw_) co_return std::move(*bytes);
    pending_ += **bytes;
  }
}

JsonLineStream::JsonLineStream(DockerStream stream) : stream_(std::move(stream)) {}

rt::Awaitable<DockerResult<std::optional<json::Value>>> JsonLineStream::next() {
  for (;;) {
    auto nl = pending_.find('\n');
    // After the end of the stream, a last line without a newline still counts as an item.
    if (nl != std::string::npos || (ended_ && !pending_.empty())) {
      std::string line = nl == std::string::npos ? std::move(pending_) : pending_.substr(0, nl);
      // The line leaves the buffer before it is parsed, so after a malformed item the next call
      // goes on with the following line. With {"a":1} and a newline buffered, nl is 7 and 8 bytes
      // go. In the other case the string was moved from, and erasing its full size makes it
      // reliably empty.
      pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
      if (core::trim(line).empty()) continue;
      auto v = json::parse(line);
      if (!v) {
        DockerError e = plain_error(fmt::format("decode stream item: {}", v.error()));
        e.malformed_item = true;
        co_return std::unexpected(std::move(e));
      }
      co_return std::optional<json::Value>(std::move(*v));
    }
    if (ended_) co_return std::optional<json::Value>();
    auto bytes = co_await stream_.next_bytes();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      // Only marks the end and loops again, so that leftover text is delivered before the empty
      // optional. Later calls then return without touching the stream.
      ended_ = true;
    } else {
      pending_ += **bytes;
    }
  }
}

// A null `error` counts as no error, and one that is not a string is returned as its JSON text.
// JsonLineStream does not call this, so whoever reads the items has to check them.
std::optional<std::string> stream_item_error(const json::Value& item) {
  if (!item.is_object()) return std::nullopt;
  const auto* e = item.get_object().if_contains("error");
  if (!e || e->is_null()) return std::nullopt;
  if (e->is_string()) return std::string(e->get_string());
  return json::write(*e);
}

// ---- the client ----

DockerClient::DockerClient(std::filesystem::path socket,
                           std::chrono::steady_clock::duration request_limit)
    : socket_(std::move(socket)), limit_(request_limit) {}

rt::Awaitable<DockerResult<std::string>> DockerClient::send(Method method, std::string path,
                                                            Query query,
                                                            std::optional<json::Value> body) const {
  auto req = make_request(method, request_target(path, query), body);
  auto r = co_await rt::timeout(limit_, request_once(socket_, std::move(req)));
  // Two layers are unwrapped: the outer one is empty when the limit ran out, the inner one holds
  // the result of the exchange.
  if (!r) co_return std::unexpected(plain_error("request timed out"));
  if (!*r) co_return std::unexpected(std::move(r->error()));
  if (!is_success((*r)->status)) co_return std::unexpected(engine_error((*r)->status, (*r)->body));
  co_return std::move((*r)->body);
}

rt::Awaitable<DockerResult<json::Value>> DockerClient::send_json(
    Method method, std::string path, Query query, std::optional<json::Value> body) const {
  auto text = co_await send(method, std::move(path), std::move(query), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Answers without content would fail to parse, so blank text is turned into null first.
  if (core::trim(*text).empty()) co_return json::Value(nullptr);
  auto v = json::parse(*text);
  if (!v) co_return std::unexpected(plain_error(fmt::format("decode answer: {}", v.error())));
  co_return std::move(*v);
}

// Not a coroutine itself: it hands on the awaitable of send_json, whose by-value parameters take
// over path and query. The client must outlive the await.
rt::Awaitable<DockerResult<json::Value>> DockerClient::get_json(std::string path,
                                                                Query query) const {
  return send_json(Method::Get, std::move(path), std::move(query));
}

// The status decides alone; the body is dropped.
rt::Awaitable<DockerResult<void>> DockerClient::ping() const {
  auto a = co_await send(Method::Get, "/_ping");
  if (!a) co_return std::unexpected(std::move(a.error()));
  co_return DockerResult<void>{};
}

rt::Awaitable<DockerResult<DockerStream>> DockerClient::open_stream(Method method, std::string path,
                                                                    Query query,
                                                                    Headers headers) const {
  auto req = make_request(method, request_target(path, query), std::nullopt);
  // set replaces a field of the same name, so a caller can override the defaults from
  // make_request, and the last of several equal names wins.
  for (const auto& [name, value] : headers) req.set(name, value);
  // The limit also covers reading an error body, since open_stream_head does that before it
  // returns.
  auto head = co_await rt::timeout(limit_, open_stream_head(socket_, std::move(req)));
  if (!head) co_return std::unexpected(plain_error("request timed out"));
  if (!*head) co_return std::unexpected(std::move(head->error()));
  co_return DockerStream(std::move(**head));
}

rt::Awaitable<DockerResult<LogStream>> DockerClient::open_logs(std::string path,
                                                               Query query) const {
  auto s = co_await open_stream(Method::Get, std::move(path), std::move(query));
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return LogStream(std::move(*s));
}

// Success here means that the engine accepted the request. A failure during the work, such as a
// pull that breaks off, arrives later as an item for stream_item_error.
rt::Awaitable<DockerResult<JsonLineStream>> DockerClient::open_json_lines(Method method,
                                                                          std::string path,
                                                                          Query query,
                                                                          Headers headers) const {
  auto s = co_await open_stream(method, std::move(path), std::move(query), std::move(headers));
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return JsonLineStream(std::move(*s));
}

rt::Awaitable<DockerResult<json::Value>> DockerClient::list_containers(bool all) const {
  return get_json("/containers/json", {{"all", all ? "true" : "false"}});
}

rt::Awaitable<DockerResult<json::Value>> DockerClient::list_images() const {
  return get_json("/images/json", {{"all", "false"}});
}

std::filesystem::path docker_socket_path() {
  if (auto host = core::env_nonempty("DOCKER_HOST"); host && host->starts_with("unix://")) {
    return std::filesystem::path(host->substr(7));
  }
  return std::filesystem::path(kDefaultDockerSocket);
}

std::expected<DockerClient, std::string> connect_docker(
    std::chrono::steady_clock::duration request_limit) {
  auto path = docker_socket_path();
  struct stat st {};
  // Checks only that something exists at the path, not that it is a socket or that an engine
  // listens there.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("{}socket not found at {}", kSocketUnavailablePrefix, path.string()));
  }
  return DockerClient(std::move(path), request_limit);
}

}  // namespace tarn::docker
