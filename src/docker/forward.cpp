/*
 * Sends HTTP requests through libcurl for a caller, and polls a loopback port until it answers
 * with success. A forwarded request has its URL, method and headers checked first; then each hop
 * runs as one blocking transfer on the pool. Redirects are not left to curl: the loop resolves the
 * Location, puts the result through the same URL check, adjusts method, body and headers, and
 * starts the next hop. The curl callbacks collect headers and body in a state object on the
 * transfer's stack and can stop it on the size cap or on cancellation. The health check uses the
 * same single-hop function but follows no redirects.
 */
#include "docker/forward.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/util.hpp"

namespace tarn::docker {
namespace {

namespace urls = boost::urls;

// The cast to unsigned char matters: `std::tolower` is undefined for a negative char, which bytes
// above 127 are where char is signed.
std::string forward_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Target {
  std::string host;  // lower-cased, without brackets
  std::uint16_t port = 0;
};

// The host and port of a parsed URL, or the refusal text.
std::expected<Target, std::string> target_of(std::string_view text, const urls::url_view& u) {
  const std::string scheme = forward_lower_ascii(u.scheme());
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        fmt::format("http_forward: scheme {} is not allowed (http/https only)", u.scheme()));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return std::unexpected(std::string("http_forward: URL has no host"));
  }
  Target t;
  std::string_view host = u.encoded_host();
  // "[::1]" becomes "::1", so an allow entry for an IPv6 host has to be written without brackets.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  t.host = forward_lower_ascii(host);
  t.port = scheme == "https" ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    auto p = core::parse_u16(u.port());
    const bool digits =
        std::all_of(u.port().begin(), u.port().end(), [](char c) { return c >= '0' && c <= '9'; });
    // A lenient parse reads "host:80x" as port 80 and path "x"; a port must end the authority.
    const bool path_follows = u.encoded_path().empty() || u.encoded_path().starts_with('/');
    if (!p || !digits || !path_follows) {
      return std::unexpected(
          fmt::format("http_forward: invalid URL {}: invalid port number", text));
    }
    t.port = *p;
  }
  return t;
}

bool is_link_local_v4(const std::array<unsigned char, 4>& b) {
  return b[0] == 169 && b[1] == 254;
}

}  // namespace

// The order of the tests is the rule: link-local is refused before the allow list is looked at, so
// no entry can open it, and loopback passes on any port without an entry.
std::optional<std::string> check_forward_url(std::string_view url,
                                             const std::vector<ForwardAllowEntry>& allow) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    return fmt::format("http_forward: invalid URL {}: {}", url, parsed.error().message());
  }
  auto target = target_of(url, *parsed);
  if (!target) return target.error();
  const std::string link_local =
      fmt::format("http_forward: link-local address {} is never an allowed target", target->host);
  switch (parsed->host_type()) {
    case urls::host_type::ipv4: {
      const auto b = parsed->host_ipv4_address().to_bytes();
      if (is_link_local_v4(b)) return link_local;
      if (b[0] == 127) return std::nullopt;
      break;
    }
    case urls::host_type::ipv6: {
      const auto a = parsed->host_ipv6_address();
      const auto b = a.to_bytes();
      // Tests for fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
      // match (0xbf & 0xc0 is 0x80) and fec0 does not.
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return link_local;
      // An IPv4-mapped address reaches its IPv4 address: link-local stays refused there too.
      if (a.is_v4_mapped() && is_link_local_v4({b[12], b[13], b[14], b[15]})) return link_local;
      if (a.is_loopback()) return std::nullopt;
      break;
    }
    default:
      break;
  }
  if (target->host == "localhost") return std::nullopt;
  for (const auto& e : allow) {
    if (e.host == target->host && (!e.port || *e.port == target->port)) return std::nullopt;
  }
  return fmt::format(
      "http_forward: host {} is not allowed — add it to TARN_HTTP_FORWARD_ALLOWED_HOSTS (host or "
      "host:port)",
      target->host);
}

