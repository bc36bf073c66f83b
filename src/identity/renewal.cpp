#include "identity/renewal.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "identity/controller_address.hpp"
#include "identity/https_client.hpp"
#include "identity/issued_chain.hpp"
#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"

namespace tarn::identity {
namespace {

constexpr std::string_view kRenewalLog = "renewal";

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int month_days(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_expiry(std::string_view t) {
  if (t.size() != 20 && t.size() != 24) return std::nullopt;
  auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!digit(i)) return std::nullopt;
  }
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  if (t.size() == 24) {
    if (t[19] != '.' || !digit(20) || !digit(21) || !digit(22)) return std::nullopt;
  }
  if (t.back() != 'Z') return std::nullopt;
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            s = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         h * 3600 + mi * 60 + s;
}

std::chrono::seconds renewal_wait(std::int64_t expiry, std::int64_t now) {
  const std::int64_t remaining = std::max<std::int64_t>(0, expiry - now);
  return std::chrono::seconds(std::max<std::int64_t>(1, 2 * remaining / 3));
}

std::chrono::seconds renewal_retry_delay(std::uint32_t n) {
  const std::uint32_t exp = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 10);
  return std::chrono::seconds(std::min<std::int64_t>(600, 30LL << exp));
}

bool renewal_failure_is_transient(const core::WorkerError& e) {
  using K = core::WorkerError::Kind;
  switch (e.kind()) {
    case K::Io:
    case K::Tls:
    case K::WebSocket:
      return true;
    case K::EnrollHttp: {
      const auto s = e.http_status();
      return s == 408 || s == 429 || s < 400 || s > 499;
    }
    default:
      return false;
  }
}

rt::Awaitable<core::Result<RenewResponse>> request_renewal(Identity id) {
  auto addr = parse_controller_authority(id.meta.controller_url);
  if (!addr) co_return core::fail(addr.error());
  auto pin = spki_pin_of_first_certificate(id.ca_pem);
  if (!pin) co_return core::fail(core::WorkerError::identity_store("persisted CA has no SPKI"));
  auto key_der = read_pem_pkcs8_key(id.key_pem);
  if (!key_der) co_return core::fail(core::WorkerError::identity_store("persisted key not PKCS#8"));
  ClientCertificate client{read_pem_certificates(id.cert_pem), std::move(*key_der)};
  auto tls = pinned_tls_client_config(*pin, std::move(client));
  if (!tls) co_return core::fail(tls.error());
  auto csr = csr_for_existing_key(id.key_pem);
  if (!csr) co_return core::fail(csr.error());
  json::Object body;
  body["csr"] = *csr;
  auto res = co_await post_enrollment_json(addr->host, addr->port, "/renew", json::write(body),
                                           std::move(*tls));
  if (!res) co_return core::fail(res.error());
  if (res->status != 200)
    co_return core::fail(core::WorkerError::enroll_http(res->status, res->body));
  auto v = json::parse(res->body);
  std::string problem;
  RenewResponse out;
  if (!v) {
    problem = v.error();
  } else if (!v->is_object()) {
    problem = fmt::format("expected an object, found {}", json::type_name(*v));
  } else {
    auto cert = json::req_string(v->get_object(), "certificate");
    auto not_after = json::req_string(v->get_object(), "not_after");
    if (!cert) {
      problem = cert.error();
    } else if (!not_after) {
      problem = not_after.error();
    } else {
      out = {std::move(*cert), std::move(*not_after)};
    }
  }
  if (!problem.empty()) {
    co_return core::fail(
        core::WorkerError::identity_store(fmt::format("renew response: {}", problem)));
  }
  co_return out;
}

rt::Awaitable<std::expected<RenewResponse, RenewalFailure>> attempt_renewal(fs::path dir) {
  // Read afresh at every attempt: a re-enrolment while the task slept or waited to retry (a
  // replaced CA, a local re-enrolment) changed the key, the CA and maybe the controller.
  // Meeting its files half written (a crash in the middle of one) is worth another try, not
  // the end of the process.
  auto id = load_identity(dir);
  if (!id) co_return std::unexpected(RenewalFailure{id.error(), true});
  auto renewed = co_await request_renewal(std::move(*id));
  if (!renewed) {
    const bool transient = renewal_failure_is_transient(renewed.error());
    co_return std::unexpected(RenewalFailure{std::move(renewed.error()), transient});
  }
  co_return std::move(*renewed);
}

namespace {

std::mutex renewal_write_hook_mutex;
std::function<void()> renewal_write_hook;

}  // namespace

void set_renewal_write_hook_for_testing(std::function<void()> hook) {
  std::lock_guard l(renewal_write_hook_mutex);
  renewal_write_hook = std::move(hook);
}

