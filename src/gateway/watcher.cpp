/*
 * Keeps a running gateway's shared handles in step with the identity directory. Each round waits
 * for the interval or a change signal, loads the credentials and stores only the values that
 * differ. Tokens and the server leaf are compared only when the fingerprints have changed, the
 * client CA and node id in each round that gets that far. A value that fails to load or parse
 * leaves the one in use in place.
 */
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "gateway/facts.hpp"
#include "gateway/gateway.hpp"
#include "identity/identity.hpp"

namespace tarn::gateway {
namespace {

constexpr std::string_view kWatchTarget = "gateway::serve";

rt::Awaitable<void> wait_interval_or_change(std::chrono::milliseconds interval) {
  co_await rt::timeout(interval, credentials_changed().wait());
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> watch_gateway_credentials(std::filesystem::path identity_dir,
                                              std::string cert_pem, std::string ca_pem,
                                              std::shared_ptr<GatewayHandles> handles,
                                              std::chrono::milliseconds interval) {
  const std::filesystem::path dir = std::move(identity_dir);
  std::string applied_cert = std::move(cert_pem);
  std::string applied_ca = std::move(ca_pem);
  const std::shared_ptr<GatewayHandles> h = std::move(handles);
  // Empty at first, so the first successful load is compared in full.
  std::optional<CredentialFingerprints> previous;
  for (;;) {
    co_await wait_interval_or_change(interval);
    // Taken before the load: a file replaced between the two shows a new fingerprint next round
    // and is loaded again.
    const CredentialFingerprints prints = fingerprint_credentials(dir);
    auto creds = load_gateway_credentials(dir);
    // previous is untouched here, so the next round tries again even if no file changes.
    if (!creds) continue;
    if (!previous || *previous != prints) {
      // Stored before any reload, so a failed reload waits for the next change of a file.
      previous = prints;
      if (*h->data_token.load() != creds->data_token) {
        h->data_token.store(creds->data_token);
        log::info(kWatchTarget, "data gateway: data token rotated");
      }
      if (*h->metrics_scrape_token.load() != creds->metrics_scrape_token) {
        h->metrics_scrape_token.store(creds->metrics_scrape_token);
        log::info(kWatchTarget, "data gateway: metrics-scrape token updated");
      }
      if (creds->cert_pem != applied_cert) {
        auto parsed = parse_gateway_identity(creds->cert_pem, creds->key_pem);
        if (parsed) {
          h->server_key.store(std::move(*parsed));
          // Recorded only on success, so a rejected leaf still counts as new at the next
          // fingerprint change.
          applied_cert = creds->cert_pem;
          log::info(kWatchTarget, "data gateway: server leaf reloaded");
        } else {
          log::error(kWatchTarget, "data gateway: leaf reload failed", {{"error", parsed.error()}});
        }
      }
    }
    auto id = identity::load_identity(dir);
    if (!id) {
      log::error(kWatchTarget, "data gateway: worker identity reload failed",
                 {{"error", id.error().to_string()}});
      continue;
    }
    if (id->ca_pem != applied_ca) {
      auto verifier = build_worker_ca_verifier(id->ca_pem);
      if (verifier) {
        h->client_verifier.replace(std::move(*verifier));
        // A failed build leaves applied_ca as it was, and being outside the fingerprint check, it
        // is tried again next round.
        applied_ca = id->ca_pem;
        log::info(kWatchTarget, "data gateway: worker client CA reloaded");
      } else {
        log::error(kWatchTarget, "data gateway: worker client CA reload failed",
                   {{"error", verifier.error()}});
      }
    }
    if (*h->source_node_id.load() != id->meta.worker_id) {
      h->source_node_id.store(id->meta.worker_id);
      log::info(kWatchTarget, "data gateway: source node identity reloaded");
    }
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::gateway
