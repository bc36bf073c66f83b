/*
 * Runs one GPU stress test from start to verdict on the calling thread and turns its progress and
 * result into JSON. run_torture_test owns what a thread needs and calls torture_test, which builds
 * a TortureRun for a single use. The phases return no errors: they write what they see into one
 * shared TortureObservation, and torture_verdict reads it between work steps, to stop early, and
 * once more at the end. The first ECC reading must come before the GPU is loaded and the last one
 * after the session is closed, because the verdict compares the two.
 */
#include "modules/gpu_reintegration/torture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tarn::modules::gpu_reintegration {

namespace {

using std::chrono::nanoseconds;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

template <class T>
std::string join_ids(const std::vector<T>& ids) {
  return fmt::format("{}", fmt::join(ids, ", "));
}

bool torture_contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A NaN reading never replaces a number.
void raise_to(double& slot, double reading) {
  // The inner max lifts a negative reading to 0, so -5 leaves a slot of 0 as it is.
  if (!std::isnan(reading)) slot = std::max(slot, std::max(reading, 0.0));
}

// Holds references to the arguments of torture_test, so it must not outlive that call. run() may
// be called once: finish() moves the observation out.
class TortureRun {
 public:
  TortureRun(ReintegrationHost& host, const std::string& uuid, const std::string& run_id,
             std::uint64_t duration_sec, const std::atomic<bool>& cancel,
             const ProgressCallback& on_progress)
      : host_(host),
        uuid_(uuid),
        run_id_(run_id),
        duration_(std::chrono::seconds(duration_sec)),
        cancel_(cancel),
        on_progress_(on_progress) {}

  TortureResult run() {
    started_at_ = host_.now_epoch_ms();
    t0_ = host_.monotonic_now().to_chrono();
    obs_.ecc_before = host_.ecc_state(uuid_);
    self_ = host_.process_id();
    exercise_gpu();
    return finish();
  }

 private:
  // A difference below zero is clamped to 0, so callers can compare and divide without a sign
  // check.
  nanoseconds elapsed() const {
    const nanoseconds d = host_.monotonic_now().to_chrono() - t0_;
    return d.count() > 0 ? d : nanoseconds(0);
  }

  // Leaves early by plain return; the reason is already in obs_, where finish() picks it up for
  // the verdict.
  void exercise_gpu() {
    auto p0 = host_.compute_processes(uuid_);
    // A failed process query counts as an empty list, so the test goes on without knowing who was
    // there before.
    const std::vector<std::uint32_t> before = p0 ? *p0 : std::vector<std::uint32_t>{};
    for (std::uint32_t pid : before) {
      if (pid != self_) obs_.foreign_pids.push_back(pid);
    }
    // Someone else already computes here: no CUDA context, no claim.
    if (!obs_.foreign_pids.empty()) return;

    auto opened = host_.open_test_session(uuid_, false);
    if (!opened) {
      obs_.cuda_error = std::move(opened.error());
      return;
    }
    // Declared before the session so that the claim goes only after the session is dropped,
    // on every way out.
    struct ClaimRelease {
      TortureRun& run;
      ~ClaimRelease() { run.host_.claim_gpu(run.uuid_, run.run_id_, false); }
    };
    // Stays empty until the claim has been made, so a way out before that point releases nothing.
    std::optional<ClaimRelease> release;
    std::unique_ptr<gpu::cuda::GpuTestSession> session = std::move(*opened);
    host_.claim_gpu(uuid_, run_id_, true);
    release.emplace(*this);
    // Processes that appeared together with our own context are not foreign.
    if (auto now = host_.compute_processes(uuid_)) {
      for (std::uint32_t pid : *now) {
        if (!torture_contains(before, pid) && !torture_contains(obs_.baseline_pids, pid))
          obs_.baseline_pids.push_back(pid);
      }
    }
    // Our own PID is added even when the query failed or did not list it.
    if (!torture_contains(obs_.baseline_pids, self_)) obs_.baseline_pids.push_back(self_);
    obs_.tested_bytes = session->tested_bytes();

    run_phases(*session);
  }

