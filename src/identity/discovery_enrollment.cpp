/*
 * Enrolls a worker without a token: it finds a controller by probe, sends a signing request over a
 * TLS connection pinned to the announced key, and stores the issued certificate.
 * run_discovery_enroll_loop probes, lets choose_announce pick, and hands the pick to
 * enroll_via_discovery. An immediate certificate goes straight to finish; a pending answer goes
 * through poll_claim first, which ends in the same finish. Errors travel back to the loop, where a
 * refusal ends it and other failures lead to another probe after a growing delay.
 */
#include "identity/discovery_enrollment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/log.hpp"
#include "health/health_status.hpp"
#include "identity/https_client.hpp"
#include "identity/issued_chain.hpp"
#include "identity/pem.hpp"

namespace tarn::identity {
namespace {

constexpr std::string_view kDiscoveryEnrollLog = "enroll";
constexpr std::string_view kIpBlocked = "discovery_ip_blocked";

// A controller that echoes what it was sent must not get the claim secret into an error text.
std::string discovery_redact(std::string text, std::string_view secret) {
  // An empty string is found at every position, so without this return the loop below would never
  // end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

std::expected<json::Object, std::string> parse_object(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(fmt::format("expected an object, found {}", json::type_name(*v)));
  }
  return std::move(v->get_object());
}

// The refusal code of an error body ("/error/code"), when it has one.
std::optional<std::string> error_code(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports a missing pointer by returning null instead of
  // throwing, so a body without this field simply has no code.
  const json::Value* code = v->find_pointer("/error/code", ec);
  if (!code || !code->is_string()) return std::nullopt;
  return std::string(code->get_string());
}

// The claim secret of an answer that failed to parse as a whole, to keep it out of the error.
std::string claim_secret_of(std::string_view body) {
  // Reads leniently on purpose of the error path: a body that is not a JSON object, or has no
  // string secret, gives an empty string, which discovery_redact then treats as nothing to hide.
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* s = v->get_object().if_contains("claim_secret");
  return (s && s->is_string()) ? std::string(s->get_string()) : std::string();
}

// The dot is not in this set, so claim_path escapes it as %2E along with slashes and other special
// characters.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

// Everything a discovery enrollment needs once the request is accepted.
struct Attempt {
  discovery::DiscoveredController announce;
  PinnedTlsConfigPtr tls;
  std::string key_pem;
  fs::path dir;
};

// The last step of both routes, immediate and claimed. The body is checked against the announced
// pin before anything is written, so a mismatch leaves the stored identity untouched. The key is
// the one generated for this attempt, which belongs to the certificate's signing request.
rt::Awaitable<core::Status> finish(const Attempt& a, std::string_view body) {
  auto response = verify_discovery_enrollment(body, a.announce.spki_pin);
  if (!response) co_return core::fail(std::move(response.error()));
  auto persist = persist_enrollment_on_pool(a.dir, a.announce.host, a.announce.mtls_port,
                                            std::move(*response), a.key_pem);
  co_return co_await std::move(persist);
}

// Claims the request until the controller answers it; a transport failure ends the
// enrollment (the caller decides whether to try again).
rt::Awaitable<core::Status> poll_claim(const Attempt& a, const PendingEnrollResponse& pending,
                                       ClaimPolling polling) {
  json::Object claim;
  claim["claim_secret"] = pending.claim_secret;
  const std::string body = json::write(claim);
  const std::string path = claim_path(pending.request_id);
  auto delay = polling.initial;
  for (;;) {
    // The wait comes before the first claim too, since the controller has only just answered that
    // the request is pending.
    co_await rt::sleep(delay);
    auto post = post_enrollment_json(a.announce.host, a.announce.mtls_port, path, body, a.tls);
    auto res = co_await std::move(post);
    if (!res) co_return core::fail(std::move(res.error()));
    // Redacted before any branch looks at it, so every error text built from the answer below is
    // already free of the secret.
    const std::string answer = discovery_redact(std::move(res->body), pending.claim_secret);
    if (res->status == 200) {
      auto done = finish(a, answer);
      co_return co_await std::move(done);
    }
    // 202 is the one status that keeps the claim going; 200 carried the certificate, and anything
    // else ends this enrollment with the status and body.
    if (res->status != 202)
      co_return core::fail(core::WorkerError::enroll_http(res->status, answer));
    auto st = parse_claim_status_response(answer);
    if (!st) {
      co_return core::fail(core::WorkerError::identity_store(
          fmt::format("claim response: {} — body={}", st.error(), answer)));
    }
    if (st->status == "rejected") {
      // This error kind is the one that run_discovery_enroll_loop takes as final, so a rejected
      // worker stops asking.
      co_return core::fail(
          core::WorkerError::tokenless_enrollment_refused(st->reason.value_or("rejected")));
    }
    if (st->status == "expired") {
      // Expiry is reported as an HTTP error instead, so the loop goes back to discovery and files
      // a new request.
      co_return core::fail(core::WorkerError::enroll_http(403, st->reason.value_or("expired")));
    }
    // "approved" with 202: approved, but the certificate is not issued yet.
    if (st->status != "pending" && st->status != "approved") {
      co_return core::fail(core::WorkerError::identity_store(
          fmt::format("unknown enrollment claim status: {}", st->status)));
    }
    // With an initial delay of 2 s and a maximum of 30 s the waits are 2, 4, 8, 16, 30 and then 30
    // s each time.
    delay = next_claim_delay(delay, polling);
  }
}

}  // namespace

std::chrono::milliseconds next_claim_delay(std::chrono::milliseconds delay,
                                           const ClaimPolling& polling) {
  return std::min(delay * 2, polling.max);
}

json::Object metadata_json(const DiscoveryMetadata& m) {
  json::Object o;
  o["hostname"] = m.hostname;
  o["display_name"] = m.display_name;
  o["gpu_summary"] = m.gpu_summary;
  return o;
}

DiscoveryMetadata make_discovery_metadata(std::string hostname, std::string_view display_name,
                                          std::uint32_t gpu_count) {
  DiscoveryMetadata m;
  // The fallback copies hostname, so it has to run before the move on the next line empties it.
  m.display_name = display_name.empty() ? hostname : std::string(display_name);
  m.hostname = std::move(hostname);
  m.gpu_summary = fmt::format("{} GPU(s)", gpu_count);
  return m;
}

std::expected<PendingEnrollResponse, std::string> parse_pending_enroll_response(
    std::string_view body) {
  auto o = parse_object(body);
  if (!o) return std::unexpected(o.error());
  PendingEnrollResponse r;
  // All five fields are required strings. They are read in this order and the first that fails
  // decides the error text, so a partly filled response never reaches the caller.
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"request_id", &r.request_id},
           {"claim_secret", &r.claim_secret},
           {"status", &r.status},
           {"expires_at", &r.expires_at},
           {"spki_pin", &r.spki_pin}}) {
    auto s = json::req_string(*o, key);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  return r;
}

