// The commands on one existing container: start, restart, stop, remove, inspect, logs and
// the wait for its exit.
#include <fmt/format.h>

#include "core/util.hpp"
#include "link/payload.hpp"

namespace jd = tarn::json::jd;
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {
namespace {

using link::ModuleError;
using tarn::docker::container_path;
using tarn::docker::DockerError;
using tarn::docker::Method;
using tarn::docker::Query;

constexpr std::string_view kTailRange = "tail must be between 1 and 10000";

std::unexpected<ModuleError> failed(std::string_view prefix, const DockerError& e) {
  return std::unexpected(ModuleError::message(fmt::format("{}: {}", prefix, e.text)));
}

// A container reference with an optional `force` flag (stop, remove).
struct ForcePayload {
  std::string container_id;
  bool force = false;
};

// Stop and remove share this reader, and record tells the payload reader which of the two is being
// read. The flag goes through an optional so that an absent force becomes false.
std::expected<ForcePayload, ModuleError> read_force_payload(const RawPayload& p,
                                                            std::string_view record) {
  ForcePayload out;
  std::optional<bool> force;
  auto ok =
      link::read_payload_record(p, record,
                                {jd::required("containerId", out.container_id, jd::string_value()),
                                 jd::optional("force", force, jd::bool_value())});
  if (!ok) return std::unexpected(ok.error());
  out.force = force.value_or(false);
  return out;
}

std::expected<std::string, ModuleError> read_container_ref(const RawPayload& p) {
  std::string id;
  auto ok = link::read_payload_record(p, "ContainerRefPayload",
                                      {jd::required("containerId", id, jd::string_value())});
  if (!ok) return std::unexpected(ok.error());
  return id;
}

// start and restart: one POST on the container.
rt::Awaitable<HandlerResult> post_action(const RawPayload& p, RequireDocker docker,
                                         std::string_view action, Query query,
                                         std::string_view prefix) {
  // The payload is read before the connection is asked for, so a malformed one is reported as such
  // even when no engine is connected.
  auto id = read_container_ref(p);
  if (!id) co_return std::unexpected(id.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  auto r = co_await (*client)->send(Method::Post, container_path(*id, action), std::move(query));
  if (!r) co_return failed(prefix, r.error());
  co_return json::Value(nullptr);
}

// A Docker-documented absent field reads as its default.
template <class T, class Get>
T member_or(const json::Object& o, std::string_view key, T fallback, Get get) {
  // An absent key and a value of the wrong type both give the fallback: "Running": "yes" reads as
  // false, just like no Running at all.
  const auto* v = o.if_contains(key);
  if (!v) return fallback;
  auto got = get(*v);
  return got ? *got : fallback;
}

std::optional<bool> as_bool(const json::Value& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.get_bool();
}

// The pointer refers into inspect and is valid only while that value lives. It is null when the
// answer is not an object or has no State object.
const json::Object* state_of(const json::Value& inspect) {
  if (!inspect.is_object()) return nullptr;
  const auto* s = inspect.get_object().if_contains("State");
  return s && s->is_object() ? &s->get_object() : nullptr;
}

}  // namespace

// Fills running, exitCode, oomKilled and status whatever the engine sent, so docker_wait_exit can
// read them without checking. With no State object they are false, 0, false and an empty string.
json::Value inspect_state(const json::Value& inspect) {
  json::Object out;
  const json::Object* s = state_of(inspect);
  // Static, so that st can refer to a real object without copying the state.
  static const json::Object kNone;
  const json::Object& st = s ? *s : kNone;
  out["running"] = member_or(st, "Running", false, as_bool);
  out["exitCode"] = member_or(st, "ExitCode", std::int64_t{0},
                              [](const json::Value& v) { return json::as_i64(v); });
  out["oomKilled"] = member_or(st, "OOMKilled", false, as_bool);
  out["status"] = member_or(st, "Status", std::string(),
                            [](const json::Value& v) -> std::optional<std::string> {
                              if (!v.is_string()) return std::nullopt;
                              return std::string(v.get_string());
                            });
  // Docker reports Health only for a container with a health check. The key is therefore left out
  // otherwise, and its absence does not mean unhealthy.
  if (const auto* h = st.if_contains("Health"); h && h->is_object()) {
    if (const auto* hs = h->get_object().if_contains("Status"); hs && hs->is_string()) {
      out["healthStatus"] = hs->get_string();
    }
  }
  json::Object reply;
  reply["state"] = std::move(out);
  return reply;
}

rt::Awaitable<HandlerResult> docker_start(const RawPayload& p, RequireDocker docker) {
  // Not a coroutine itself: it passes on the awaitable of post_action, which only refers to p. The
  // caller must keep the payload until the result is in, as handle_docker_command does by awaiting
  // it in its own frame.
  return post_action(p, std::move(docker), "start", {}, "start_container");
}

rt::Awaitable<HandlerResult> docker_restart(const RawPayload& p, RequireDocker docker) {
  // t is the number of seconds the engine waits for the container to stop before killing it.
  return post_action(p, std::move(docker), "restart", {{"t", "30"}}, "restart_container");
}

rt::Awaitable<HandlerResult> docker_stop(const RawPayload& p, RequireDocker docker) {
  auto payload = read_force_payload(p, "StopPayload");
  if (!payload) co_return std::unexpected(payload.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  // Kill without a signal: the engine's default, SIGKILL.
  const std::string_view action = payload->force ? "kill" : "stop";
  Query query;
  // Only stop has a grace period, here 30 seconds; a kill takes effect at once and gets no query.
  if (!payload->force) query = {{"t", "30"}};
  auto r = co_await (*client)->send(Method::Post, container_path(payload->container_id, action),
                                    std::move(query));
  if (!r) co_return failed(payload->force ? "kill_container" : "stop_container", r.error());
  co_return json::Value(nullptr);
}

// Anonymous volumes are kept (v=false). Without force the engine refuses to remove a running
// container, and that refusal is returned as an error.
rt::Awaitable<HandlerResult> docker_remove(const RawPayload& p, RequireDocker docker) {
  auto payload = read_force_payload(p, "RemovePayload");
  if (!payload) co_return std::unexpected(payload.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  // Built before the co_await: g++ 12 cannot take a braced list as a coroutine temporary.
  Query query{{"v", "false"}, {"force", payload->force ? "true" : "false"}, {"link", "false"}};
  auto r = co_await (*client)->send(Method::Delete, container_path(payload->container_id),
                                    std::move(query));
  if (!r) {
    // Gone, or going: the container will not be there either way.
    const auto& e = r.error();
    // Docker also answers 409 for other conflicts, such as a running container removed without
    // force, so the text must confirm that a removal is under way. Treating both cases as success
    // lets a remove be repeated.
    const bool gone = e.status == 404u ||
                      (e.status == 409u && e.text.find("already in progress") != std::string::npos);
    if (!gone) co_return failed("remove_container", e);
  }
  co_return json::Value(nullptr);
}

rt::Awaitable<HandlerResult> docker_inspect(const RawPayload& p, RequireDocker docker) {
  auto id = read_container_ref(p);
  if (!id) co_return std::unexpected(id.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  // Working out the container's disk usage is slow for the engine, and inspect_state does not use
  // it.
  Query query{{"size", "false"}};
  auto r = co_await (*client)->get_json(container_path(*id, "json"), std::move(query));
  if (!r) co_return failed("inspect_container", r.error());
  co_return inspect_state(*r);
}

rt::Awaitable<HandlerResult> docker_logs(const RawPayload& p, RequireDocker docker) {
  std::string id;
  std::int64_t tail = 0;
  auto ok = link::read_payload_record(p, "LogsPayload",
                                      {jd::required("containerId", id, jd::string_value()),
                                       jd::required("tail", tail, jd::i64_value())});
  if (!ok) co_return std::unexpected(ok.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  // Both bounds are allowed values. The check comes after the connection, so without an engine
  // even a tail of 0 is answered as unavailable.
  if (tail < 1 || tail > 10000) {
    co_return std::unexpected(ModuleError::bad_payload(std::string(kTailRange)));
  }
  Query query{{"stdout", "true"},
              {"stderr", "true"},
              {"follow", "false"},
              {"timestamps", "false"},
              {"since", "0"},
              {"until", "0"},
              {"tail", std::to_string(tail)}};
  // With follow off the stream ends at the current end of the log, so the loop below can finish.
  // Zero for since and until sets no time bound.
  auto stream = co_await (*client)->open_logs(container_path(id, "logs"), std::move(query));
  if (!stream) co_return failed("logs", stream.error());
  std::string collected;
  bool truncated = false;
  while (!truncated) {
    auto chunk = co_await stream->next();
    // A read error discards what was gathered so far; the caller gets the whole answer or an
    // error.
    if (!chunk) co_return failed("logs", chunk.error());
    // An empty chunk value marks the end of the log.
    if (!*chunk) break;
    // collected never grows past kLogsCap, so this cannot wrap below zero. With 2097000 bytes
    // gathered the room is 152: a chunk of 200 is cut to 152 and ends the loop, while a chunk of
    // 152 fits whole and is not counted as truncated.
    const std::size_t room = kLogsCap - collected.size();
    if ((*chunk)->size() > room) {
      collected.append(**chunk, 0, room);
      truncated = true;
    } else {
      collected += **chunk;
    }
  }
  // Converted only after the chunks are joined, because a multi-byte character may be split
  // between two of them. The marker is added on top of the cap, so a truncated text can be longer
  // than kLogsCap bytes.
  std::string text = core::utf8_lossy(collected);
  if (truncated) text += kLogsTruncatedMarker;
  co_return json::Value(std::move(text));
}

// Polls the container's state until it is no longer running and answers with its exit code. The
// module's own deadline may end the wait earlier than timeoutMs.
rt::Awaitable<HandlerResult> docker_wait_exit(const RawPayload& p, RequireDocker docker,
                                              std::chrono::milliseconds poll) {
  std::string id;
  std::uint64_t timeout_ms = 0;
  auto ok = link::read_payload_record(p, "WaitExitPayload",
                                      {jd::required("containerId", id, jd::string_value()),
                                       jd::required("timeoutMs", timeout_ms, jd::u64_value())});
  if (!ok) co_return std::unexpected(ok.error());
  auto client = docker();
  if (!client) co_return std::unexpected(client.error());
  // A steady clock keeps the wait right when the system time is changed.
  const auto start = std::chrono::steady_clock::now();
  // A timeout beyond the clock's range waits for as long as the module deadline allows.
  const auto limit =
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 50));
  // Each pass inspects before it looks at the time, so a timeoutMs of 0 still gets one inspection
  // and a container that has already ended is answered normally.
  for (;;) {
    Query query{{"size", "false"}};
    auto r = co_await (*client)->get_json(container_path(id, "json"), std::move(query));
    // One failed inspection ends the wait without a retry, also when the container was removed in
    // the meantime.
    if (!r) co_return failed("inspect_container", r.error());
    json::Value state = inspect_state(*r);
    const auto& st = state.at("state").get_object();
    if (!st.at("running").get_bool()) {
      json::Object reply;
      reply["exitCode"] = st.at("exitCode");
      co_return json::Value(std::move(reply));
    }
    // Time is checked only between polls, so the wait can overrun. With a poll of 2000 ms and
    // timeoutMs 3000, inspections run at about 0, 2 and 4 s, and the error comes after the third.
    if (std::chrono::steady_clock::now() - start >= limit) {
      co_return std::unexpected(ModuleError::message(
          fmt::format("container {} did not exit within {}ms", id, timeout_ms)));
    }
    co_await rt::sleep(poll);
  }
}

}  // namespace tarn::modules::docker
