/*
 * Works out where releases are served and downloads a body into memory under a byte cap. The
 * blocking download hands one Transfer to libcurl's callbacks: the header callback judges each
 * response, the body callback collects bytes only after the final response was accepted, and the
 * progress callback watches for cancellation. A callback that refuses leaves its reason in the
 * Transfer, and that text takes precedence over libcurl's own error. The coroutine variant runs
 * the same function on the blocking pool.
 */
#include "selfupdate/release.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/util.hpp"
#include "identity/controller_address.hpp"
#include "identity/identity.hpp"
#include "identity/pem.hpp"

namespace tarn::selfupdate {
namespace {

constexpr long kMaxRedirects = 10;

void strip_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Only the line is lowered, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

// One download's state, shared with libcurl's callbacks.
struct Transfer {
  // Held by reference, so the caller's string must outlive the transfer.
  const std::string& url;
  std::uint64_t cap;
  const std::atomic<bool>* cancelled;
  std::string body;
  std::optional<std::string> refusal;  // our own verdict, which ends the transfer
  bool in_body = false;                // the final response's headers were accepted
  // The header block being read (one per response: interim, redirects, final).
  long status = 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool location = false;

  // Judged once a header block is complete, before any body byte of that response.
  bool accept_headers() {
    // An interim response is followed by another header block, so in_body stays false and the real
    // verdict comes later.
    if (status >= 100 && status < 200) return true;
    // A redirect that the client follows: its body is not ours.
    if (status >= 300 && status < 400 && status != 304 && location) return true;
    // Redirect codes without a Location header and 304 land here too, since no further response
    // will follow them.
    if (status < 200 || status > 299) {
      refusal = fmt::format("download {}: HTTP {}", url, status);
      return false;
    }
    // With chunked encoding a Content-Length does not describe the body, so it is ignored here and
    // the cap is enforced by on_body as the bytes arrive.
    if (length && !chunked && *length > cap) {
      refusal = fmt::format("download {}: body announces {} bytes, cap is {}", url, *length, cap);
      return false;
    }
    // Reserving the announced size, already known to be within the cap, spares append_within_cap
    // from regrowing the buffer.
    if (length && !chunked) {
      std::string exact;
      exact.reserve(*length);
      body.swap(exact);
    }
    in_body = true;
    return true;
  }

  bool header_line(std::string_view line) {
    // A status line opens a new header block. The reset keeps a redirect's length or Location from
    // being applied to the response after it.
    if (line.starts_with("HTTP/")) {
      status = 0;
      length.reset();
      chunked = false;
      location = false;
      const std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        long code = 0;
        for (std::size_t i = sp + 1;
             i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          code = code * 10 + (line[i] - '0');
          // Stopping above 999 keeps a long run of digits from overflowing; such a code is outside
          // 200 to 299 and gets refused.
          if (code > 999) break;
        }
        status = code;
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") return accept_headers();
    if (starts_with_nocase(line, "content-length:")) {
      std::string_view v = core::trim(line.substr(15));
      std::uint64_t n = 0;
      // Any 19-digit number fits into 64 bits, so the sum below cannot overflow. A longer or
      // malformed value leaves the length unknown, and then only the running cap applies.
      bool digits = !v.empty() && v.size() <= 19;
      for (char c : v) digits = digits && c >= '0' && c <= '9';
      if (digits) {
        for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        length = n;
      }
    } else if (starts_with_nocase(line, "transfer-encoding:")) {
      std::string v(line.substr(18));
      std::transform(v.begin(), v.end(), v.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      chunked = v.find("chunked") != std::string::npos;
    } else if (starts_with_nocase(line, "location:")) {
      location = true;
    }
    return true;
  }
};

extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning a count other than the one delivered makes libcurl end the transfer; on_body uses
  // the same signal.
  return t->header_line(std::string_view(data, size * n)) ? size * n : 0;
}

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * n);
  // The body of a followed redirect is reported as consumed but dropped, as a short count would
  // abort the transfer.
  if (!t->in_body) return chunk.size();
  if (!append_within_cap(t->body, chunk, t->cap)) {
    t->refusal = fmt::format("download {}: body exceeds the {}-byte cap", t->url, t->cap);
    return 0;
  }
  return chunk.size();
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result aborts the transfer; a null flag means it cannot be cancelled.
  return t->cancelled != nullptr && t->cancelled->load() ? 1 : 0;
}

// Adds the controller CA of the identity to the roots libcurl already loaded, so the
// derived base works against a controller with a private CA.
extern "C" CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* certs = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const std::string& der : *certs) {
    // d2i_X509 moves the pointer it is given, hence a separate variable. A certificate that does
    // not parse is skipped and the others are still added.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    // The store takes its own reference, so ours is released whether or not the certificate was
    // added.
    X509_free(cert);
  }
  return CURLE_OK;
}