  void run_phases(gpu::cuda::GpuTestSession& session) {
    // Two fifths of the duration: a 600 s run spends its first 240 s on memory and the rest on
    // compute. A pass is not interrupted at the boundary, so the memory phase can run over and
    // shorten the compute phase.
    const nanoseconds memory_phase = duration_ * 2 / 5;
    // Called before the first pass so that a cancel that is already set ends the run with no
    // memory pass done. It also takes the first sample and sends the first progress record, as
    // both timestamps are still empty.
    if (observe(kPhaseMemory)) return;
    while (elapsed() < memory_phase) {
      // The pass counter picks the row and wraps: pass 0 uses row 0, pass 5 row 5, pass 6 row 0
      // again.
      const MemoryPassRow row = kMemoryPasses[obs_.memory_passes % 6];
      auto mismatches = session.pattern_pass(row.mode, row.pattern);
      if (!mismatches) {
        obs_.cuda_error = std::move(mismatches.error());
        return;
      }
      // Mismatches do not return here; the observe() call below sees them through the verdict and
      // ends the run after this pass.
      obs_.pattern_errors += *mismatches;
      ++obs_.memory_passes;
      if (observe(kPhaseMemory)) return;
    }

    // Sent without regard to the progress interval, so the change of phase is reported at once.
    progress(kPhaseCompute);
    for (nanoseconds e = elapsed(); e < duration_; e = elapsed()) {
      // With 0.4 s left the slice is 0.4 s; with 30 s left it is kMaxBurnSlice. Short slices bound
      // the wait until cancel and telemetry are looked at again.
      const HostDuration slice =
          HostDuration::from_chrono(std::min<nanoseconds>(duration_ - e, kMaxBurnSlice));
      if (auto burned = session.burn(slice.seconds, slice.nanoseconds); !burned) {
        obs_.cuda_error = std::move(burned.error());
        return;
      }
      if (observe(kPhaseCompute)) return;
    }
  }

  // Returns true when the run must stop. A cancel is checked first and skips sampling, so it takes
  // effect without further queries to the host.
  bool observe(std::string_view phase) {
    if (cancel_.load()) {
      obs_.cancelled = true;
      return true;
    }
    const nanoseconds now = elapsed();
    if (!obs_.last_sample || now - *obs_.last_sample >= kSampleEvery) {
      obs_.last_sample = now;
      sample();
    }
    if (!obs_.last_progress || elapsed() - *obs_.last_progress >= kProgressEvery) progress(phase);
    // ecc_after is read from the host only in finish(), so the final verdict can still fail a run
    // that passed each check here.
    return torture_verdict(obs_).failure.has_value();
  }

  void sample() {
    if (auto t = host_.live_telemetry(uuid_)) {
      raise_to(obs_.max_core_c, t->temperature);
      raise_to(obs_.max_power_w, t->power_draw);
      // The memory maximum stays absent until a real number arrives, which keeps "no sensor
      // reading" apart from 0 degrees in the result.
      if (t->memory_temperature && !std::isnan(*t->memory_temperature)) {
        double m = obs_.max_memory_c.value_or(0);
        raise_to(m, *t->memory_temperature);
        obs_.max_memory_c = m;
      }
      // Only the first sighting is recorded, so slowdown_core_c keeps the temperature at which the
      // slowdown was first seen; a NaN at that moment leaves it empty for good.
      if ((t->throttle_bits & kHwThermalSlowdownBit) && !obs_.hw_thermal_slowdown) {
        obs_.hw_thermal_slowdown = true;
        if (!std::isnan(t->temperature)) obs_.slowdown_core_c = t->temperature;
      }
    }
    if (auto procs = host_.compute_processes(uuid_)) {
      std::vector<std::uint32_t> foreign;
      for (std::uint32_t pid : *procs) {
        if (pid != self_ && !torture_contains(obs_.baseline_pids, pid)) foreign.push_back(pid);
      }
      // An empty list does not overwrite an earlier finding, so a foreign process that has since
      // gone still counts.
      if (!foreign.empty()) obs_.foreign_pids = std::move(foreign);
    }
    // The window starts at the beginning of the run each time, so the same codes come back with
    // later samples; add_xid_codes drops the repeats.
    obs_.add_xid_codes(host_.xid_codes(uuid_, static_cast<std::int64_t>(started_at_),
                                       static_cast<std::int64_t>(host_.now_epoch_ms())));
  }

