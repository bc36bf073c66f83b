#include "modules/gpu_reintegration/burn_in.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.hpp"

namespace tarn::modules::gpu_reintegration {

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kLogTarget = "modules::gpu_reintegration";

bool burn_in_contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Clears the burn-in's hold of its GPU when an open ends without a session, by an error or
// by an exception; a session that opened keeps it until the burn-in closes.
class HoldWhileOpening {
 public:
  explicit HoldWhileOpening(std::atomic<bool>& holds) : holds_(holds) {}
  HoldWhileOpening(const HoldWhileOpening&) = delete;
  HoldWhileOpening& operator=(const HoldWhileOpening&) = delete;
  ~HoldWhileOpening() {
    if (!opened_) holds_.store(false);
  }
  void opened() { opened_ = true; }

 private:
  std::atomic<bool>& holds_;
  bool opened_ = false;
};

class BurnIn {
 public:
  BurnIn(ReintegrationHost& host, const std::string& uuid, const std::string& run_id,
         const std::atomic<bool>& stop, std::atomic<bool>& holds_gpu, TortureGpus& torture_gpus)
      : host_(host),
        uuid_(uuid),
        run_id_(run_id),
        stop_(stop),
        holds_gpu_(holds_gpu),
        torture_gpus_(torture_gpus) {}

  ~BurnIn() { close(); }

  void run() {
    self_ = host_.process_id();
    while (!stop_.load()) turn();
    close();
  }

 private:
  nanoseconds now() { return host_.monotonic_now().to_chrono(); }
  void sleep(nanoseconds d) { host_.sleep_for(HostDuration::from_chrono(d)); }

  bool torture_wants_gpu() {
    auto g = torture_gpus_.lock();
    return g.poisoned() || g->contains(uuid_);
  }

  // Takes the GPU unless a torture run wants it. The flag is set under the torture set's lock:
  // a torture start puts its UUID in the set under that lock before it reads the flag, so
  // either this look sees the UUID or the start sees the flag and waits.
  bool hold_unless_torture_wants() {
    auto g = torture_gpus_.lock();
    if (g.poisoned() || g->contains(uuid_)) return false;
    holds_gpu_.store(true);
    return true;
  }

  void close() {
    if (session_) {
      session_.reset();
      host_.claim_gpu(uuid_, run_id_, false);
    }
    holds_gpu_.store(false);
  }

  void turn() {
    if (torture_wants_gpu() || host_.gpu_held_by_workload(uuid_)) {
      close();
      sleep(kBurnIdlePoll);
      return;
    }
    auto procs = host_.compute_processes(uuid_);
    if (!procs) {
      close();
      sleep(kBurnListRetry);
      return;
    }
    if (session_) {
      for (std::uint32_t pid : *procs) {
        if (pid != self_ && !burn_in_contains(baseline_, pid)) {
          close();
          return;
        }
      }
      burn();
      return;
    }
    for (std::uint32_t pid : *procs) {
      if (pid != self_) {
        sleep(kBurnIdlePoll);
        return;
      }
    }
    if (retry_at_ && now() < *retry_at_) {
      sleep(kBurnIdlePoll);
      return;
    }
    open(*procs);
  }

  void open(const std::vector<std::uint32_t>& before) {
    // The GPU is held from before the context is made, which takes a real driver a while: a
    // torture start that comes meanwhile waits for the burn-in instead of starting beside it.
    // A torture run that came since the turn's first look gets the GPU at the next turn.
    if (!hold_unless_torture_wants()) return;
    HoldWhileOpening hold(holds_gpu_);
    auto opened = host_.open_test_session(uuid_, true);
    if (!opened) {
      log::warn(kLogTarget, "burn-in could not open the GPU",
                {{"gpu", uuid_}, {"error", opened.error()}});
      retry_at_ = now() + kBurnHoldOff;
      return;
    }
    session_ = std::move(*opened);
    hold.opened();
    host_.claim_gpu(uuid_, run_id_, true);
    retry_at_.reset();
    // A torture start that came while the session opened is waiting for this burn-in: it gets
    // the GPU now, not after a slice.
    if (torture_wants_gpu()) {
      close();
      return;
    }
    // Processes that came up with our own context are ours, not someone else's.
    baseline_.clear();
    if (auto after = host_.compute_processes(uuid_)) {
      for (std::uint32_t pid : *after) {
        if (!burn_in_contains(before, pid) && !burn_in_contains(baseline_, pid))
          baseline_.push_back(pid);
      }
    }
    if (!burn_in_contains(baseline_, self_)) baseline_.push_back(self_);
    burn();
  }

  void burn() {
    const HostDuration slice = HostDuration::from_chrono(kBurnSlice);
    auto burned = session_->burn(slice.seconds, slice.nanoseconds);
    if (burned) return;
    log::warn(kLogTarget, "burn-in kernel failed", {{"gpu", uuid_}, {"error", burned.error()}});
    close();
    retry_at_ = now() + kBurnHoldOff;
  }

  ReintegrationHost& host_;
  const std::string& uuid_;
  const std::string& run_id_;
  const std::atomic<bool>& stop_;
  std::atomic<bool>& holds_gpu_;
  TortureGpus& torture_gpus_;
  std::unique_ptr<gpu::cuda::GpuTestSession> session_;
  std::vector<std::uint32_t> baseline_;
  std::optional<nanoseconds> retry_at_;
  std::uint32_t self_ = 0;
};

}  // namespace

void run_burn_in(std::shared_ptr<ReintegrationHost> host, std::string gpu_uuid, std::string run_id,
                 std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> holds_gpu, SharedTortureGpus torture_gpus) {
  BurnIn(*host, gpu_uuid, run_id, *stop, *holds_gpu, *torture_gpus).run();
}

}  // namespace tarn::modules::gpu_reintegration