std::expected<ClaimStatusResponse, std::string> parse_claim_status_response(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return std::unexpected(o.error());
  auto status = json::req_string(*o, "status");
  if (!status) return std::unexpected(status.error());
  // The status must be present, while the reason may be absent; the error branch is for a reason
  // that cannot be read. poll_claim supplies its own word when there is none.
  auto reason = json::opt_string(*o, "reason");
  if (!reason) return std::unexpected(reason.error());
  return ClaimStatusResponse{std::move(*status), std::move(*reason)};
}

std::string claim_path(std::string_view request_id) {
  std::string segment;
  for (char c : request_id) {
    if (is_unreserved(c)) {
      segment += c;
    } else {
      // The request id comes from the controller and must stay one path segment: "a/b" becomes
      // "a%2Fb". The cast matters where char is signed, as a byte such as 0xC3 would otherwise be
      // formatted as a negative number and not as C3.
      segment += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return fmt::format("/enroll/requests/{}/claim", segment);
}

// Checks the pin twice: first the value the response states, then the one computed from the CA
// certificate it carries. The first alone would accept a response that repeats the right pin next
// to a different CA. Only the first certificate in the CA text is hashed.
core::Result<EnrollResponse> verify_discovery_enrollment(std::string_view body,
                                                         std::string_view pin) {
  auto parsed = parse_enroll_response(body);
  if (!parsed) {
    return core::fail(core::WorkerError::identity_store(
        fmt::format("enroll response: {} — body={}", parsed.error(), body)));
  }
  if (parsed->spki_pin != pin) {
    return core::fail(core::WorkerError::pin_verification(
        "controller returned a different CA than the discovery pin"));
  }
  if (spki_pin_of_first_certificate(parsed->ca) != pin) {
    return core::fail(
        core::WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin"));
  }
  return std::move(*parsed);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<core::Status> enroll_via_discovery(discovery::DiscoveredController announce,
                                                 std::string cluster, DiscoveryMetadata metadata,
                                                 ClaimPolling polling, fs::path dir) {
  // Checked before the key pair is made or any request sent, so a closed controller costs no work.
  if (announce.enrollment_mode == discovery::EnrollmentMode::Disabled) {
    co_return core::fail(
        core::WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));
  }
  auto install_id = installation_id();
  if (!install_id) co_return core::fail(std::move(install_id.error()));
  // Key generation is heavy computation, so it runs on the blocking pool while this coroutine is
  // suspended.
  auto generate = rt::spawn_blocking([] { return generate_worker_key_and_csr(); });
  auto keys = co_await std::move(generate);
  if (!keys) co_return core::fail(std::move(keys.error()));
  // The announced pin is trusted as received: the administrator's approval (or the
  // controller's own automatic approval) is what admits the node.
  auto tls = pinned_tls_client_config(announce.spki_pin, std::nullopt);
  if (!tls) co_return core::fail(std::move(tls.error()));
  // announce is moved from here on and must be read through a. The attempt lives in this
  // coroutine's frame, and finish and poll_claim hold references to it, which stay valid because
  // both are awaited before this function returns.
  Attempt a{std::move(announce), std::move(*tls), std::move(keys->key_pem), std::move(dir)};

  json::Object body;
  // Only the signing request is sent; the private key stays in the attempt until finish stores it.
  body["csr"] = keys->csr_pem;
  body["cluster"] = cluster;
  body["installation_id"] = *install_id;
  body["metadata"] = metadata_json(metadata);
  auto post = post_enrollment_json(a.announce.host, a.announce.mtls_port, "/enroll/discovery",
                                   json::write(body), a.tls);
  auto res = co_await std::move(post);
  if (!res) co_return core::fail(std::move(res.error()));
  // Either code means the certificate was issued at once, with no approval to wait for.
  if (res->status == 200 || res->status == 201) {
    auto done = finish(a, res->body);
    co_return co_await std::move(done);
  }
  if (res->status != 202) {
    // A blocked source address is turned into the refusal kind, which ends the outer loop; any
    // other error status stays an HTTP error and is retried.
    if (error_code(res->body) == kIpBlocked) {
      co_return core::fail(core::WorkerError::tokenless_enrollment_refused(
          "this source IP was rejected by the controller"));
    }
    co_return core::fail(core::WorkerError::enroll_http(res->status, std::move(res->body)));
  }
  auto pending = parse_pending_enroll_response(res->body);
  if (!pending) {
    co_return core::fail(core::WorkerError::identity_store(
        fmt::format("pending enrollment response: {} — body={}", pending.error(),
                    discovery_redact(res->body, claim_secret_of(res->body)))));
  }
  // The answer has to repeat the pin this connection was made with. Polling starts only if it
  // does, so the claim secret is not sent on after a changed pin.
  if (pending->status != "pending" || pending->spki_pin != a.announce.spki_pin) {
    co_return core::fail(core::WorkerError::pin_verification(
        "pending enrollment response changed the discovery CA pin"));
  }
  log::info(kDiscoveryEnrollLog, "LAN enrollment is awaiting administrator approval",
            {{"host", a.announce.host}, {"request_id", pending->request_id}});
  auto poll = poll_claim(a, *pending, polling);
  co_return co_await std::move(poll);
}
TARN_ASIO_FRAME_WARNING_ON

AnnounceChoice choose_announce(const std::vector<discovery::DiscoveredController>& found,
                               bool directed) {
  using discovery::EnrollmentMode;
  // A directed search yields at most one controller, so the first entry is the whole result, and a
  // closed one is reported as such. In a broadcast search closed controllers are skipped, and if
  // all are closed the result is the same as finding none.
  if (found.empty()) return NoController{};
  if (directed) {
    const auto& only = found.front();
    if (only.enrollment_mode == EnrollmentMode::Disabled) return EnrollmentClosed{only};
    return only;
  }
  auto open = std::find_if(found.begin(), found.end(), [](const auto& c) {
    return c.enrollment_mode != EnrollmentMode::Disabled;
  });
  if (open == found.end()) return NoController{};
  // The size counts closed controllers as well: one closed and one automatic give
  // AmbiguousAutomatic with 2. If the first open one is not automatic, it is chosen however many
  // were found.
  if (found.size() >= 2 && open->enrollment_mode == EnrollmentMode::Automatic) {
    return AmbiguousAutomatic{found.size()};
  }
  return *open;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<core::Result<DiscoveryEnrollEnd>> run_discovery_enroll_loop(
    DiscoveryEnrollSettings settings, DiscoveryMetadata metadata, DiscoveryProbes probes) {
  auto& health = health::HealthStatus::global();
  // Set before the configuration check, so the flag also stands when that check fails. Only
  // successful enrollment clears it again in this function.
  set_awaiting_enrollment(true);
  health.set_controller_count(0);
  const bool directed = !settings.controller_urls.empty();
  if (!directed && !settings.discovery_enabled) {
    co_return core::fail(
        core::WorkerError::config("worker is not enrolled and LAN discovery is disabled"));
  }
  log::info(kDiscoveryEnrollLog, directed
                                     ? "not enrolled; querying configured controller address(es)"
                                     : "not enrolled; searching for a controller on the LAN");
  auto delay = settings.backoff.initial;
  for (;;) {
    std::vector<discovery::DiscoveredController> found;
    if (directed) {
      auto probe = probes.directed(settings.window, settings.cluster, settings.controller_urls,
                                   settings.discovery_port);
      auto one = co_await std::move(probe);
      // A directed probe that fails counts as no controller found and is repeated after the delay.
      if (one) found.push_back(std::move(*one));
    } else {
      auto probe = probes.broadcast(settings.window, settings.cluster, settings.discovery_port);
      found = co_await std::move(probe);
    }
    const AnnounceChoice choice = choose_announce(found, directed);
    if (std::holds_alternative<NoController>(choice)) {
      log::info(kDiscoveryEnrollLog, "awaiting LAN enrollment");
    } else if (auto* closed = std::get_if<EnrollmentClosed>(&choice)) {
      log::info(kDiscoveryEnrollLog, "controller found; LAN enrollment is closed",
                {{"host", closed->controller.host}});
    } else if (auto* ambiguous = std::get_if<AmbiguousAutomatic>(&choice)) {
      // Publishes how many controllers compete; the count goes back to zero once a later round
      // makes a clear choice.
      health.set_controller_count(ambiguous->count);
      log::warn(kDiscoveryEnrollLog,
                "automatic LAN enrollment is ambiguous; choose a cluster or controller address",
                {{"controllers", ambiguous->count}});
    } else {
      const auto& chosen = std::get<discovery::DiscoveredController>(choice);
      health.set_controller_count(0);
      // A usable controller answered, so if the enrollment fails the next search follows after the
      // initial delay and not the one grown during earlier empty rounds.
      delay = settings.backoff.initial;
      auto enroll =
          enroll_via_discovery(chosen, settings.cluster, metadata, settings.polling, settings.dir);
      auto enrolled = co_await std::move(enroll);
      if (enrolled) {
        log::info(kDiscoveryEnrollLog, "LAN enrollment accepted and persisted",
                  {{"host", chosen.host}});
        set_awaiting_enrollment(false);
        co_return DiscoveryEnrollEnd::Enrolled;
      }
      // A refusal is a decision, not a fault, so repeating the request would not help. The loop
      // ends and the explicit-token flag is set.
      if (enrolled.error().kind() == core::WorkerError::Kind::TokenlessEnrollmentRefused) {
        set_explicit_token_required();
        log::warn(kDiscoveryEnrollLog,
                  "tokenless LAN enrollment was rejected; waiting for explicit token enrollment",
                  {{"reason", enrolled.error().to_string()}});
        co_return DiscoveryEnrollEnd::Refused;
      }
      // Other failures, such as a lost connection or an expired request, return to discovery. The
      // next attempt generates a new key and signing request.
      log::warn(kDiscoveryEnrollLog, "LAN enrollment attempt ended; retrying discovery",
                {{"error", enrolled.error().to_string()}});
    }
    co_await rt::sleep(delay);
    // Doubles after each round up to the maximum: with 5 s and 60 s the waits are 5, 10, 20, 40
    // and then 60 s.
    delay = std::min(delay * 2, settings.backoff.max);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::identity
