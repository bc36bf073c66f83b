// The "xid-journal" thread: its own NVML handle and event set, registered for Xid critical
// errors on every GPU that supports them, waiting at most 1 s at a time so that coverage
// follows the clock while nothing happens.
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/util.hpp"
#include "gpu/nvml_api.hpp"
#include "health/xid_journal.hpp"

namespace tarn::health {

namespace {

namespace nvml = gpu::nvml;

constexpr std::string_view kXidLog = "xid_journal";
// The wait's return code for an interval in which no event arrived. listen counts it as proof of
// working coverage, not as a failure.
constexpr nvml::Return kTimeout = 10;

std::int64_t xid_now_ms() {
  return static_cast<std::int64_t>(core::now_epoch_ms());
}

// Serialises under the held lock, releases it, and writes outside it.
void persist(core::Guarded<XidJournalState>::Guard guard, const std::filesystem::path& path) {
  // The guard comes in by value, so a caller gives up its lock by moving it in and must not touch
  // the journal state afterwards. The bytes are taken while the lock is held and so form one
  // consistent snapshot; the scoped move below then ends the lock, and slow disk work does not
  // hold up other users of the journal.
  auto bytes = serialize_xid_journal(*guard);
  { auto released = std::move(guard); }
  if (!bytes) return;
  // A failed write costs only a warning: the state stays in memory, and the next call serialises
  // it again.
  if (auto w = write_journal_file(path, *bytes); !w)
    log::warn(kXidLog, "could not persist the Xid journal",
              {{"error", w.error().to_string()}, {"path", path.string()}});
}

// False when the stop token ended the sleep.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  // Nothing notifies this local condition variable and the predicate is always false, so the wait
  // ends only by timeout or stop request. The result is false either way, which is why the token
  // is asked afterwards.
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::optional<std::string> device_uuid(const nvml::Library& lib, nvml::Device d) {
  if (!lib.nvmlDeviceGetUUID) return std::nullopt;
  char buf[96] = {};
  if (lib.nvmlDeviceGetUUID.fn(d, buf, sizeof buf) != nvml::kSuccess) return std::nullopt;
  return std::string(buf, strnlen(buf, sizeof buf));
}

// Registers every GPU with Xid support; nothing when a registration fails or none remains.
std::optional<std::vector<std::string>> register_gpus(const nvml::Library& lib,
                                                      nvml::EventSet set) {
  if (!lib.nvmlDeviceGetCount_v2 || !lib.nvmlDeviceGetHandleByIndex_v2 ||
      !lib.nvmlDeviceGetSupportedEventTypes || !lib.nvmlDeviceRegisterEvents)
    return std::nullopt;
  unsigned count = 0;
  if (lib.nvmlDeviceGetCount_v2.fn(&count) != nvml::kSuccess) return std::nullopt;
  std::vector<std::string> kept;
  // A GPU whose handle, UUID or event mask cannot be read is passed over and never becomes live. A
  // failed registration gives up the whole set instead, and run_xid_listener starts again with a
  // new one after its delay.
  for (unsigned i = 0; i < count; ++i) {
    nvml::Device d = nullptr;
    if (lib.nvmlDeviceGetHandleByIndex_v2.fn(i, &d) != nvml::kSuccess) continue;
    auto uuid = device_uuid(lib, d);
    if (!uuid) continue;
    unsigned long long supported = 0;
    if (lib.nvmlDeviceGetSupportedEventTypes.fn(d, &supported) != nvml::kSuccess) continue;
    if ((supported & kXidCriticalErrorEvent) == 0) continue;
    if (lib.nvmlDeviceRegisterEvents.fn(d, kXidCriticalErrorEvent, set) != nvml::kSuccess)
      return std::nullopt;
    kept.push_back(std::move(*uuid));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The caller holds the journal lock. An event of another type only proves that listening works; an
// Xid without a UUID could belong to any live GPU, so each of them gets a loss mark. At now = 5000
// that mark runs from 5000 to 5000.
void record_event(XidJournalState& s, std::uint64_t type, std::uint64_t code,
                  const std::optional<std::string>& uuid, std::int64_t now) {
  if (type != kXidCriticalErrorEvent) {
    extend_live_coverage(s, now);
  } else if (!uuid) {
    for (const auto& live : s.live) {
      if (auto it = s.gpus.find(live); it != s.gpus.end()) {
        it->second.record_loss(now, now, XidLossReason::Unattributed);
        it->second.extend_coverage(now);
      }
    }
  } else if (auto* j = journal_for_gpu(s, *uuid)) {
    j->push_event(code, now);
    // The event is kept even for a GPU that is not live, but coverage grows only for live ones,
    // because it states that this session was listening to that GPU.
    if (s.live.contains(*uuid)) j->extend_coverage(now);
  }
}

void listen(const nvml::Library& lib, nvml::EventSet set, const std::filesystem::path& path,
            std::stop_token stop, const XidListenerOptions& opt) {
  auto uuids = register_gpus(lib, set);
  if (!uuids || !lib.nvmlEventSetWait_v2) return;
  std::int64_t last_persist = xid_now_ms();
  {
    auto g = lock_xid_journal();
    if (!g.poisoned()) {
      const auto now = xid_now_ms();
      for (const auto& uuid : *uuids) {
        if (auto* j = journal_for_gpu(*g, uuid)) {
          // Each session opens a new interval of zero length, so the time between sessions stays
          // uncovered. If the last one ended at 10000 and this one starts at 15000, the five
          // seconds between them remain a visible gap.
          j->coverage.push_back({now, now});
          j->trim_coverage();
          g->live.insert(uuid);
        }
      }
      persist(std::move(g), path);
      last_persist = now;
    }
  }
  // The NVML wait does not know the stop token, so a stop request is noticed only once the wait
  // returns, up to opt.wait_ms later.
  while (!stop.stop_requested()) {
    nvml::EventData data{};
    const auto rc = lib.nvmlEventSetWait_v2.fn(set, &data, opt.wait_ms);
    if (rc == kTimeout) {
      auto g = lock_xid_journal();
      if (g.poisoned()) continue;
      const auto now = xid_now_ms();
      extend_live_coverage(*g, now);
      // Quiet ticks update memory each time but reach the disk only at this interval. With
      // persist_every at 60000 and the last write at 100000, the tick at 160000 writes.
      if (now - last_persist >= opt.persist_every.count()) {
        persist(std::move(g), path);
        last_persist = now;
      }
    } else if (rc == nvml::kSuccess) {
      // The time is taken before the UUID lookup and the lock, so waiting for either does not
      // shift the event's timestamp.
      const auto now = xid_now_ms();
      // 999 is NVML's own code for an Xid it cannot name: kept like any other.
      const auto uuid = device_uuid(lib, data.device);
      auto g = lock_xid_journal();
      if (!g.poisoned()) {
        record_event(*g, data.event_type, data.event_data, uuid, now);
        persist(std::move(g), path);
      }
      last_persist = now;
    } else {
      // Any other code ends the session; attempt tears everything down and the outer loop builds a
      // fresh library handle and event set.
      return;
    }
  }
}

void attempt(const std::filesystem::path& path, std::stop_token stop,
             const XidListenerOptions& opt) {
  std::string error;
  auto lib = nvml::Library::open(opt.library, error);
  if (lib) {
    if (lib->nvmlInit_v2 && lib->nvmlInit_v2.fn() == nvml::kSuccess) {
      nvml::EventSet set = nullptr;
      if (lib->nvmlEventSetCreate && lib->nvmlEventSetCreate.fn(&set) == nvml::kSuccess) {
        listen(*lib, set, path, stop, opt);
        // Teardown mirrors setup: the event set goes before NVML is shut down, and the library is
        // closed last.
        if (lib->nvmlEventSetFree) lib->nvmlEventSetFree.fn(set);
      }
      if (lib->nvmlShutdown) lib->nvmlShutdown.fn();
    }
    lib->close();
  }
  auto g = lock_xid_journal();
  if (g.poisoned()) return;
  extend_live_coverage(*g, xid_now_ms());
  // Reached on every path, even when the library did not open. Emptying the set keeps GPUs of a
  // finished session from counting as live until listen registers them again.
  g->live.clear();
  persist(std::move(g), path);
}

}  // namespace

void run_xid_listener(const std::filesystem::path& journal_path, std::stop_token stop,
                      const XidListenerOptions& options) {
  init_xid_journal_once();
  while (!stop.stop_requested()) {
    attempt(journal_path, stop, options);
    if (!sleep_unless_stopped(stop, options.retry_delay)) return;
  }
}

std::expected<void, std::string> start_xid_listener(const std::filesystem::path& journal_path,
                                                    XidListenerOptions options) {
  static std::mutex m;
  // Joined at exit (after a stop request) so the thread never calls into a library that
  // the process is tearing down.
  static std::optional<std::jthread> thread;
  std::lock_guard l(m);
  // One thread per process: a later call succeeds without looking at its arguments, so the first
  // path and options stay in force.
  if (thread) return {};
  init_xid_journal_once();
  try {
    // The captures are copies because the thread outlives this call. If starting the thread
    // throws, the optional stays empty and a later call can try again.
    thread.emplace([journal_path, options = std::move(options)](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "xid-journal");
      try {
        run_xid_listener(journal_path, stop, options);
      } catch (...) {
        // An exception leaving the thread function would call std::terminate, so it is reported
        // here and only this thread ends.
        core::report_current_exception(std::source_location::current());
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace tarn::health