  void progress(std::string_view phase) {
    const nanoseconds e = elapsed();
    TortureProgress p;
    p.gpu_uuid = uuid_;
    p.phase = phase;
    // The order of the arguments matters for a duration of 0: 0/0 is NaN, the comparison inside
    // std::min is then false, and the first argument, 1.0, is returned.
    p.progress = std::min(1.0, std::chrono::duration<double>(e).count() /
                                   std::chrono::duration<double>(duration_).count());
    p.elapsed_sec =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(e).count());
    p.at = host_.now_epoch_ms();
    // Set from the time read at the top, before the callback runs, so a slow callback does not
    // push back the next record.
    obs_.last_progress = e;
    if (on_progress_) on_progress_(p);
  }

  TortureResult finish() {
    TortureResult r;
    r.gpu_uuid = uuid_;
    r.started_at = started_at_;
    // The wall clock may be set back during the run; the end is never reported before the start.
    r.ended_at = std::max(started_at_, host_.now_epoch_ms());
    obs_.ecc_after = host_.ecc_state(uuid_);
    // Catches codes that arrived after the last sample, and must run before the verdict below.
    obs_.add_xid_codes(host_.xid_codes(uuid_, static_cast<std::int64_t>(r.started_at),
                                       static_cast<std::int64_t>(r.ended_at)));
    r.verdict = torture_verdict(obs_);
    r.boot_id = host_.boot_id();
    r.driver_version = host_.driver_version();
    // Must follow torture_verdict(obs_), since the observation is empty or unspecified after the
    // move.
    r.observation = std::move(obs_);
    return r;
  }

  ReintegrationHost& host_;
  const std::string& uuid_;
  const std::string& run_id_;
  const nanoseconds duration_;
  const std::atomic<bool>& cancel_;
  const ProgressCallback& on_progress_;
  TortureObservation obs_;
  std::uint64_t started_at_ = 0;
  // Start on the monotonic clock, used for elapsed time; started_at_ is the wall clock time for
  // reports and Xid queries.
  nanoseconds t0_{0};
  std::uint32_t self_ = 0;
};

}  // namespace

TortureGpuEntry::~TortureGpuEntry() {
  // An entry that was moved from has a null set_, so the UUID is erased once, by the last holder.
  if (!set_) return;
  auto g = set_->lock();
  g->erase(uuid_);
}

void TortureObservation::add_xid_codes(const std::vector<std::uint64_t>& codes) {
  for (std::uint64_t c : codes) {
    if (std::find(xid_codes.begin(), xid_codes.end(), c) == xid_codes.end()) xid_codes.push_back(c);
  }
}

std::string clip_detail(std::string text) {
  // Counted in characters (code points), cut on a character boundary.
  std::size_t chars = 0;
  // Byte offset at which the 500th character begins. It is set for a text of exactly 500
  // characters too, but used only for longer ones.
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxDetailChars - 1) cut = i;
    ++chars;
  }
  if (chars <= kMaxDetailChars) return text;
  // A text of 501 characters keeps 499 and gains the ellipsis, which makes 500; one of 500 was
  // returned unchanged above.
  text.resize(cut);
  text += "\u2026";
  return text;
}

