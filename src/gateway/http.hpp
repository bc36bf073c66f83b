// The gateway's HTTP messages as plain types, so that handlers (the router, the registry
// endpoint) and their tests need no HTTP library headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"
#include "gateway/grant.hpp"

namespace tarn::gateway {

struct GatewayRequest {
  std::string method;  // as sent, extension methods included
  std::string target;  // path and query as sent
  HeaderList headers;
  // Whether a body follows the header (a content length above 0 or chunked framing).
  bool has_body = false;
};

// The body of a request, read on demand: only a handler that needs it pays for it.
class RequestBody {
 public:
  enum class Failure { TooLarge, Read };
  struct Error {
    Failure failure;
    std::string detail;
  };
  virtual ~RequestBody() = default;
  // The whole body; TooLarge as soon as it is known to exceed `cap` bytes.
  virtual rt::Awaitable<std::expected<std::string, Error>> read_all(std::size_t cap) = 0;
};

// A response body produced piece by piece (sent chunked). Dropping it releases whatever it
// holds; the connection drops it when the body is complete or the client has gone.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Fills a prefix of `buf`: its length, 0 at the end, or an error text that aborts the
  // response (the status is already sent).
  virtual rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char> buf) = 0;
  // Sets `pieces` to the next bytes, in order, as views that stay valid until the next call;
  // none at the end, never an empty one. A body that holds its bytes already lends them, so
  // they go out without a copy and in one write, however many buffers they lie in; any other
  // fills `buf` through next() and lends that.
  virtual rt::Awaitable<std::expected<void, std::string>> next_pieces(
      std::span<char> buf, std::vector<std::string_view>& pieces);
  // Whether next() completes at once with bytes that have arrived already, and whether the
  // whole body has been handed out; a stream that cannot tell says no to both. They let a
  // short answer go out in one write with its header and its end.
  virtual bool ready() const { return false; }
  virtual bool ended() const { return false; }
};

struct GatewayResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;                        // when `stream` is empty
  std::unique_ptr<ResponseStream> stream;  // set: the body, streamed
};

// A streamed answer's status line and fields, with "Connection: close" when the connection
// ends after it and chunked framing when asked for, as an HTTP/1.1 message of the HTTP
// library would put them.
std::string streamed_answer_head(unsigned status, const HeaderList& headers, bool keep_alive,
                                 bool chunked);

// The fields as they go on the wire, each "name: value" and CRLF, in order: their length,
// and the text appended to `out`.
std::size_t header_lines_size(const HeaderList& headers);
void append_header_lines(std::string& out, const HeaderList& headers);

// Header lookup ignoring ASCII case; the first value.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);
// Whether `name` equals the lower-case `lower` ignoring ASCII case.
bool header_name_is(std::string_view name, std::string_view lower);
// Visible ASCII, space and tab only.
bool is_visible_header_text(std::string_view value);

}  // namespace tarn::gateway
