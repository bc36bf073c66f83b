/*
 * Assembles two JSON reports about suspect GPUs from the backend and the Xid journal. The crash
 * report starts from a snapshot, narrows it to the wanted indices, merges the throttle state into
 * it and maps the same cards to UUIDs for the journal extract. Only the snapshot is essential; the
 * other sources may fail and leave their part empty or absent. The journal is read under its lock,
 * and the extract holds copies.
 */
#include "health/crash_diagnostic.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/util.hpp"

namespace tarn::health {

namespace {

std::int64_t crash_now_ms() {
  return static_cast<std::int64_t>(core::now_epoch_ms());
}

json::Value to_json(const GpuXidReport& g) {
  json::Array events = xid_events_json(g.events);
  json::Array coverage = xid_coverage_json(g.coverage);
  json::Array losses = xid_losses_json(g.losses);
  json::Object o;
  o.emplace("uuid", g.uuid);
  o.emplace("live", g.live);
  o.emplace("events", std::move(events));
  o.emplace("coverage", std::move(coverage));
  o.emplace("losses", std::move(losses));
  return o;
}

XidReport report_from(const XidJournalState& s, const std::vector<std::string>& uuids,
                      std::int64_t since, std::int64_t now) {
  XidReport r;
  std::set<std::string> seen;
  for (const auto& uuid : uuids) {
    // The limit counts distinct UUIDs, so repeated ones do not use it up; those past the 64th are
    // dropped.
    if (seen.size() >= kMaxXidReportGpus) break;
    // MIG instances of one card share their parent's UUID, so repeats are normal; the first one
    // sets the position.
    if (!seen.insert(uuid).second) continue;
    GpuXidReport g;
    g.uuid = uuid;
    g.live = s.live.contains(uuid);
    if (auto it = s.gpus.find(uuid); it != s.gpus.end()) {
      // An event exactly at since is kept. Coverage and losses below are copied whole, whatever
      // their time.
      for (const auto& e : it->second.events)
        if (e.at >= since) g.events.push_back(e);
      g.coverage = it->second.coverage;
      g.losses = it->second.losses;
    }
    // A UUID the journal does not know still gets an entry, with empty lists.
    r.gpus.push_back(std::move(g));
  }
  r.boot_id = s.boot_id;
  r.sampled_at = now;
  r.events_since = since;
  return r;
}

}  // namespace

json::Value to_json(const XidReport& r) {
  json::Array gpus;
  for (const auto& g : r.gpus) gpus.push_back(to_json(g));
  json::Object o;
  o.emplace("bootId", json::or_null(r.boot_id));
  o.emplace("sampledAt", r.sampled_at);
  o.emplace("eventsSince", r.events_since);
  o.emplace("gpus", std::move(gpus));
  return o;
}

json::Value gpu_device_json(const gpu::GpuDevice& d) {
  auto v = gpu::to_json(d);
  auto& o = v.as_object();
  // The base record writes null for these three, so the keys are taken out again afterwards.
  if (!d.clock_sm_mhz) o.erase("clock_sm_mhz");
  if (!d.throttle_reasons) o.erase("throttle_reasons");
  if (!d.throttle_at) o.erase("throttle_at");
  return v;
}

XidReport build_xid_report(const std::vector<std::string>& uuids, std::int64_t since) {
  const auto now = crash_now_ms();
  auto g = lock_xid_journal();
  if (g.poisoned()) {
    XidJournalState empty;
    // The poisoned state is not read at all; the boot id comes from a fresh read, and each
    // requested GPU is still listed.
    empty.boot_id = read_boot_id();
    return report_from(empty, uuids, since, now);
  }
  return report_from(*g, uuids, since, now);
}

std::vector<std::string> crash_report_gpu_uuids(const std::vector<gpu::GpuInventoryEntry>& entries,
                                                const std::vector<std::uint32_t>& indices) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (std::find(indices.begin(), indices.end(), e.index) == indices.end()) continue;
    // A MIG entry without a parent UUID does not fall back to its own.
    const auto& uuid = e.gpu_uuid_kind == "mig" ? e.parent_gpu_uuid : e.gpu_uuid;
    if (uuid) out.push_back(*uuid);
  }
  return out;
}

std::expected<json::Value, std::string> build_crash_report(
    const std::vector<std::uint32_t>& indices, const gpu::GpuBackend& gpu) {
  auto snap = gpu.snapshot();
  if (!snap) return std::unexpected(snap.error());
  std::vector<gpu::GpuDevice> kept;
  for (auto& d : *snap) {
    if (indices.empty() || std::find(indices.begin(), indices.end(), d.index) != indices.end())
      kept.push_back(std::move(d));
  }
  std::vector<std::uint32_t> kept_indices;
  // The later queries use the indices found in the snapshot, so a requested index without a card
  // is dropped here.
  for (const auto& d : kept) kept_indices.push_back(d.index);

  if (auto states = gpu.throttle_state(kept_indices)) {
    std::map<std::uint32_t, gpu::GpuThrottleState> by_index;
    for (auto& s : *states) by_index[s.index] = std::move(s);
    for (auto& d : kept) {
      auto it = by_index.find(d.index);
      if (it == by_index.end()) continue;
      d.throttle_reasons = it->second.reasons;
      // Without a clock in the throttle state, the one from the snapshot stays.
      if (it->second.clock_sm_mhz) d.clock_sm_mhz = it->second.clock_sm_mhz;
      d.throttle_at = it->second.at;
    }
  }
  auto inventory = gpu.inventory();
  const auto uuids = crash_report_gpu_uuids(
      inventory ? *inventory : std::vector<gpu::GpuInventoryEntry>{}, kept_indices);
  const auto now = crash_now_ms();
  json::Array health;
  if (auto samples = gpu.health_samples(kept_indices))
    for (const auto& s : *samples) health.push_back(gpu::to_json(s));
  // With now at 1,000,000 the extract starts at 700,000. The extract takes its own clock reading,
  // so its sampledAt can differ from the one of the report.
  auto xid = build_xid_report(uuids, now - kCrashJournalWindowMs);
  auto driver = gpu.driver_version();
  auto boot = read_boot_id();

  json::Array gpus;
  for (const auto& d : kept) gpus.push_back(gpu_device_json(d));
  json::Object o;
  o.emplace("sampledAt", now);
  o.emplace("gpus", std::move(gpus));
  o.emplace("health", std::move(health));
  o.emplace("xidJournal", to_json(xid));
  if (driver) o.emplace("driverVersion", *driver);
  // An unreadable boot id leaves this key out, whereas the journal part writes it as null.
  if (boot) o.emplace("bootId", *boot);
  return json::Value(std::move(o));
}

}  // namespace tarn::health