namespace {

// ---- one request without following redirects (blocking; runs on the pool) ----

struct Hop {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
};

// The kind records how far the transfer got: Client before it started, Send before the response
// head was complete, Body after that, Cap when the answer was too large. `http_forward` picks its
// message prefix by it.
struct HopError {
  enum class Kind { Client, Send, Cap, Body } kind;
  std::string text;
};

// Shared by `perform` and its callbacks through the user pointer. It lives on the stack of
// `perform`, and curl calls back on that same thread, so only the cancel flag, set from elsewhere,
// is atomic.
struct Transfer {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool head_done = false;
  bool over_cap = false;
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

// curl passes one complete header line per call. Returning anything but the size given makes it
// abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so the headers of an interim answer such as 100
    // Continue do not mix with those of the final one.
    t->headers.clear();
    t->head_done = false;
  } else if (line.empty()) {
    t->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(core::trim(line.substr(0, colon)));
    std::string value(core::trim(line.substr(colon + 1)));
    if (forward_lower_ascii(name) == "content-length") {
      // A declared body beyond the cap is refused before any of it is read.
      if (auto len = std::strtoull(value.c_str(), nullptr, 10); len > kForwardBodyCap) {
        // The abort reaches `perform` as an ordinary curl write error; this flag is what tells the
        // cap apart from it.
        t->over_cap = true;
        return 0;
      }
    }
    t->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Counts what really arrives, which covers answers that declare no length. The test precedes the
  // append, so the body never grows past the cap: 8388608 bytes pass, one more stops the transfer.
  if (t->body.size() + len > kForwardBodyCap) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = static_cast<Transfer*>(user)->cancelled;
  // A non-zero result makes curl abort. Without a flag the transfer cannot be cancelled.
  return cancelled && cancelled->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The URL handed to curl part by part from what was checked, so curl's own parser can never
// pick another host than the one the allow rules saw.
std::unique_ptr<CURLU, CurlDeleter> curl_url_of(const urls::url_view& u) {
  std::unique_ptr<CURLU, CurlDeleter> cu(curl_url());
  if (!cu) return cu;
  const std::string scheme = forward_lower_ascii(u.scheme());
  // The encoded host keeps the brackets of an IPv6 address, unlike the one in `Target`; curl needs
  // them here.
  const std::string host(u.encoded_host());
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  // With flags 0 curl takes the parts as they stand. They are percent-encoded already, and
  // encoding them again would turn "%20" into "%2520". The fragment is left out, as HTTP does not
  // send it.
  bool ok = curl_url_set(cu.get(), CURLUPART_SCHEME, scheme.c_str(), 0) == CURLUE_OK &&
            curl_url_set(cu.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
            curl_url_set(cu.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
  if (ok && u.has_port() && !u.port().empty()) {
    ok = curl_url_set(cu.get(), CURLUPART_PORT, std::string(u.port()).c_str(), 0) == CURLUE_OK;
  }
  if (ok && u.has_query()) {
    ok = curl_url_set(cu.get(), CURLUPART_QUERY, std::string(u.encoded_query()).c_str(), 0) ==
         CURLUE_OK;
  }
  if (ok && u.has_userinfo()) {
    ok = curl_url_set(cu.get(), CURLUPART_USER, std::string(u.encoded_user()).c_str(), 0) ==
         CURLUE_OK;
    if (ok && u.has_password()) {
      ok = curl_url_set(cu.get(), CURLUPART_PASSWORD, std::string(u.encoded_password()).c_str(),
                        0) == CURLUE_OK;
    }
  }
  // A half-filled URL never leaves this function; the caller sees null and gives up before
  // sending.
  if (!ok) cu.reset();
  return cu;
}

bool method_has_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Blocks until the transfer ends, so it must run on the blocking pool. curl keeps pointers to the
// URL handle, the error buffer, the transfer state and the header list, so all of them are locals
// that outlive `curl_easy_perform`.
std::expected<Hop, HopError> perform(
    const urls::url_view& url, const std::string& method,
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::optional<std::string>& body, std::chrono::milliseconds limit,
    std::shared_ptr<const std::atomic<bool>> cancelled) {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return std::unexpected(HopError{HopError::Kind::Client, "cannot create a transfer"});
  auto cu = curl_url_of(url);
  if (!cu) return std::unexpected(HopError{HopError::Kind::Client, "cannot hold the URL"});
  Transfer t;
  t.cancelled = std::move(cancelled);
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_CURLU, cu.get());
  // The request goes to the host that was checked: no proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect has to come back as an answer, so that the caller can check its target before
  // anything connects to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers this one hop, so a chain of redirects can take several times as long. To
  // curl, 0 means no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl calls the progress function, and with it the cancel check, only when this is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  std::unique_ptr<curl_slist, CurlDeleter> list;
  auto add = [&list](const std::string& line) {
    // The list is released before the append because curl returns the head of the same list; a
    // plain reset would free the nodes still in use.
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (forward_lower_ascii(name) == "content-type") has_content_type = true;
    // "Name;" is how curl sends a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Naming HEAD through a custom request instead would leave curl waiting for a body that does
    // not come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method_has_body(method)) {
      const std::string& b = body ? *body : std::string();
      // The size must be set before the copy: curl then copies that many bytes, where it would
      // otherwise stop at the first NUL. A missing body is sent as an empty one.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
      // curl would add a form content type and an Expect handshake of its own.
      if (!has_content_type) add("Content-Type:");
      // To curl, a name with nothing after the colon means leaving its own header of that name
      // out.
      add("Expect:");
    }
  }
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(c);
  // Looked at before the result code, because stopping at the cap also makes `curl_easy_perform`
  // return an error.
  if (t.over_cap) {
    return std::unexpected(HopError{
        HopError::Kind::Cap,
        fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap)});
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += fmt::format(": {}", errbuf);
    return std::unexpected(
        HopError{t.head_done ? HopError::Kind::Body : HopError::Kind::Send, std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return Hop{static_cast<unsigned>(status), std::move(t.headers), std::move(t.body)};
}

bool is_tchar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Refuses CR, LF, NUL and DEL. A line break would let a value add header lines of its own to the
// request. Bytes above 127 are let through.
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c != 127) || c == '\t';
  });
}

