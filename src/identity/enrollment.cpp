/*
 * Turns an enrollment token into a stored identity: the token is split into a CA pin and a secret,
 * a fresh key's CSR goes to the controller over TLS bound to that pin, and the answer is persisted
 * after its CA has been matched to the same pin. Two file-driven callers, a single re-enrollment
 * try and a start-up loop, read the token anew for each attempt and hand it to the same enrollment
 * coroutine. Both raise the awaiting flag of the process-wide health status before they try, and
 * clear it once an identity is stored.
 */
#include "identity/enrollment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "health/health_status.hpp"
#include "identity/controller_address.hpp"
#include "identity/https_client.hpp"
#include "identity/issued_chain.hpp"
#include "identity/pem.hpp"

namespace tarn::identity {
namespace {

constexpr std::string_view kEnrollLog = "enroll";
// Characters in the pin and again in the secret; it is also the index of the separator in the text
// after the prefix.
constexpr std::size_t kHalf = 43;

// Checks the alphabet alone: "=", "+" and "/" fail, but an empty string passes, so the length has
// to be checked first.
bool is_b64url(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A controller that echoes what it was sent must not get the token into an error text.
std::string enroll_redact(std::string text, std::string_view secret) {
  // An empty needle matches at every position, so the loop below would insert text without end.
  if (secret.empty()) return text;
  // Both uses pass a token that has already parsed, at least 87 characters, so each replacement by
  // 10 characters shortens the text and the loop ends.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

// The reason names the broken rule and must not quote the token, because these errors reach the
// log.
core::WorkerError malformed(std::string_view what) {
  return core::WorkerError::enrollment_token_malformed(std::string(what));
}

}  // namespace

// Takes the text as it stands: a trailing newline already makes the length wrong, so callers that
// read a file trim first.
core::Result<EnrollmentToken> parse_enrollment_token(std::string_view text) {
  if (!text.starts_with(core::kEnrollmentTokenPrefix)) {
    return core::fail(malformed(fmt::format("missing {} prefix", core::kEnrollmentTokenPrefix)));
  }
  const std::string_view rest = text.substr(core::kEnrollmentTokenPrefix.size());
  // 43 + 1 + 43 = 87 characters must follow the prefix. With the exact size known, the index and
  // the cuts below stay in range.
  if (rest.size() != 2 * kHalf + 1) return core::fail(malformed("wrong length"));
  // The separator is found by position, not by search, because "_" is itself a base64url character
  // and may occur inside either half.
  if (rest[kHalf] != '_') return core::fail(malformed("missing separator"));
  const std::string_view pin = rest.substr(0, kHalf);
  const std::string_view secret = rest.substr(kHalf + 1);
  if (!is_b64url(pin) || !is_b64url(secret)) return core::fail(malformed("non-base64url content"));
  return EnrollmentToken{std::string(pin), std::string(secret)};
}

std::expected<EnrollResponse, std::string> parse_enroll_response(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(fmt::format("expected an object, found {}", json::type_name(*v)));
  }
  const json::Object& o = v->get_object();
  EnrollResponse r;
  // All seven members are required. The first one that req_string refuses ends the parse, so a
  // partly filled response is never returned.
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"worker_id", &r.worker_id},
           {"org_id", &r.org_id},
           {"role", &r.role},
           {"certificate", &r.certificate},
           {"ca", &r.ca},
           {"spki_pin", &r.spki_pin},
           {"not_after", &r.not_after}}) {
    auto s = json::req_string(o, key);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  return r;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<core::Status> enroll_with_token(std::string controller_url, std::string token_text,
                                              fs::path dir) {
  // Token, address, installation id and key are settled before the connection, so a fault in one
  // of them ends the attempt with nothing sent to the controller.
  auto token = parse_enrollment_token(token_text);
  if (!token) co_return core::fail(token.error());
  auto addr = parse_controller_authority(controller_url);
  if (!addr) co_return core::fail(addr.error());
  auto install_id = installation_id();
  if (!install_id) co_return core::fail(install_id.error());
  // Key generation is CPU work; on the blocking pool it does not hold up other coroutines of this
  // executor.
  auto keys = co_await rt::spawn_blocking([] { return generate_worker_key_and_csr(); });
  if (!keys) co_return core::fail(keys.error());
  auto tls = pinned_tls_client_config(token->pin, std::nullopt);
  if (!tls) co_return core::fail(tls.error());

  json::Object body;
  body["csr"] = keys->csr_pem;
  // The token goes out whole, prefix and pin included, so the redaction below searches for that
  // same text.
  body["token"] = token_text;
  body["installation_id"] = *install_id;
  auto res = co_await post_enrollment_json(addr->host, addr->port, "/enroll", json::write(body),
                                           std::move(*tls));
  if (!res) co_return core::fail(res.error());
  if (res->status != 200 && res->status != 201) {
    co_return core::fail(
        core::WorkerError::enroll_http(res->status, enroll_redact(res->body, token_text)));
  }
  auto parsed = parse_enroll_response(res->body);
  if (!parsed) {
    co_return core::fail(core::WorkerError::identity_store(fmt::format(
        "enroll response: {} — body={}", parsed.error(), enroll_redact(res->body, token_text))));
  }
  // This member ends up in identity.json, so it must equal the pin the token carried.
  if (parsed->spki_pin != token->pin) {
    co_return core::fail(core::WorkerError::pin_verification(
        "controller returned a different CA than the enrollment pin"));
  }
  // The member checked above is only the controller's word. Here the pin is computed from the
  // returned CA itself, which ties the CA file about to be stored to the token.
  if (spki_pin_of_first_certificate(parsed->ca) != token->pin) {
    co_return core::fail(
        core::WorkerError::pin_verification("returned CA PEM does not hash to the enrollment pin"));
  }
  // Nothing is written before both pin checks have passed. The key travels with the certificate
  // issued for it, so the two are stored together.
  auto persist = persist_enrollment_on_pool(std::move(dir), addr->host, addr->port,
                                            std::move(*parsed), std::move(keys->key_pem));
  co_return co_await std::move(persist);
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<bool> reenroll_from_local_file(std::optional<fs::path> file,
                                             std::string controller_url,
                                             std::optional<std::string> dead_pin, fs::path dir) {
  if (!file) co_return false;
  // The early returns below leave the flag raised, so the health status keeps showing the wait
  // between attempts.
  set_awaiting_enrollment(true);
  auto text = core::read_named_file(*file, kSelfEnrollFileMaxBytes);
  if (!text) {
    log::warn(kEnrollLog, "cannot read local enrollment file",
              {{"path", file->string()}, {"error", text.error().to_string()}});
    co_return false;
  }
  const std::string token(core::trim(*text));
  if (token.empty()) {
    log::warn(kEnrollLog, "local enrollment file is empty", {{"path", file->string()}});
    co_return false;
  }
  if (dead_pin) {
    // A token that does not parse is let through here; enroll_with_token then refuses it and its
    // error is logged below.
    if (auto parsed = parse_enrollment_token(token); parsed && parsed->pin == *dead_pin) {
      log::warn(kEnrollLog,
                "the published local token still carries the dead CA pin — waiting for the "
                "controller to republish it");
      co_return false;
    }
  }
  log::info(kEnrollLog, "trying controller-managed local re-enrollment");
  auto r = co_await enroll_with_token(controller_url, token, dir);
  if (!r) {
    log::warn(kEnrollLog, "local re-enrollment is not ready; retrying after backoff",
              {{"error", r.error().to_string()}});
    co_return false;
  }
  health::HealthStatus::global().set_awaiting_enrollment(false);
  log::info(kEnrollLog, "local worker re-enrolled; reconnecting with the replacement certificate");
  co_return true;
}

rt::Awaitable<core::Status> run_self_enroll_loop(fs::path file, std::vector<std::string> urls,
                                                 EnrollBackoff backoff, fs::path dir) {
  auto& health = health::HealthStatus::global();
  health.set_awaiting_enrollment(true);
  health.set_controller_count(0);
  // Only the first URL is ever used. This check comes after the health calls, so a configuration
  // error still leaves the node shown as awaiting enrollment.
  if (urls.empty()) {
    co_return core::fail(core::WorkerError::config(
        "TARN_SELF_ENROLL_FILE requires a controller URL in TARN_CONTROLLER_URLS"));
  }
  auto delay = backoff.initial;
  for (;;) {
    std::error_code ec;
    std::string token;
    // Only a file that is plainly absent is "not yet published"; one whose state cannot
    // be read (a link loop, a refused look-up) is a read failure.
    if (!fs::exists(file, ec) && !ec) {
      log::info(kEnrollLog, "waiting for the controller to publish local enrollment",
                {{"path", file.string()}});
    } else if (auto text = core::read_named_file(file, kSelfEnrollFileMaxBytes); !text) {
      log::warn(kEnrollLog, "cannot read local enrollment file",
                {{"path", file.string()}, {"error", text.error().to_string()}});
    } else if (token = std::string(core::trim(*text)); token.empty()) {
      log::info(kEnrollLog, "local enrollment file is empty; waiting", {{"path", file.string()}});
    }
    // The token is still empty if the file was absent, unreadable or blank, so this one test
    // covers all three cases.
    if (!token.empty()) {
      // Awaited outside any condition: g++ 12 mishandles co_await there.
      auto r = co_await enroll_with_token(urls.front(), token, dir);
      if (r) {
        log::info(kEnrollLog, "local enrollment accepted and persisted");
        health.set_awaiting_enrollment(false);
        co_return core::Status{};
      }
      log::warn(kEnrollLog, "local enrollment attempt ended; waiting for token rotation",
                {{"error", r.error().to_string()}});
    }
    co_await rt::sleep(delay);
    // The defaults give waits of 2, 4, 8, 16, 30, 30 s: twice 16 is 32, which the maximum cuts to
    // 30. The delay is never reset, so a token published late may wait up to 30 s before it is
    // read.
    delay = std::min(delay * 2, backoff.max);
  }
}

}  // namespace tarn::identity
