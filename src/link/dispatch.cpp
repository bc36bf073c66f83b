/*
 * Turns one text frame from the controller into an outcome that ends the session or into a side
 * effect. read_controller_frame checks the text and yields the envelope plus the raw payload text,
 * and dispatch_controller_message then picks a handler by the envelope's type. A rejection becomes
 * a returned outcome, while an acknowledgement stores credentials and then wakes their watchers.
 * The two correlated replies are matched by request id to a sender waiting in a process-wide
 * registry. Other "cmd:" frames become spawned tasks whose handles go into the task list shared
 * with the session.
 */
#include "link/dispatch.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/json_arena.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "gateway/facts.hpp"
#include "health/health_status.hpp"
#include "link/command.hpp"
#include "link/envelope.hpp"
#include "link/reply_registries.hpp"

namespace tarn::link {

namespace {

constexpr std::string_view kDispatchLog = "connection";
constexpr std::string_view kProtocolCompatibleStatus = "Protocol compatible; worker connected";
constexpr std::string_view kEvictionReplyWarning =
    "ignored malformed, unknown or late eviction advice response";
constexpr std::string_view kGrantReplyWarning =
    "ignored malformed, unknown or late transfer grant refresh response";
// A name's position here is also its index in the `seen` flags of read_controller_frame. The names
// must stay the ones ws_message_from_json reads, or a repeat of a member it uses would slip
// through.
constexpr std::array<std::string_view, 5> kEnvelopeMembers{"type", "requestId", "correlationId",
                                                           "payload", "timestamp"};

namespace fs = std::filesystem;

// Text of blanks alone counts as absent, so callers test just the optional and need no second
// check for an empty string.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = core::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The order of the tests decides the outcome: a protocol mismatch wins over a leader address in
// the same payload, and a payload with neither is a plain rejection. An unreadable payload is
// treated as an empty one, so it also ends as a plain rejection, logged with the reason "unknown".
FrameOutcome on_register_rejected(const json::Value& payload, const LinkServices& services) {
  auto read = read_register_rejected(payload);
  ControllerRegisterRejectedPayload p =
      read ? std::move(*read) : ControllerRegisterRejectedPayload{};
  if (p.type == "protocol_mismatch") {
    ProtocolMismatchRejection m;
    m.expected_revision = p.expected_revision.value_or("unknown");
    // When the controller does not echo the revision it received, this worker's own revision
    // stands in.
    m.received_revision = p.received_revision.value_or(services.protocol_revision);
    auto base = trimmed_nonempty(p.release_base);
    auto build = trimmed_nonempty(p.build_id);
    // A release can be fetched only with both its base and its build id, so one without the other,
    // or a blank one, leaves `heal` unset.
    if (base && build) m.heal = HealRelease{std::move(*base), std::move(*build)};
    return m;
  }
  if (p.leader_addr) {
    std::string url =
        services.controller_ws_url ? services.controller_ws_url(*p.leader_addr) : std::string();
    return LeaderRedirect{std::move(url)};
  }
  log::warn(kDispatchLog, "controller rejected registration",
            {{"reason", p.reason.value_or("unknown")}});
  return RegistrationRejected{};
}

// Creates the directory first, because the identity directory may not exist yet; one that already
// exists is no error. Both failures come back as the same error type, so callers handle a single
// result.
std::expected<void, core::IoError> write_credential(const fs::path& dir, std::string_view name,
                                                    std::string_view content) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(core::IoError::from_error_code(ec));
  return core::write_secret_file(dir / name, content);
}

void on_register_ack(const json::Value& payload, const LinkServices& services) {
  // Done before the payload is read: the acknowledgement itself shows that the protocol matches,
  // so even an unreadable payload clears the mismatch state.
  health::HealthStatus::global().clear_protocol_mismatch();
  if (services.notify_systemd_status) services.notify_systemd_status(kProtocolCompatibleStatus);
  auto read = read_register_ack(payload);
  // One member of the wrong type fails the whole read, and then neither the release base nor a
  // credential from this frame is applied.
  if (!read) return;
  const ControllerRegisterAckPayload& p = *read;

  if (services.set_release_base_override) {
    std::optional<std::string> base;
    // Trailing slashes are dropped, so "base//" becomes "base", while "//" becomes empty and
    // counts as no base.
    if (p.release_base) {
      std::string b = *p.release_base;
      while (!b.empty() && b.back() == '/') b.pop_back();
      if (!b.empty()) base = std::move(b);
    }
    // Called even without a usable base: the empty optional is passed on, so the setter also hears
    // that this acknowledgement named none.
    services.set_release_base_override(std::move(base));
  }

  const fs::path& dir = services.identity_dir;
  bool gateway_changed = false;
  bool transfer_changed = false;
  // The certificate is useless without its token and the other way round: both or nothing.
  if (p.data_gateway_cert && p.data_token) {
    auto r = write_credential(dir, kDataGatewayCertFile, *p.data_gateway_cert);
    // The token is written only if the certificate was, and `r` then holds the first error for the
    // log below.
    if (r) r = write_credential(dir, kDataTokenFile, *p.data_token);
    if (r) {
      log::info(kDispatchLog, "data-gateway credentials updated");
      gateway_changed = true;
    } else {
      log::error(kDispatchLog, "failed to persist data-gateway credentials",
                 {{"error", r.error().to_string()}});
    }
  }
  // Handled apart from the certificate pair, so a failure there does not keep this token from
  // being stored. It shares the gateway's wake-up flag.
  if (p.metrics_scrape_token) {
    if (auto r = write_credential(dir, kMetricsScrapeTokenFile, *p.metrics_scrape_token)) {
      gateway_changed = true;
    } else {
      log::error(kDispatchLog, "failed to persist metrics-scrape token",
                 {{"error", r.error().to_string()}});
    }
  }
  if (p.model_transfer_token) {
    if (auto r = write_credential(dir, kModelTransferTokenFile, *p.model_transfer_token)) {
      log::info(kDispatchLog, "model-transfer credentials updated");
      transfer_changed = true;
    } else {
      log::error(kDispatchLog, "failed to persist model-transfer credentials",
                 {{"error", r.error().to_string()}});
    }
  }
  // Signalled after the writes, so that a woken watcher finds the new files. The certificate pair
  // and the metrics token together cause a single gateway wake-up, and an acknowledgement that
  // stored nothing causes none.
  if (gateway_changed) gateway::credentials_changed().notify_one();
  if (transfer_changed) gateway::model_transfer_token_changed().notify_one();
}

// Hands the allowed list to whoever waits under the request id. Malformed, unknown and late
// replies end in the same warning and do not affect the session.
void on_eviction_advice(const json::Value& payload) {
  auto p = read_eviction_advice_response(payload);
  if (!p) {
    log::warn(kDispatchLog, kEvictionReplyWarning);
    return;
  }
  // Declared outside the locked block so that the sender outlives the guard: the entry is taken
  // under the lock, and the send happens after its release.
  std::optional<EvictionAdviceReply::Sender> tx;
  {
    auto g = lock_eviction_advice_registry();
    // A poisoned registry is not searched; the reply is dropped as if its id were unknown.
    if (g.poisoned()) {
      log::warn(kDispatchLog, kEvictionReplyWarning);
      return;
    }
    // extract removes the entry as it finds it, so a second response with the same id finds
    // nothing and is only warned about.
    auto node = g->pending.extract(p->request_id);
    if (node.empty()) {
      log::warn(kDispatchLog, kEvictionReplyWarning);
      return;
    }
    tx.emplace(std::move(node.mapped()));
  }
  if (!tx->send(std::move(p->allowed))) log::warn(kDispatchLog, kEvictionReplyWarning);
}

// Works like on_eviction_advice, with one more check on the content: the reply must carry a grant
// or an error, but not both.
void on_grant_refresh(const json::Value& payload) {
  auto p = read_transfer_grant_refresh_response(payload);
  // Equal flags mean both members are present or both are missing, and either case is refused.
  // `!p` comes first because the comparison dereferences `p`.
  if (!p || p->grant.has_value() == p->error.has_value()) {
    log::warn(kDispatchLog, kGrantReplyWarning);
    return;
  }
  // Built before the registry is locked, so the lock covers no more than the lookup. An error text
  // becomes the error side of the result, which lets the waiter tell a refusal from a grant.
  GrantRefresh reply =
      p->grant ? GrantRefresh(std::move(*p->grant)) : GrantRefresh(std::unexpect, *p->error);
  std::optional<GrantRefreshReply::Sender> tx;
  {
    auto g = lock_grant_refresh_registry();
    if (g.poisoned()) {
      log::warn(kDispatchLog, kGrantReplyWarning);
      return;
    }
    auto node = g->pending.extract(p->request_id);
    if (node.empty()) {
      log::warn(kDispatchLog, kGrantReplyWarning);
      return;
    }
    tx.emplace(std::move(node.mapped()));
  }
  if (!tx->send(std::move(reply))) log::warn(kDispatchLog, kGrantReplyWarning);
}

// A controller frame read from its text: the envelope, and the payload's text as written,
// which strict payload readers read instead of the value that kept one of each member.
struct ControllerFrame {
  WsMessage message;
  // A view into the text given to read_controller_frame, valid only while that text lives; copy it
  // before handing it to something that outlasts the call.
  std::string_view payload_text;
};

// The frame, or nothing for a text the link ignores: not JSON, not an object, no string
// `type`, a repeated envelope member, or an envelope that does not read.
std::optional<ControllerFrame> read_controller_frame(std::string_view text) {
  // Only the payload outlives this call, and it is copied to the heap as the envelope gives
  // it up; the rest of the document is built in a buffer on this call's stack and dropped
  // whole, without a heap block per member name.
  std::array<unsigned char, 4096> room;
  // A document that outgrows the 4096 bytes spills into heap blocks that the arena frees at its
  // end. The arena must be declared before `value`, whose nodes live in it.
  json::bj::monotonic_resource arena(room.data(), room.size());
  auto value = json::parse_in(&arena, text, {.max_depth = kMaxFrameDepth});
  if (!value) return std::nullopt;
  if (!value->is_object()) return std::nullopt;
  if (auto t = value->get_object().find("type");
      t == value->get_object().end() || !t->value().is_string()) {
    return std::nullopt;
  }
  // One pass over the top level refuses a repeated envelope member and finds the payload's
  // own text.
  std::array<bool, kEnvelopeMembers.size()> seen{};
  // A frame without a payload does not get out with this default, since ws_message_from_json
  // refuses it below.
  std::string_view payload_text = "null";
  // Scans the text rather than `value`, because a parsed object holds one member per name and no
  // longer shows a repeat. For example, a second "type" finds its flag already set and the frame
  // is dropped, while a repeated unknown member is skipped.
  json::MemberReader members(text);
  while (auto member = members.next()) {
    const auto at = std::find(kEnvelopeMembers.begin(), kEnvelopeMembers.end(), member->name);
    if (at == kEnvelopeMembers.end()) continue;
    bool& was_seen = seen[static_cast<std::size_t>(at - kEnvelopeMembers.begin())];
    if (was_seen) return std::nullopt;
    was_seen = true;
    if (*at == "payload") payload_text = member->text;
  }
  auto read = ws_message_from_json(std::move(*value));
  if (!read) return std::nullopt;
  return ControllerFrame{std::move(*read), payload_text};
}

}  // namespace