// Stricter than `is_header_value`, as it also refuses bytes above 127; used for the answer's
// headers, where a value that fails is dropped whole.
bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 32 && c < 127) || c == '\t';
  });
}

// 300 and 304 are not in the list and go back to the caller as plain answers.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `name` must be given in lower case, since only the received names are lowered before comparing.
std::optional<std::string> header_value(const Hop& hop, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : hop.headers) {
    if (forward_lower_ascii(n) == name) found = v;
  }
  return found;
}

json::Value reply_of(const Hop& hop) {
  json::Object headers;
  for (const auto& [name, value] : hop.headers) {
    if (!is_visible_ascii(value)) continue;
    headers[forward_lower_ascii(name)] = value;
  }
  json::Object reply;
  reply["status"] = hop.status;
  reply["headers"] = std::move(headers);
  reply["body"] = core::utf8_lossy(hop.body);
  return reply;
}

constexpr std::string_view kSensitiveHeaders[] = {"authorization", "cookie", "proxy-authorization",
                                                  "www-authenticate"};

}  // namespace

// Runs the checks, then one hop per pass of the loop. Request and allow list are taken by value
// because the coroutine needs them across its suspensions, when the caller's own objects may be
// gone.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<json::Value, ForwardError>> http_forward(
    ForwardRequest request, std::vector<ForwardAllowEntry> allow,
    std::chrono::milliseconds request_limit) {
  using Result = std::expected<json::Value, ForwardError>;
  // `bad` marks a request refused before anything was sent; `fail` marks what goes wrong once it
  // is under way, a refused redirect included.
  auto bad = [](std::string text) -> Result {
    return std::unexpected(ForwardError{true, std::move(text)});
  };
  auto fail = [](std::string text) -> Result {
    return std::unexpected(ForwardError{false, std::move(text)});
  };
  if (auto refused = check_forward_url(request.url, allow)) co_return bad(std::move(*refused));
  if (!is_token(request.method)) co_return bad("method: invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      co_return bad(fmt::format("header name {}: invalid HTTP header name", name));
    if (!is_header_value(value)) {
      co_return bad(fmt::format("header value {}: failed to parse header value", name));
    }
  }
  // `check_forward_url` has already parsed this same text, so the result can be dereferenced.
  // `urls::url` owns its text, which lets the loop replace it.
  urls::url current(*urls::parse_uri(request.url));
  std::string method = request.method;
  // A body given with any other method, such as GET or DELETE, is dropped.
  std::optional<std::string> body = method_has_body(method) ? request.body : std::nullopt;
  auto headers = request.headers;
  std::size_t earlier = 0;
  for (;;) {
    // An aborted command waits for its hop, which its stop flag ends at curl's next call.
    auto hop_job = [url = current, method, headers, body, request_limit] {
      return perform(url, method, headers, body, request_limit, rt::blocking_stop_flag());
    };
    auto hop = co_await rt::spawn_blocking(std::move(hop_job));
    if (!hop) {
      switch (hop.error().kind) {
        case HopError::Kind::Client:
          co_return fail(fmt::format("http client: {}", hop.error().text));
        case HopError::Kind::Cap:
          co_return fail(std::move(hop.error().text));
        case HopError::Kind::Body:
          co_return fail(fmt::format("http_forward body: {}", hop.error().text));
        case HopError::Kind::Send:
          co_return fail(fmt::format("http_forward: {}", hop.error().text));
      }
    }
    auto location = is_redirect(hop->status) ? header_value(*hop, "location") : std::nullopt;
    // A redirect status without a Location is handed back as the final answer.
    if (!location) co_return reply_of(*hop);

    ++earlier;
    // Five redirects are followed, so at most six requests go out; the sixth redirect fails here.
    if (earlier > kMaxForwardRedirects) {
      co_return fail(fmt::format("http_forward: more than {} redirects", kMaxForwardRedirects));
    }
    const std::string client_text =
        fmt::format("error following redirect for url ({})", current.buffer());
    auto ref = urls::parse_uri_reference(*location);
    urls::url next;
    if (!ref || !urls::resolve(current, *ref, next)) {
      co_return fail(fmt::format("http_forward: {}: invalid redirect location", client_text));
    }
    if (auto refused = check_forward_url(next.buffer(), allow)) {
      co_return fail(fmt::format("http_forward: {}: redirect refused: {}", client_text, *refused));
    }
    // A POST answered with 302 goes on as GET without its body, while a PUT answered with 302
    // stays a PUT with it. 303 turns every method but HEAD into GET; 307 and 308 change nothing.
    if (hop->status == 303 || ((hop->status == 301 || hop->status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
    }
    const bool same_origin = next.scheme() == current.scheme() &&
                             next.encoded_host() == current.encoded_host() &&
                             next.port() == current.port();
    if (!same_origin) {
      // The headers are removed from the copy used for all later hops, so a redirect back to the
      // first host does not bring them back.
      std::erase_if(headers, [](const auto& h) {
        const std::string n = forward_lower_ascii(h.first);
        return std::find(std::begin(kSensitiveHeaders), std::end(kSensitiveHeaders), n) !=
               std::end(kSensitiveHeaders);
      });
    }
    current = std::move(next);
  }
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, std::string>> health_check(std::uint16_t port, std::string path,
                                                             std::uint64_t timeout_ms,
                                                             HealthCheckTiming timing) {
  const std::string address = fmt::format("http://127.0.0.1:{}{}", port, path);
  const auto start = std::chrono::steady_clock::now();
  const auto limit =
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 50));
  // The path is appended as received; an address it turns towards another host or port is
  // never connected to (it fails every attempt).
  std::optional<urls::url> url;
  // With port 80, the path "@other/x" would make "other" the host, and "1/x" would make the port
  // 801; both fail these tests and leave `url` empty.
  if (auto parsed = urls::parse_uri(address);
      parsed && parsed->host_type() == urls::host_type::ipv4 &&
      parsed->encoded_host() == "127.0.0.1" && parsed->port() == std::to_string(port) &&
      (parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/')) &&
      !parsed->has_userinfo()) {
    url.emplace(*parsed);
  }
  for (;;) {
    if (url) {
      auto attempt_job = [u = *url, limit = timing.attempt_limit] {
        return perform(u, "GET", {}, std::nullopt, limit, rt::blocking_stop_flag());
      };
      auto hop = co_await rt::spawn_blocking(std::move(attempt_job));
      // A failed transfer, a redirect or an error status all mean not ready yet and lead to
      // another attempt.
      if (hop && hop->status >= 200 && hop->status <= 299)
        co_return std::expected<void, std::string>{};
    }
    // Tested after the attempt, so a timeout of 0 still tries once, and the total can overrun:
    // with a 5 s wait and attempts that fail at once, a 12000 ms timeout is reported after the
    // attempt at 15 s.
    if (std::chrono::steady_clock::now() - start >= limit) {
      co_return std::unexpected(
          fmt::format("health check on port {}{} timed out after {}ms", port, path, timeout_ms));
    }
    co_await rt::sleep(timing.retry_wait);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::docker
