/*
 * Reads load figures from the metrics text of running engines and keeps the latest set in a
 * process-wide table. A pass copies the registered targets, scrapes each in its own task, and
 * replaces the table once all tasks have been joined. Each target carries an index into the
 * profile table, which names the metrics to look up in its body. Lines or values that cannot be
 * used are skipped, so a sample may hold only some of the figures. The target and sample
 * registries have separate locks.
 */
#include "health/engine_metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::health {

namespace {

constexpr std::string_view kEngineMetricsLog = "engine_metrics";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::optional<double> parse_double(std::string_view token) {
  if (token.empty()) return std::nullopt;
  // strtod takes the Prometheus spellings (NaN, +Inf) too; non-finite values are refused below.
  std::string text(token);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole token must be a number: 12abc is refused rather than read as 12.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // A NaN let through as the first value would stick as the maximum in lookup_engine_metric, since
  // no comparison with it is true.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The (name, value) of one sample line; nothing for comments, blanks and malformed lines.
std::optional<std::pair<std::string_view, double>> sample_line(std::string_view line) {
  line = core::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t i = 0;
  while (i < line.size() && is_name_char(line[i])) ++i;
  const auto name = line.substr(0, i);
  if (i < line.size() && line[i] == '{') {
    // A brace inside a quoted label value does not end the block: m{path="a}b"} 3 yields m and 3.
    bool quoted = false;
    std::size_t j = i + 1;
    for (; j < line.size(); ++j) {
      const char c = line[j];
      if (quoted) {
        if (c == '\\') {
          // Skips the escaped character, so an escaped quote does not close the value.
          ++j;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '}') {
        break;
      }
    }
    // The block never closed. A trailing backslash can push j beyond the size, hence >= and not
    // ==.
    if (j >= line.size()) return std::nullopt;
    i = j + 1;
  }
  while (i < line.size() && is_space(line[i])) ++i;
  // The value ends at the next space, so a timestamp after it is ignored: m 3 1700 gives 3.
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  auto value = parse_double(line.substr(i, end - i));
  if (!value) return std::nullopt;
  return std::pair{name, *value};
}

}  // namespace

json::Value to_json(const EngineSample& s) {
  json::Array gpus;
  for (auto g : s.gpu_ids) gpus.push_back(g);
  json::Object o;
  o.emplace("ts", s.ts);
  o.emplace("workloadId", s.workload_id);
  o.emplace("gpuIds", std::move(gpus));
  // Figures without a value are left out, which keeps them apart from a measured 0.
  if (s.kv_cache_pct) o.emplace("kvCachePct", *s.kv_cache_pct);
  if (s.num_running) o.emplace("numRunning", *s.num_running);
  if (s.num_waiting) o.emplace("numWaiting", *s.num_waiting);
  return o;
}

core::Guarded<EngineMetricsTargets>& engine_metrics_targets() {
  static core::Guarded<EngineMetricsTargets> targets;
  return targets;
}

void forget_engine_metrics_target(std::string_view workload_id) {
  auto targets = engine_metrics_targets().lock();
  if (targets.poisoned()) return;
  // The map looks up by std::string, so the view is copied into a temporary key.
  if (auto it = targets->find(std::string(workload_id)); it != targets->end()) targets->erase(it);
}

core::Guarded<EngineSampleTable>& engine_sample_table() {
  static core::Guarded<EngineSampleTable> table;
  return table;
}

std::vector<EngineSample> copy_engine_samples() {
  auto g = engine_sample_table().lock();
  std::vector<EngineSample> out;
  if (g.poisoned()) return out;
  for (const auto& [id, s] : *g) out.push_back(s);
  return out;
}

std::optional<std::uint8_t> match_engine_metrics_profile(std::string_view engine,
                                                         std::string_view image) {
  // The digest is cut first because it has a colon of its own, which would otherwise be taken for
  // the start of the tag.
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A last colon before the last slash belongs to a registry port: host:5000/vllm has no tag and
  // matches nothing.
  if (slash != std::string_view::npos && colon < slash) return std::nullopt;
  const auto tag = image.substr(colon + 1);
  std::string lower(engine);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < std::size(kEngineMetricsProfiles); ++i) {
    const auto& p = kEngineMetricsProfiles[i];
    // The engine name matches in either case, the tag only exactly. The result is a position in
    // the table, so the table must stay small enough for eight bits.
    if (p.engine == lower && p.image_tag == tag) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

std::optional<double> lookup_engine_metric(std::string_view body, std::string_view metric) {
  std::optional<double> best;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    auto line = body.substr(0, nl);
    // A last line without a newline was taken whole above; the empty view then ends the loop.
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto s = sample_line(line);
    if (!s || s->first != metric) continue;
    // Series that differ only in labels collapse to their maximum, not their sum: 0.2 and 0.7 give
    // 0.7.
    if (!best || s->second > *best) best = s->second;
  }
  return best;
}

std::optional<std::uint64_t> to_count(std::optional<double> value) {
  // The negated comparison also refuses NaN. Fractions such as 2.5 are refused, not rounded, and
  // the upper bound is checked before the cast because converting an out-of-range double is
  // undefined.
  if (!value || !(*value >= 0) || std::floor(*value) != *value ||
      *value > static_cast<double>(json::kMaxSafeInteger))
    return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

rt::Awaitable<std::expected<std::optional<EngineSample>, std::string>> scrape_engine_metrics(
    EngineMetricsTarget target, std::uint64_t tick_ms) {
  auto body = co_await fetch_metrics_body(target.host, target.port);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (target.profile >= std::size(kEngineMetricsProfiles)) co_return std::nullopt;
  const auto& p = kEngineMetricsProfiles[target.profile];
  std::optional<double> kv;
  // The engines report a fraction: 0.25 becomes 25. A value outside 0 to 1 is dropped, not
  // clamped.
  if (auto v = lookup_engine_metric(*body, p.kv_cache_metric); v && *v >= 0 && *v <= 1)
    kv = *v * 100;
  const auto running = to_count(lookup_engine_metric(*body, p.running_metric));
  const auto waiting = to_count(lookup_engine_metric(*body, p.waiting_metric));
  if (!kv && !running && !waiting) co_return std::nullopt;
  EngineSample s;
  s.ts = tick_ms;
  s.workload_id = target.workload_id;
  s.gpu_ids = target.gpu_ids;
  s.kv_cache_pct = kv;
  s.num_running = running;
  s.num_waiting = waiting;
  co_return std::optional<EngineSample>(std::move(s));
}

rt::Awaitable<std::vector<EngineSample>> run_engine_scrape_pass(std::uint64_t tick_ms) {
  // Never destroyed: a pass parked on it at exit holds runtime objects that are gone by the
  // time static destructors run.
  static auto* scrape_lock = new rt::AsyncMutex;
  // Held until the pass returns, so a slower, older pass cannot overwrite the table of a newer
  // one.
  auto held = co_await scrape_lock->lock();

  std::vector<EngineMetricsTarget> targets;
  {
    auto g = engine_metrics_targets().lock();
    // Copied so that the registry lock is released before the first scrape is awaited.
    for (const auto& [id, t] : *g) targets.push_back(t);
  }

  struct Shared {
    rt::Semaphore slots{kMaxConcurrentScrapes};
    std::mutex m;
    std::vector<EngineSample> done;
  };
  // Each scrape holds its own share, so this state stays valid even if the frame of the pass goes
  // first.
  auto shared = std::make_shared<Shared>();
  auto scrape_one = [](std::shared_ptr<Shared> sh, EngineMetricsTarget t,
                       std::uint64_t tick) -> rt::Awaitable<void> {
    // The permit lives until the scrape ends; with nine targets the ninth waits here for a free
    // slot.
    auto permit = co_await sh->slots.acquire();
    // Copied before the target is moved away, since the warning still needs it.
    auto id = t.workload_id;
    auto r = co_await scrape_engine_metrics(std::move(t), tick);
    if (!r) {
      log::warn(kEngineMetricsLog, "engine metrics probe omitted",
                {{"workload_id", id}, {"error", r.error()}});
    } else if (*r) {
      std::lock_guard l(sh->m);
      sh->done.push_back(std::move(**r));
    }
  };
  std::vector<rt::Task<void>> tasks;
  for (auto& t : targets) tasks.push_back(rt::spawn(scrape_one(shared, std::move(t), tick_ms)));
  try {
    for (auto& t : tasks) co_await t.join();
  } catch (...) {
    // The pass was aborted: its scrapes end with it.
    for (auto& t : tasks) t.abort();
    throw;
  }

  std::vector<EngineSample> samples;
  {
    std::lock_guard l(shared->m);
    samples = shared->done;
  }
  // Built aside and swapped in whole, so readers never see a half-filled table, and a target that
  // gave no sample loses its old entry.
  EngineSampleTable fresh;
  for (const auto& s : samples) fresh[s.workload_id] = s;
  {
    auto g = engine_sample_table().lock();
    *g = std::move(fresh);
  }
  co_return samples;
}

}  // namespace tarn::health
