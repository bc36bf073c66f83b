// A ReintegrationHost whose GPU, processes, telemetry, ECC counters, Xid journal and clocks
// are scripted by the test.
//
// In virtual time (the default) the clock moves only when a run sleeps, burns or makes a
// memory pass, and actions scheduled for a virtual instant run on the run's own thread as
// soon as the clock reaches it, so a run driven on the test thread is fully deterministic.
// In scaled time (`scale` > 0) the clock is the real steady clock times `scale` and sleeps
// really wait, for runs on threads of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/gpu_reintegration/host.hpp"

namespace tarn::test {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace reint = modules::gpu_reintegration;

inline constexpr std::uint32_t kSelfPid = 100;
inline constexpr std::uint64_t kEpochBaseMs = 1'700'000'000'000;

class ScriptedHost final : public reint::ReintegrationHost {
 public:
  struct Step {
    nanoseconds at;
    std::string what;
  };

  // Scripted behaviour; each function gets the current time of the host's clock.
  std::function<gpu::GpuResult<std::vector<std::uint32_t>>(nanoseconds)> processes =
      [](nanoseconds) { return std::vector<std::uint32_t>{}; };
  std::function<gpu::GpuResult<gpu::GpuLiveTelemetry>(nanoseconds)> telemetry = [](nanoseconds) {
    return gpu::GpuLiveTelemetry{60.0, std::nullopt, 250.0, 0};
  };
  std::function<bool(nanoseconds)> held_by_workload = [](nanoseconds) { return false; };
  reint::EccState ecc_before;
  reint::EccState ecc_after;
  std::map<nanoseconds, std::uint64_t> xids;  // by virtual time
  std::optional<std::string> open_error;
  std::uint64_t tested_bytes = 84'288'733'184;
  nanoseconds pass_time = 3s;
  // Mismatches of the pass with this number (0-based); the rest find none.
  std::map<std::uint64_t, std::uint64_t> pass_mismatches;
  std::optional<std::string> pass_error;  // every pass fails
  // Burn failures: the burn with this number (0-based, across sessions) fails.
  std::map<std::uint64_t, std::string> burn_errors;
  double scale = 0;  // 0: virtual time
  // Called at the start of every burn (scaled-time tests use it to hold a burn up).
  std::function<void()> on_burn;
  // Called at the start of every open, once it is logged, with the burn-in flag (tests use it
  // to hold an open up, to look at the run's state meanwhile, or to throw).
  std::function<void(bool burn_in)> on_open;

  // Runs `action` on the run's thread once the virtual clock reaches `at`.
  void at(nanoseconds when, std::function<void()> action) {
    std::lock_guard l(m_);
    actions_.emplace(when, std::move(action));
  }

  std::vector<Step> log() const {
    std::lock_guard l(m_);
    return log_;
  }
  std::vector<std::string> log_of(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& s : log()) {
      if (s.what.starts_with(prefix)) out.push_back(s.what);
    }
    return out;
  }
  // The time of the first entry that starts with the prefix at or after `from`.
  std::optional<nanoseconds> first(std::string_view prefix, nanoseconds from = 0ns) const {
    for (const auto& s : log()) {
      if (s.at >= from && s.what.starts_with(prefix)) return s.at;
    }
    return std::nullopt;
  }
  int open_sessions() const {
    std::lock_guard l(m_);
    return open_sessions_;
  }
  // The most sessions that were open at one time.
  int most_open_sessions() const {
    std::lock_guard l(m_);
    return most_open_sessions_;
  }
  nanoseconds now() const {
    if (scale > 0) {
      return std::chrono::duration_cast<nanoseconds>((std::chrono::steady_clock::now() - origin_) *
                                                     scale);
    }
    std::lock_guard l(m_);
    return now_;
  }