// The two reply types also start with "cmd:", so their tests must stay ahead of the prefix test;
// otherwise they would be run as commands and their waiters would get no answer.
rt::Awaitable<FrameOutcome> dispatch_controller_message(
    std::string_view text, SharedRegistry registry, std::shared_ptr<const CommandContext> ctx,
    CommandTaskList& tasks, std::shared_ptr<const LinkServices> services) {
  // Stands in for missing services, so handlers can test single callbacks without first testing
  // the pointer.
  static const LinkServices kNone;
  const LinkServices& svc = services ? *services : kNone;

  auto frame = read_controller_frame(text);
  if (!frame) co_return ContinueReading{};
  WsMessage m = std::move(frame->message);

  if (m.type == "controller:register_rejected") co_return on_register_rejected(m.payload, svc);
  if (m.type == "controller:register_ack") {
    on_register_ack(m.payload, svc);
    co_return ContinueReading{};
  }
  if (m.type == "cmd:eviction_advice_response") {
    on_eviction_advice(m.payload);
    co_return ContinueReading{};
  }
  if (m.type == "cmd:transfer_grant_refresh_response") {
    on_grant_refresh(m.payload);
    co_return ContinueReading{};
  }
  if (m.type.starts_with("cmd:")) {
    auto ex = co_await rt::asio::this_coro::executor;
    // The payload text is copied here because the command task can outlive the frame buffer that
    // the view points into.
    RawPayload payload(std::move(m.payload), std::string(frame->payload_text));
    // Everything the command logs, on any thread and after any co_await, carries these.
    auto span = std::make_shared<const log::Span>(
        log::Span{"command",
                  {{"cmd", m.type},
                   {"request_id", m.request_id.value_or(std::string())},
                   {"correlation_id", m.correlation_id.value_or("-")}}});
    auto task =
        rt::spawn_in_span(ex, std::move(span),
                          execute_command(std::move(m.type), m.request_id.value_or(std::string()),
                                          std::move(payload), std::move(registry), std::move(ctx),
                                          std::move(services), m.correlation_id.value_or("-")));
    auto g = tasks.lock();
    // Finished tasks are dropped whenever a new one is added, which keeps the list from growing
    // with the number of commands a long session has handled.
    std::erase_if(*g, [](const rt::Task<void>& t) { return t.is_finished(); });
    g->push_back(std::move(task));
  }
  co_return ContinueReading{};
}

}  // namespace tarn::link