std::vector<std::string> identity_ca_certificates() {
  std::ifstream in(identity::identity_dir() / identity::kCaPem, std::ios::binary);
  // Without a readable CA file the list is empty, and the download then installs no TLS hook.
  if (!in) return {};
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  return identity::read_pem_certificates(pem);
}

bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  // The global initialisation runs once even when several pool threads arrive together, and a
  // failure is remembered for the life of the process.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

}  // namespace

// The environment variable wins over the announced base, and the first controller URL is used only
// when neither is there. No other controller URL is tried.
std::optional<std::string> release_base_url(std::span<const std::string> controller_urls) {
  if (auto env = core::env_nonempty(kReleaseUrlVar)) {
    strip_trailing_slashes(*env);
    return env;
  }
  if (auto announced = identity::release_base_override()) return announced;
  if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
  std::string base = replace_all(controller_urls.front(), "wss://", "https://");
  base = replace_all(std::move(base), "ws://", "http://");
  base = base.substr(0, base.find("/ws/"));
  strip_trailing_slashes(base);
  return base + "/api/releases";
}

bool append_within_cap(std::string& buffer, std::string_view chunk, std::uint64_t cap) {
  // The first test keeps the subtraction from wrapping, and comparing this way avoids a sum that
  // could overflow. With a cap of 10 and 7 bytes held, a chunk of 4 is refused because 7 exceeds
  // 6; the buffer is then unchanged.
  if (chunk.size() > cap || buffer.size() > cap - chunk.size()) return false;
  const std::size_t need = buffer.size() + chunk.size();
  if (need > buffer.capacity()) {
    // A fresh string gets exactly what it reserves (growing in place may round up past
    // the cap), so the storage stays within the cap too.
    std::string grown;
    // Capacity doubles to keep copying rare but stops at the cap: with a cap of 100, a capacity of
    // 64 and a need of 90, 128 is cut to 100. The need is within the cap, so the result is large
    // enough.
    grown.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(cap, std::max<std::uint64_t>(need, 2 * buffer.capacity()))));
    grown.append(buffer);
    buffer.swap(grown);
  }
  buffer.append(chunk);
  return true;
}

std::optional<std::string> json_string_member(const json::Object& object, std::string_view name) {
  const json::Value* v = object.if_contains(name);
  // An absent member and one of another type give the same answer.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::expected<std::string, std::string> download_capped_blocking(
    const std::string& url, std::uint64_t cap, const std::atomic<bool>* cancelled) {
  auto fail_build = [](std::string_view why) {
    return std::unexpected(fmt::format("cannot build http client: {}", why));
  };
  if (!curl_ready()) return fail_build("libcurl initialisation failed");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail_build("libcurl handle unavailable");

  Transfer t{url, cap, cancelled};
  const std::vector<std::string> extra_roots = identity_ca_certificates();
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  const long timeout_ms = std::chrono::milliseconds(kDownloadTimeout).count();
  // NOSIGNAL is needed because this runs on pool threads. Suppressing CONNECT headers keeps a
  // proxy's 200 from being judged as the final response, and NOPROGRESS must be 0 or on_progress
  // is not called.
  const CURLcode setup[] = {
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects),
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &t),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L),
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress),
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t),
  };
  for (CURLcode rc : setup) {
    if (rc != CURLE_OK) return fail_build(curl_easy_strerror(rc));
  }
  if (!extra_roots.empty()) {
    // Only the OpenSSL build of libcurl offers the hook; without it the system roots stay.
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_roots);
    }
  }

  const CURLcode rc = curl_easy_perform(h);
  // The refusal is looked at first: when a callback ends the transfer, rc only says that a
  // callback failed.
  if (t.refusal) return std::unexpected(std::move(*t.refusal));
  if (rc != CURLE_OK) {
    // The error buffer is more specific but may stay empty, in which case the general text for the
    // code is used.
    const std::string why = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(rc);
    if (t.in_body) return std::unexpected(fmt::format("read body {}: {}", url, why));
    return std::unexpected(fmt::format("download {}: {}", url, why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("download {}: HTTP {}", url, status));
  }
  return std::move(t.body);
}

rt::Awaitable<std::expected<std::string, std::string>> download_capped(std::string url,
                                                                       std::uint64_t cap) {
  // An aborted waiter waits for the transfer to end: the job's stop flag, raised when the
  // waiter goes, ends it at libcurl's next progress call instead of at the server's pace.
  auto job = [url = std::move(url), cap] {
    // The local variable holds the flag for the whole download, which gets only a raw pointer to
    // it.
    const auto stop = rt::blocking_stop_flag();
    return download_capped_blocking(url, cap, stop.get());
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace tarn::selfupdate