  // Moves the clock (virtual) or waits (scaled), then runs the actions that came due.
  void advance(nanoseconds d) {
    if (scale > 0) {
      std::this_thread::sleep_for(std::chrono::duration_cast<nanoseconds>(d / scale));
      return;
    }
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(m_);
      now_ += d;
      while (!actions_.empty() && actions_.begin()->first <= now_) {
        due.push_back(std::move(actions_.begin()->second));
        actions_.erase(actions_.begin());
      }
    }
    for (auto& a : due) a();
  }

  void record(std::string what) {
    const nanoseconds t = now();
    std::lock_guard l(m_);
    log_.push_back({t, std::move(what)});
  }

  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view) override {
    return processes(now());
  }
  gpu::GpuResult<gpu::GpuLiveTelemetry> live_telemetry(std::string_view) override {
    record("telemetry");
    return telemetry(now());
  }
  reint::EccState ecc_state(std::string_view) override {
    std::lock_guard l(m_);
    return ecc_calls_++ == 0 ? ecc_before : ecc_after;
  }
  std::optional<std::string> driver_version() override { return "550.54.15"; }
  std::optional<std::string> boot_id() override { return "boot-1"; }
  std::vector<std::uint64_t> xid_codes(std::string_view, std::int64_t since,
                                       std::int64_t until) override {
    std::vector<std::uint64_t> out;
    for (const auto& [t, code] : xids) {
      const auto at = static_cast<std::int64_t>(epoch_ms_at(t));
      if (at >= since && at <= until) out.push_back(code);
    }
    return out;
  }
  bool gpu_held_by_workload(std::string_view) override { return held_by_workload(now()); }
  void claim_gpu(std::string_view uuid, std::string_view run_id, bool hold) override {
    record(std::string(hold ? "claim " : "release ") + std::string(run_id) + " " +
           std::string(uuid));
  }
  reint::TestSessionResult open_test_session(std::string_view uuid, bool burn_in) override;
  std::uint32_t process_id() override { return kSelfPid; }
  std::uint64_t now_epoch_ms() override { return epoch_ms_at(now()); }
  reint::HostDuration monotonic_now() override { return reint::HostDuration::from_chrono(now()); }
  void sleep_for(reint::HostDuration d) override {
    record("sleep " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(d.to_chrono()).count()));
    advance(d.to_chrono());
  }

  static std::uint64_t epoch_ms_at(nanoseconds t) {
    return kEpochBaseMs + static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
  }

 private:
  class Session;
  friend class Session;

  mutable std::mutex m_;
  nanoseconds now_{0};
  std::multimap<nanoseconds, std::function<void()>> actions_;
  std::vector<Step> log_;
  int open_sessions_ = 0;
  int most_open_sessions_ = 0;
  int ecc_calls_ = 0;
  std::uint64_t passes_ = 0;
  std::uint64_t burns_ = 0;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

class ScriptedHost::Session final : public gpu::cuda::GpuTestSession {
 public:
  explicit Session(ScriptedHost& host) : host_(host) {}
  ~Session() override {
    host_.record("close");
    std::lock_guard l(host_.m_);
    --host_.open_sessions_;
  }
  std::uint64_t tested_bytes() const override { return host_.tested_bytes; }
  std::expected<std::uint64_t, std::string> pattern_pass(std::uint32_t mode,
                                                         std::uint32_t pattern) override {
    std::uint64_t n = 0;
    {
      std::lock_guard l(host_.m_);
      n = host_.passes_++;
    }
    host_.record(fmt_pass(mode, pattern));
    if (host_.pass_error) return std::unexpected(*host_.pass_error);
    host_.advance(host_.pass_time);
    auto it = host_.pass_mismatches.find(n);
    return it == host_.pass_mismatches.end() ? 0 : it->second;
  }
  std::expected<void, std::string> burn(std::uint64_t seconds, std::uint32_t nanos) override {
    std::uint64_t n = 0;
    {
      std::lock_guard l(host_.m_);
      n = host_.burns_++;
    }
    const nanoseconds d = std::chrono::seconds(seconds) + nanoseconds(nanos);
    host_.record("burn " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    if (host_.on_burn) host_.on_burn();
    if (auto it = host_.burn_errors.find(n); it != host_.burn_errors.end())
      return std::unexpected(it->second);
    host_.advance(d);
    return {};
  }

 private:
  static std::string fmt_pass(std::uint32_t mode, std::uint32_t pattern) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "pass %u 0x%08X", mode, pattern);
    return buf;
  }
  ScriptedHost& host_;
};

inline reint::TestSessionResult ScriptedHost::open_test_session(std::string_view, bool burn_in) {
  record(burn_in ? "open burn-in" : "open torture");
  if (on_open) on_open(burn_in);
  if (open_error) return std::unexpected(*open_error);
  {
    std::lock_guard l(m_);
    most_open_sessions_ = std::max(most_open_sessions_, ++open_sessions_);
  }
  return std::unique_ptr<gpu::cuda::GpuTestSession>(std::make_unique<Session>(*this));
}

}  // namespace tarn::test
