// The heartbeat, the error-report sender and the live statistics stream.
#include <map>

#include "core/gpu_claims.hpp"
#include "docker/containers.hpp"
#include "gpu/async.hpp"
#include "health/crash_diagnostic.hpp"
#include "health/error_reports.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "staging/inventory.hpp"

namespace tarn::modules::monitor {

namespace {

// A sender without a queue counts as closed, so callers need one test before they use the queue.
bool queue_closed(const link::EventSender& events) {
  return !events.queue() || !events.queue()->is_open();
}

// Nothing returned means the count succeeded; a string is the error to report. The count itself is
// thrown away, because the heartbeat carries only the error.
rt::Awaitable<std::optional<std::string>> device_count_error(
    std::shared_ptr<const gpu::GpuBackend> backend) {
  if (!backend) co_return std::string(kNvmlUnavailable);
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce into one optional.
  auto count = [](const gpu::GpuBackend& g) -> std::optional<std::string> {
    auto c = g.device_count();
    if (c) return std::nullopt;
    return c.error();
  };
  // The operation is named and then moved into the co_await, for the same reason as in
  // MonitorModule::handle.
  auto op = gpu::blocking(std::move(backend), count);
  co_return co_await std::move(op);
}

}  // namespace

std::string containers_digest() {
  return tarn::docker::container_snapshot().digest;
}

std::string cache_digest() {
  return tarn::staging::cache_status_digest();
}

// The gpuError key is present in every beat and is null when the device count succeeded, so a
// reader can tell a healthy GPU layer from a missing field.
json::Value heartbeat_payload(std::string_view node_id, std::uint64_t seq,
                              std::string_view containers, std::string_view cache,
                              const std::optional<std::string>& gpu_error) {
  json::Object digests;
  digests.emplace("containers", containers);
  digests.emplace("cache", cache);
  json::Object o;
  o.emplace("nodeId", node_id);
  o.emplace("seq", seq);
  o.emplace("digests", std::move(digests));
  o.emplace("gpuError", json::or_null(gpu_error));
  return o;
}

// The digests are read after the device count has come back, so they are current when the beat is
// offered even if the driver answered slowly. The context is held by reference across the wait, so
// the caller must keep it alive.
rt::Awaitable<void> send_heartbeat(const link::CommandContext& ctx, std::uint64_t seq) {
  auto count = device_count_error(ctx.gpu);
  auto error = co_await std::move(count);
  auto payload = heartbeat_payload(ctx.worker_id, seq, containers_digest(), cache_digest(), error);
  ctx.events.offer_event(kHeartbeatEvent, std::move(payload));
}

rt::Awaitable<void> send_heartbeats(std::shared_ptr<const link::CommandContext> ctx,
                                    std::chrono::milliseconds period) {
  rt::Interval interval(period);
  // Advances whether or not the beat was queued: a dropped beat shows as a gap.
  std::uint64_t seq = 0;
  for (;;) {
    co_await interval.tick();
    // The first beat carries 0. The next tick is not awaited until this beat is done, so beats of
    // one session never overlap and their numbers leave in order.
    auto beat = send_heartbeat(*ctx, seq++);
    co_await std::move(beat);
  }
}

rt::Awaitable<void> send_error_reports(std::shared_ptr<const link::CommandContext> ctx,
                                       std::chrono::milliseconds period) {
  rt::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    // A closed queue skips the tick before anything is drained, so the reports stay where they
    // are. The loop goes on, unlike run_gpu_stats, which ends.
    if (queue_closed(ctx->events)) continue;
    auto queue = ctx->events.queue();
    // The callback hands the result of try_send back to the drain, so the drain learns for each
    // report whether the queue took it.
    health::drain_error_reports(ctx->worker_id, [&](json::Value payload) {
      return rt::try_send(
          *queue, link::make_event(std::string(health::kErrorReportEvent), std::move(payload)));
    });
  }
}

// The throttle query covers exactly the indices of the snapshot and is merged back by index, not
// by position. If it fails, the devices are still returned with their snapshot values.
std::vector<gpu::GpuDevice> gpu_stats_devices(const gpu::GpuBackend& gpu,
                                              const std::set<std::uint32_t>& claimed) {
  auto snap = gpu.snapshot();
  if (!snap) return {};
  std::vector<std::uint32_t> indices;
  for (auto& d : *snap) {
    d.ours = claimed.contains(d.index);
    indices.push_back(d.index);
  }
  if (auto states = gpu.throttle_state(indices)) {
    std::map<std::uint32_t, gpu::GpuThrottleState> by_index;
    for (auto& s : *states) by_index[s.index] = std::move(s);
    for (auto& d : *snap) {
      auto it = by_index.find(d.index);
      // A GPU without a throttle entry keeps what the snapshot gave it. With GPUs 0 and 1 and an
      // entry only for 1, GPU 0 passes through unchanged.
      if (it == by_index.end()) continue;
      d.throttle_reasons = it->second.reasons;
      // The clock and the time are overwritten only when the entry has them, so an absent clock or
      // a time of 0 does not erase the snapshot's value.
      if (it->second.clock_sm_mhz) d.clock_sm_mhz = it->second.clock_sm_mhz;
      if (it->second.at >= 1) d.throttle_at = it->second.at;
    }
  }
  // The explicit move is needed: the local is a wrapper around the vector, so returning its
  // content would otherwise copy it.
  return std::move(*snap);
}

json::Value gpu_stats_payload(std::string_view node_id, const std::vector<gpu::GpuDevice>& gpus,
                              const std::vector<health::EngineSample>& samples) {
  json::Array g, s;
  for (const auto& d : gpus) g.push_back(health::gpu_device_json(d));
  for (const auto& e : samples) s.push_back(health::to_json(e));
  json::Object o;
  o.emplace("nodeId", node_id);
  o.emplace("gpus", std::move(g));
  o.emplace("engineSamples", std::move(s));
  return o;
}

rt::Awaitable<void> run_gpu_stats(std::shared_ptr<const link::CommandContext> ctx,
                                  std::chrono::milliseconds period) {
  rt::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    // Checked before the driver is queried, so a finished session costs no further reads.
    // Returning ends the task, but its handle stays in the live slot until the next start or stop.
    if (queue_closed(ctx->events)) co_return;
    std::vector<gpu::GpuDevice> gpus;
    // Without a backend the event still goes out, with an empty GPU list and the engine samples.
    if (ctx->gpu) {
      std::shared_ptr<const gpu::GpuBackend> backend = ctx->gpu;
      auto read = [](const gpu::GpuBackend& g) {
        // The claims are read inside the job, next to the snapshot, so time spent waiting for the
        // pool does not make them older than the GPU data.
        return gpu_stats_devices(g, core::claimed_gpu_indices());
      };
      auto op = gpu::blocking(std::move(backend), std::move(read));
      gpus = co_await std::move(op);
    }
    ctx->events.offer_event(kGpuStatsEvent,
                            gpu_stats_payload(ctx->worker_id, gpus, health::copy_engine_samples()));
  }
}

}  // namespace tarn::modules::monitor