std::expected<void, RenewalFailure> persist_renewal(const fs::path& dir,
                                                    const RenewResponse& renewed,
                                                    std::chrono::milliseconds lock_wait) {
  auto lock = lock_identity_for_writing(dir, lock_wait);
  // A wait that ended wrote nothing, as a write that got no thread: another try. A lock file
  // that is not the writers' own stays a failed write.
  if (!lock) {
    return std::unexpected(RenewalFailure{std::move(lock.error().error), lock.error().wait_ended});
  }
  // The files may have changed while the controller answered (a re-enrolment, here or in
  // the `enroll` command): what is written must fit the key and CA beside it, and the lock
  // keeps them so until the writes are done.
  auto id = load_identity(dir);
  if (!id) return std::unexpected(RenewalFailure{std::move(id.error()), true});
  // An answer that could not serve the next connection is never written over the working
  // certificate. It is not a refusal either: the node keeps working with the certificate
  // it has and asks again, as after any transport failure.
  if (auto fits = check_issued_chain(renewed.certificate, id->key_pem, id->ca_pem); !fits) {
    return std::unexpected(RenewalFailure{
        core::WorkerError::tls(fmt::format("renewal answer refused: {}", fits.error())), true});
  }
  std::function<void()> hook;
  {
    std::lock_guard l(renewal_write_hook_mutex);
    hook = renewal_write_hook;
  }
  if (hook) hook();
  if (auto w = write_secret_file(dir / kCertPem, renewed.certificate); !w) {
    return std::unexpected(RenewalFailure{std::move(w.error()), false});
  }
  id->meta.not_after = renewed.not_after;
  if (auto w = write_secret_file(dir / kIdentityJson, write_identity_meta(id->meta)); !w) {
    return std::unexpected(RenewalFailure{std::move(w.error()), false});
  }
  return {};
}

namespace {

// persist_renewal on the blocking pool, since it waits for the write lock. No thread for it
// wrote nothing: another try.
rt::Awaitable<std::expected<void, RenewalFailure>> write_renewal(
    fs::path dir, RenewResponse renewed, std::chrono::milliseconds lock_wait) {
  // Named before the co_await: g++ 12 destroys a capturing temporary there twice.
  auto write = [dir = std::move(dir), renewed = std::move(renewed), lock_wait] {
    return persist_renewal(dir, renewed, lock_wait);
  };
  try {
    auto job = rt::spawn_blocking(std::move(write));
    co_return co_await std::move(job);
  } catch (const rt::ThreadStartError& e) {
    co_return std::unexpected(RenewalFailure{core::WorkerError::io(core::IoError(e.what())), true});
  }
}

}  // namespace

RenewalDeps default_renewal_deps() {
  return {
      [] { return static_cast<std::int64_t>(core::now_epoch_ms() / 1000); },
      [](std::chrono::seconds d) { return rt::sleep(d); },
      [](int code) { core::end_process(code); },
      kIdentityLockWait,
  };
}

rt::Awaitable<void> run_cert_renewal(fs::path dir, RenewalDeps deps) {
  for (;;) {
    auto id = load_identity(dir);
    if (!id) {
      log::error(kRenewalLog, "renewal watchdog: cannot load identity",
                 {{"error", id.error().to_string()}});
      deps.exit_process(1);
      co_return;
    }
    const std::int64_t now = deps.now_seconds();
    auto expiry = parse_expiry(id->meta.not_after);
    if (!expiry) {
      log::warn(kRenewalLog, "invalid certificate expiry from controller; renewing immediately",
                {{"not_after", id->meta.not_after}, {"expected", kExpiryForm}});
      expiry = now;
    }
    const auto wait = renewal_wait(*expiry, now);
    log::info(kRenewalLog, "client cert renewal scheduled", {{"in_seconds", wait.count()}});
    co_await deps.sleep(wait);

    std::uint32_t failed = 0;
    for (;;) {
      auto renewed = co_await attempt_renewal(dir);
      if (renewed) {
        const std::string not_after = renewed->not_after;
        auto written = co_await write_renewal(dir, std::move(*renewed), deps.identity_lock_wait);
        if (written) {
          log::info(kRenewalLog, "client cert renewed", {{"not_after", not_after}});
          break;
        }
        if (!written.error().transient) {
          log::error(kRenewalLog, "failed to persist renewed cert",
                     {{"error", written.error().error.to_string()}});
          deps.exit_process(1);
          co_return;
        }
        renewed = std::unexpected(std::move(written.error()));
      }
      const std::string error = renewed.error().error.to_string();
      if (!renewed.error().transient) {
        log::error(kRenewalLog, kRenewalRefused, {{"error", error}});
        deps.exit_process(1);
        co_return;
      }
      if (failed < UINT32_MAX) ++failed;
      const auto delay = renewal_retry_delay(failed);
      log::warn(kRenewalLog, "cert renewal failed transiently — retrying",
                {{"error", error}, {"retry_in_seconds", delay.count()}});
      co_await deps.sleep(delay);
    }
  }
}

}  // namespace tarn::identity