// The order of the rules decides which reason is reported when several apply: a run with a foreign
// process and a CUDA error is reported as gpu_busy.
TortureVerdict torture_verdict(const TortureObservation& o) {
  auto fail = [](std::string_view kind, std::string detail) {
    return TortureVerdict{std::string(kind), clip_detail(std::move(detail))};
  };
  if (o.cancelled) return fail("cancelled", "cancelled");
  if (!o.foreign_pids.empty()) {
    return fail("gpu_busy", fmt::format("another process started computing on the GPU (PID {})",
                                        join_ids(o.foreign_pids)));
  }
  if (o.cuda_error) return fail("cuda_error", *o.cuda_error);
  if (!o.xid_codes.empty())
    return fail("xid", fmt::format("Xid {} reported during the test", join_ids(o.xid_codes)));
  const double gib = static_cast<double>(o.tested_bytes) / kGiB;
  if (o.pattern_errors > 0) {
    return fail("pattern_mismatch", fmt::format("{} memory word(s) read back wrong over {:.1f} GiB",
                                                o.pattern_errors, gib));
  }
  // Needs both readings; if either is missing the rule is skipped. Only growth fails: 3 before and
  // 3 after passes, 3 and 4 does not.
  if (o.ecc_before.uncorrected && o.ecc_after.uncorrected &&
      *o.ecc_after.uncorrected > *o.ecc_before.uncorrected) {
    return fail("ecc_uncorrected",
                fmt::format("uncorrectable ECC errors rose from {} to {}",
                            *o.ecc_before.uncorrected, *o.ecc_after.uncorrected));
  }
  // Looks at the end state alone, so a retirement that was pending before the test fails it as
  // well.
  if (o.ecc_after.retired_pending == true) {
    return fail("retirement_pending",
                "memory pages are pending retirement: reboot the node before retrying");
  }
  if (o.hw_thermal_slowdown) {
    // fmt's shortest form writes 91.0 as "91".
    std::string at = o.slowdown_core_c ? fmt::format(" at {} °C", *o.slowdown_core_c) : "";
    return fail("thermal_slowdown", fmt::format("HW thermal slowdown asserted{}", at));
  }
  return {std::nullopt, clip_detail(fmt::format(
                            "{:.1f} GiB tested over {} memory pass(es), then sustained compute",
                            gib, o.memory_passes))};
}

json::Value to_json(const TortureProgress& p) {
  json::Object o;
  o["gpuUuid"] = p.gpu_uuid;
  o["phase"] = p.phase;
  o["progress"] = p.progress;
  o["elapsedSec"] = p.elapsed_sec;
  o["at"] = p.at;
  return o;
}

json::Value to_json(const TortureResult& r) {
  const TortureObservation& o = r.observation;
  json::Object thermal;
  thermal["maxCoreC"] = o.max_core_c;
  thermal["maxMemoryC"] = json::or_null(o.max_memory_c);
  thermal["maxPowerW"] = o.max_power_w;
  thermal["hwThermalSlowdown"] = o.hw_thermal_slowdown;
  json::Array xids;
  for (std::uint64_t c : o.xid_codes) xids.emplace_back(c);

  json::Object out;
  out["gpuUuid"] = r.gpu_uuid;
  out["passed"] = r.passed();
  out["failure"] = json::or_null(r.verdict.failure);
  out["detail"] = r.verdict.detail;
  out["startedAt"] = r.started_at;
  out["endedAt"] = r.ended_at;
  out["bootId"] = json::or_null(r.boot_id);
  out["driverVersion"] = json::or_null(r.driver_version);
  out["eccBefore"] = to_json(o.ecc_before);
  out["eccAfter"] = to_json(o.ecc_after);
  out["thermal"] = std::move(thermal);
  out["xidCodes"] = std::move(xids);
  out["patternErrors"] = o.pattern_errors;
  return out;
}

TortureResult torture_test(ReintegrationHost& host, const std::string& gpu_uuid,
                           const std::string& run_id, std::uint64_t duration_sec,
                           const std::atomic<bool>& cancel, const ProgressCallback& on_progress) {
  return TortureRun(host, gpu_uuid, run_id, duration_sec, cancel, on_progress).run();
}

// Takes its arguments by value, so the host and the cancel flag stay alive as long as the thread
// body runs, whatever the starter does with its own copies.
void run_torture_test(std::shared_ptr<ReintegrationHost> host, std::string gpu_uuid,
                      std::string run_id, std::uint64_t duration_sec,
                      std::shared_ptr<std::atomic<bool>> cancel, link::EventSender events,
                      TortureGpuEntry entry, ProgressCallback on_progress) {
  // Declared first so that it is released last, after the result went out.
  TortureGpuEntry held = std::move(entry);
  TortureResult result = torture_test(*host, gpu_uuid, run_id, duration_sec, *cancel, on_progress);
  events.offer_event(kResultEvent, to_json(result));
}

}  // namespace tarn::modules::gpu_reintegration
