// The GPU timeline: a sample of every GPU every 5 s, change events at once, engine scrapes,
// and the buffered samples with health counters and host memory every 12th tick.
#include <cmath>
#include <map>
#include <set>

#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "gpu/async.hpp"
#include "modules/monitor/monitor_module.hpp"

namespace tarn::modules::monitor {

namespace {

// What one tick reads from NVML, in one trip to the blocking pool.
struct GpuReading {
  // Holds the device-count error only. A failed snapshot is not recorded here; it shows as an
  // empty GPU list.
  std::optional<std::string> device_error;
  std::vector<gpu::GpuDevice> gpus;
  // Unset when the throttle query failed or was not made.
  std::optional<std::vector<gpu::GpuThrottleState>> states;
};

GpuReading read_gpus(const std::shared_ptr<gpu::GpuBackend>& backend) {
  GpuReading r;
  if (!backend) {
    r.device_error = std::string(kNvmlUnavailable);
    return r;
  }
  // A count error does not end the reading: the snapshot is still tried, so one tick can report an
  // error and also add samples.
  if (auto c = backend->device_count(); !c) r.device_error = c.error();
  auto snap = backend->snapshot();
  if (!snap || snap->empty()) return r;
  r.gpus = std::move(*snap);
  std::vector<std::uint32_t> indices;
  for (const auto& d : r.gpus) indices.push_back(d.index);
  if (auto s = backend->throttle_state(indices)) r.states = std::move(*s);
  return r;
}

}  // namespace

std::string_view to_string(TempBand band) {
  switch (band) {
    case TempBand::Normal:
      return "normal";
    case TempBand::Hot:
      return "hot";
    case TempBand::Critical:
      return "critical";
  }
  // Reached only for a value outside the enum; it gives the function a result on every path.
  return "normal";
}

// Entering a band takes a higher temperature than staying in it, so a GPU hovering near a limit
// does not send an event every tick. From Normal, 80 gives Hot, 78 stays Hot and 76 returns to
// Normal. From Critical, 88 holds, 86 drops to Hot and 76 goes straight to Normal. The caller
// passes finite values only, since every comparison with NaN is false and would choose a band by
// accident.
TempBand next_temp_band(TempBand b, double t) {
  switch (b) {
    case TempBand::Critical:
      if (t >= 87) return TempBand::Critical;
      return t >= 77 ? TempBand::Hot : TempBand::Normal;
    case TempBand::Hot:
      if (t >= 90) return TempBand::Critical;
      if (t < 77) return TempBand::Normal;
      return TempBand::Hot;
    case TempBand::Normal:
      if (t >= 90) return TempBand::Critical;
      if (t >= 80) return TempBand::Hot;
      return TempBand::Normal;
  }
  return b;
}

// Bits are combined with OR, so a name listed twice counts once and the order of names does not
// matter.
std::uint64_t throttle_bits(const std::vector<std::string>& reasons) {
  std::uint64_t bits = 0;
  for (const auto& name : reasons)
    for (const auto& r : gpu::kThrottleReasonTable)
      if (r.name == name) bits |= r.bit;
  return bits;
}

json::Value to_json(const GpuTimelineSample& s) {
  json::Object o;
  o.emplace("ts", s.ts);
  o.emplace("gpuIndex", s.gpu_index);
  o.emplace("util", s.util);
  o.emplace("utilMem", s.util_mem);
  o.emplace("vramUsed", s.vram_used);
  o.emplace("ours", s.ours);
  o.emplace("temp", s.temp);
  o.emplace("power", s.power);
  o.emplace("powerLimit", s.power_limit);
  o.emplace("clockSm", json::or_null(s.clock_sm));
  o.emplace("throttleBits", s.throttle_bits);
  return o;
}

// The node, GPU index, kind and time are in every event; the index is null for events about the
// whole node. The other fields appear only when given, and an empty reason list counts as given:
// throttle_end carries "reasons": [].
void send_gpu_event(const link::CommandContext& ctx, std::optional<std::uint32_t> gpu_index,
                    std::string_view kind, std::optional<std::vector<std::string>> reasons,
                    std::optional<TempBand> band, std::optional<double> temp,
                    std::optional<std::string> error) {
  json::Object o;
  o.emplace("nodeId", ctx.worker_id);
  o.emplace("gpuIndex", json::or_null(gpu_index));
  o.emplace("kind", kind);
  if (reasons) {
    json::Array a;
    for (const auto& r : *reasons) a.emplace_back(r);
    o.emplace("reasons", std::move(a));
  }
  if (band) o.emplace("band", to_string(*band));
  if (temp) o.emplace("temp", *temp);
  if (error) o.emplace("error", *error);
  o.emplace("at", core::now_epoch_ms());
  ctx.events.offer_event(kGpuEventEvent, std::move(o));
}

// The state is changed without a lock, so ticks on one state must run one after another. Change
// events go out during the GPU phase, before the engine scrape is awaited, so a slow engine does
// not delay them. Samples only collect in the state until a flush tick takes them.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> timeline_tick(TimelineState& st, const link::CommandContext& ctx,
                                  const TimelineOptions& options) {
  ++st.tick;
  // Taken once, before any waiting, so all GPU samples of a tick share one timestamp and line up
  // with the engine scrape, which gets the same value.
  const std::uint64_t tick_ms = core::now_epoch_ms();

  // The closure holds its own share of the backend, which keeps it alive while the detached job
  // runs.
  auto read = [backend = ctx.gpu] { return read_gpus(backend); };
  auto reading = rt::spawn_blocking_detached(gpu::driver_lane(), std::move(read));
  GpuReading r = co_await std::move(reading);

  // Compares with the last tick, so a lasting error is reported once. A changed error text counts
  // as a new error, and a first tick without an error sends nothing because both sides are unset.
  if (r.device_error != st.last_device_error) {
    if (r.device_error) {
      send_gpu_event(ctx, std::nullopt, "gpu_error", {}, {}, {}, r.device_error);
    } else {
      send_gpu_event(ctx, std::nullopt, "gpu_error_cleared");
    }
    st.last_device_error = r.device_error;
  }

  if (!r.gpus.empty()) {
    const auto claimed = core::claimed_gpu_indices();
    std::map<std::uint32_t, gpu::GpuThrottleState> states;
    if (r.states)
      for (auto& s : *r.states) states[s.index] = std::move(s);
    for (const auto& d : r.gpus) {
      std::optional<gpu::GpuThrottleState> state;
      if (auto it = states.find(d.index); it != states.end()) {
        state = std::move(it->second);
        states.erase(it);
      }
      const std::vector<std::string> reasons = state ? state->reasons : std::vector<std::string>{};
      const bool has_reasons = !reasons.empty();
      auto seen = st.throttled.find(d.index);
      // An event needs a change between having reasons and having none. A GPU seen for the first
      // time counts as not throttled, so it sends throttle_start if it has reasons and nothing
      // otherwise. One reason replacing another sends no event; the sample's throttle bits still
      // show it.
      if ((seen != st.throttled.end() && seen->second != has_reasons) ||
          (seen == st.throttled.end() && has_reasons)) {
        send_gpu_event(ctx, d.index, has_reasons ? "throttle_start" : "throttle_end", reasons);
        st.throttled[d.index] = has_reasons;
      }
      // A reading that is not finite leaves the stored band alone, so a sensor dropout neither
      // sends an event nor resets the hysteresis.
      if (std::isfinite(d.temperature)) {
        auto it = st.bands.find(d.index);
        // A GPU without an entry starts as Normal, so one already at 85 on the first tick sends a
        // change to Hot.
        const TempBand b = it == st.bands.end() ? TempBand::Normal : it->second;
        const TempBand next = next_temp_band(b, d.temperature);
        if (next != b) {
          send_gpu_event(ctx, d.index, "temp_band", {}, next, d.temperature);
          st.bands[d.index] = next;
        }
      }
      GpuTimelineSample s;
      s.ts = tick_ms;
      s.gpu_index = d.index;
      s.util = d.utilization;
      s.util_mem = d.utilization_memory;
      s.vram_used = d.vram_used;
      s.ours = claimed.contains(d.index);
      s.temp = d.temperature;
      s.power = d.power_draw;
      s.power_limit = d.power_limit;
      // The clock from the throttle query is preferred, with the snapshot's clock as the fallback,
      // the same preference as in gpu_stats_devices.
      s.clock_sm = state && state->clock_sm_mhz ? state->clock_sm_mhz : d.clock_sm_mhz;
      s.throttle_bits = throttle_bits(reasons);
      st.samples.push_back(s);
    }
  }

  // Runs even when no GPU was read, so engine samples keep arriving while the driver is failing.
  auto scrape = health::run_engine_scrape_pass(tick_ms);
  auto engine = co_await std::move(scrape);
  for (auto& e : engine) st.engine_samples.push_back(std::move(e));

  // The tick was raised at the start, so the first flush is on tick 12, then 24: once a minute at
  // the default 5 s period. With both buffers empty nothing is sent, not even the memory figures.
  if (st.tick % kTimelineFlushTicks != 0 || (st.samples.empty() && st.engine_samples.empty()))
    co_return;
  // The buffers are emptied before the health query and the offer. The samples are not put back
  // afterwards, so none goes out twice and the buffers cannot grow while the queue takes nothing.
  auto samples = std::exchange(st.samples, {});
  auto engine_samples = std::exchange(st.engine_samples, {});
  const MemInfo mem = read_meminfo(options.meminfo);
  // The set reduces the buffered samples to distinct GPUs in ascending order: 12 ticks of two GPUs
  // make 24 samples but only the indices 0 and 1.
  std::set<std::uint32_t> index_set;
  for (const auto& s : samples) index_set.insert(s.gpu_index);
  const std::vector<std::uint32_t> indices(index_set.begin(), index_set.end());
  json::Array health;
  if (ctx.gpu && !indices.empty()) {
    std::shared_ptr<const gpu::GpuBackend> backend = ctx.gpu;
    auto query = [indices](const gpu::GpuBackend& g) { return g.health_samples(indices); };
    auto op = gpu::blocking(std::move(backend), std::move(query));
    auto h = co_await std::move(op);
    // A failed health query does not hold back the samples; the reply then simply has no health
    // key.
    if (h)
      for (const auto& x : *h) health.push_back(gpu::to_json(x));
  }
  json::Array sample_json, engine_json;
  for (const auto& s : samples) sample_json.push_back(to_json(s));
  for (const auto& e : engine_samples) engine_json.push_back(health::to_json(e));
  json::Object o;
  o.emplace("nodeId", ctx.worker_id);
  o.emplace("samples", std::move(sample_json));
  o.emplace("engineSamples", std::move(engine_json));
  if (!health.empty()) o.emplace("health", std::move(health));
  o.emplace("ramUsedGb", mem.used);
  o.emplace("ramFreeGb", mem.free);
  o.emplace("resourcesSampledAt", core::now_epoch_ms());
  ctx.events.offer_event(kGpuTimelineEvent, std::move(o));
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<void> run_gpu_timeline(std::shared_ptr<const link::CommandContext> ctx,
                                     TimelineOptions options) {
  rt::Interval interval(options.period);
  // The state belongs to this run of the task. A new run knows no earlier bands or errors, so
  // conditions that still hold are reported again on its first tick.
  TimelineState state;
  for (;;) {
    co_await interval.tick();
    auto tick = timeline_tick(state, *ctx, options);
    co_await std::move(tick);
  }
}

}  // namespace tarn::modules::monitor
