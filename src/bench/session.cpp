#include "bench/session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "bench/artifacts.hpp"
#include "bench/outcomes.hpp"
#include "bench/progress.hpp"
#include "core/compiler.hpp"
#include "core/cpu_info.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/util.hpp"
#include "engine/runtime_kind.hpp"
#include "gpu/async.hpp"
#include "gpu/copy_bandwidth.hpp"

namespace tarn::bench {

namespace {

namespace asio = rt::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSessionLog = "bench";

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Aborts a helper task however its owner ends (a dropped handle would only detach it).
template <class T>
struct AbortOnDrop {
  rt::Task<T> task;
  ~AbortOnDrop() { task.abort(); }
};

json::Value or_null(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

rt::Awaitable<void> send_cancelled(const BenchContext& ctx, const BenchRun& run,
                                   std::chrono::nanoseconds elapsed,
                                   const std::optional<gpu::GpuClockFacts>& facts) {
  const BenchOutcome cancelled = bench_cancelled_outcome();
  const std::optional<std::string> no_logs;
  co_await send_benchmark_complete(ctx, run, cancelled, elapsed, no_logs, facts);
}

rt::Awaitable<std::optional<gpu::GpuClockFacts>> gpu_facts_of(
    const BenchContext& ctx, const std::vector<std::int64_t>& gpus) {
  if (gpus.empty() || !ctx.gpu || gpus.front() < 0 || gpus.front() > UINT32_MAX) {
    co_return std::nullopt;
  }
  const auto index = static_cast<std::uint32_t>(gpus.front());
  auto ask = [index](const gpu::GpuBackend& g) { return g.clock_facts(index); };
  auto facts = co_await gpu::blocking(ctx.gpu, std::move(ask));
  co_return facts;
}

// The copy-bandwidth probe; skipped (nothing measured) unless every requested GPU is known
// and idle.
rt::Awaitable<ProbeFacts> probe_pcie(const BenchContext& ctx,
                                     const std::vector<std::int64_t>& gpus) {
  const char* setting = std::getenv("TARN_BENCH_PCIE_PROBE");
  if ((setting && std::string_view(setting) == "0") || !ctx.gpu) co_return ProbeFacts{};
  auto ask = [](const gpu::GpuBackend& g) { return g.details(); };
  auto details = co_await gpu::blocking(ctx.gpu, std::move(ask));
  if (!details) co_return ProbeFacts{};
  std::vector<std::uint64_t> ids;
  for (auto g : gpus) {
    // A negative index names no device.
    if (g >= 0) ids.push_back(static_cast<std::uint64_t>(g));
  }
  auto labels = gpu::select_gpu_labels(*details, ids);
  if (labels.empty() || !gpu::gpus_with_memory_in_use(*details, ids).empty()) {
    co_return ProbeFacts{};
  }
  auto measured = co_await gpu::measure_pcie_bandwidth(std::move(labels), ctx.gpu);
  if (!measured) co_return ProbeFacts{};
  co_return probe_minimums(*measured);
}

using Staged = std::expected<std::filesystem::path, std::string>;

// The staging as a task of its own that owns what it reads, so that abandoning it cannot
// leave it reading a finished session's context.
rt::Awaitable<Staged> stage_corpus_owned(std::string profile, CorpusSpec corpus, BenchContext ctx) {
  auto staged = co_await stage_prompt_corpus(std::move(profile), std::move(corpus), ctx);
  co_return staged;
}

// The run's corpus staged while its cancellation is listened to; nothing when the run was
// cancelled first (the staging is then abandoned).
rt::Awaitable<std::optional<Staged>> stage_corpus_or_cancel(const BenchContext& ctx,
                                                            BenchCancelState& cancel,
                                                            const BenchRun& run) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto staging = rt::spawn(ex, stage_corpus_owned(run.load_profile, *run.corpus, ctx));
  // A call dropped in its session's race takes its download with it.
  const AbortOnDrop<Staged> owner{staging};
  for (;;) {
    auto ticket = cancel.wake.enroll(ex);
    if (is_run_cancelled(cancel, run.result_id)) {
      staging.abort();
      co_return std::nullopt;
    }
    auto staged = staging.join();
    auto woken = ticket.wait();
    auto either = std::move(staged) || std::move(woken);
    auto first = co_await std::move(either);
    if (first.index() == 0) {
      auto& result = std::get<0>(first);
      if (!result) co_return Staged(std::unexpected(result.error().to_string()));
      co_return std::move(*result);
    }
    // A wake-up for another run: the staging goes on.
  }
}

// A message once the engine session has ended after a run; nothing while it goes on (or
// when the engine's host cannot be reached at all).
rt::Awaitable<std::optional<std::string>> after_run_check(BenchCancelState& cancel,
                                                          const BenchEngineTarget& engine) {
  if (cancel.cancel_all.load(std::memory_order_acquire)) {
    co_return std::string(kConnectionLost);
  }
  auto seen = co_await engine.engine->inspect(engine.id);
  if (!seen && seen.error() == EngineInspectFault::Unreachable) co_return std::nullopt;
  if (!seen || !*seen || !(*seen)->running) co_return std::string(kEngineGone);
  co_return std::nullopt;
}

// One engine of a running session and its one stop. The first to ask starts it (the
// session's teardown, or a stopping worker that does not wait for the session); whoever asks
// later waits for that same stop, so an engine is never stopped twice.
class EngineStop : public std::enable_shared_from_this<EngineStop> {
 public:
  EngineStop(std::shared_ptr<const BenchEngine> engine, std::string id)
      : engine_(std::move(engine)), id_(std::move(id)) {}

  // Starts the stop with `grace` unless it has begun.
  void start(std::chrono::seconds grace) {
    if (begun_.exchange(true)) return;
    auto stopping = rt::spawn(stop(shared_from_this(), grace));
    std::lock_guard lock(m_);
    task_ = std::move(stopping);
  }
  // Returns once the stop has ended, however it ended.
  rt::Awaitable<void> wait() { co_await ended_.wait(); }
  bool ended() const { return ended_.is_set(); }
  // For a worker that goes on ending without it.
  void abort() {
    rt::Task<void> task;
    {
      std::lock_guard lock(m_);
      task = task_;
    }
    task.abort();
  }

 private:
  struct EndOnExit {
    rt::Event& ended;
    ~EndOnExit() { ended.set(); }
  };

  static rt::Awaitable<void> stop(std::shared_ptr<EngineStop> self, std::chrono::seconds grace) {
    const EndOnExit end{self->ended_};
    co_await self->engine_->stop_and_remove(self->id_, grace);
  }

  std::shared_ptr<const BenchEngine> engine_;
  std::string id_;
  std::atomic<bool> begun_{false};
  rt::Event ended_;
  std::mutex m_;
  rt::Task<void> task_;
};

// The running sessions of this process, from their start to the end of their teardown: each
// one's cancel state and, once its launch has answered, its engine's stop. Once the worker
// stops (close), every session is cancelled and every engine's stop started, and so is each
// that a session registers later; no session launches an engine any more.
class LiveSessions {
 public:
  static LiveSessions& instance() {
    static LiveSessions sessions;
    return sessions;
  }

  std::uint64_t add(std::shared_ptr<BenchCancelState> cancel) {
    bool closed = false;
    std::uint64_t key = 0;
    {
      std::lock_guard lock(m_);
      key = ++last_;
      entries_.emplace(key, Entry{cancel, false, nullptr});
      closed = closed_;
    }
    if (closed && cancel) cancel->cancel_everything();
    return key;
  }

  // Whether the session may launch its engine: not once the worker is stopping. Asked and
  // noted under the lock that close takes, so that the worker's last wait knows of every
  // launch that may still answer.
  bool begin_launch(std::uint64_t key) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (auto it = entries_.find(key); it != entries_.end()) it->second.launching = true;
    return true;
  }

  // The engine's stop, already started when the worker is stopping.
  std::shared_ptr<EngineStop> set_engine(std::uint64_t key, const BenchEngineTarget& engine) {
    auto stop = std::make_shared<EngineStop>(engine.engine, engine.id);
    std::optional<std::chrono::seconds> closing;
    {
      std::lock_guard lock(m_);
      if (auto it = entries_.find(key); it != entries_.end()) it->second.stop = stop;
      if (closed_) closing = grace_;
    }
    if (closing) stop->start(*closing);
    changed_.notify_waiters();
    return stop;
  }

  void remove(std::uint64_t key) {
    {
      std::lock_guard lock(m_);
      entries_.erase(key);
    }
    changed_.notify_waiters();
  }

  // The cancel-all flags are raised before the engines' stops start, so that a harness that
  // sees its engine go has already been told why.
  void close(std::chrono::seconds grace) {
    std::vector<Entry> running;
    {
      std::lock_guard lock(m_);
      if (!closed_) {
        closed_ = true;
        grace_ = grace;
      }
      grace = grace_;
      for (const auto& [key, entry] : entries_) running.push_back(entry);
    }
    for (const auto& e : running) {
      if (e.cancel) e.cancel->cancel_everything();
    }
    for (const auto& e : running) {
      if (e.stop) e.stop->start(grace);
    }
  }

  // The engines' stops, and whether a launch has not answered yet.
  struct Snapshot {
    std::vector<std::shared_ptr<EngineStop>> stops;
    bool launching = false;
  };
  Snapshot snapshot() const {
    Snapshot out;
    std::lock_guard lock(m_);
    for (const auto& [key, entry] : entries_) {
      if (entry.stop) {
        out.stops.push_back(entry.stop);
      } else if (entry.launching) {
        out.launching = true;
      }
    }
    return out;
  }

  rt::Notify::Ticket enroll(const rt::Executor& ex) { return changed_.enroll(ex); }

  void reopen() {
    std::lock_guard lock(m_);
    closed_ = false;
  }

 private:
  struct Entry {
    std::shared_ptr<BenchCancelState> cancel;
    bool launching = false;
    std::shared_ptr<EngineStop> stop;
  };

  mutable std::mutex m_;
  bool closed_ = false;
  std::chrono::seconds grace_ = kEngineStopGrace;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, Entry> entries_;
  // Raised when a launch answers or a session ends.
  rt::Notify changed_;
};

// Holds a session in the live set for as long as it may launch or stop an engine.
class LiveSession {
 public:
  explicit LiveSession(std::shared_ptr<BenchCancelState> cancel)
      : key_(LiveSessions::instance().add(std::move(cancel))) {}
  ~LiveSession() { LiveSessions::instance().remove(key_); }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  bool may_launch() { return LiveSessions::instance().begin_launch(key_); }
  std::shared_ptr<EngineStop> launched(const BenchEngineTarget& engine) {
    return LiveSessions::instance().set_engine(key_, engine);
  }

 private:
  std::uint64_t key_;
};

// The end of a started session's task, on every path, in this order: its GPUs are free
// again, its registry entry is gone (a new run of its results may start), and then whoever
// waits for the end hears of it.
struct SessionEnd {
  GpuBusyGuard gpus;
  std::shared_ptr<BenchRunRegistry> registry;
  std::shared_ptr<BenchDoneSignal> done;
  std::int64_t key;

  ~SessionEnd() {
    { GpuBusyGuard released = std::move(gpus); }
    {
      auto entries = registry->lock();
      if (!entries.poisoned()) entries->erase(key);
    }
    done->finish();
  }
};

struct SessionState {
  std::vector<std::int64_t> gpus;
  std::shared_ptr<BenchProgress> progress;
  SessionFacts facts;
  std::vector<PreparedRun> prepared;
  // The session's start, then the instant taken just before the engine launch: what a
  // failed run's duration is counted from.
  Clock::time_point start = Clock::now();
  // The resultId of every completion sent, once per completion.
  std::multiset<std::int64_t> reported;
  // The engine's stop, once the launch has answered with an engine.
  std::shared_ptr<EngineStop> stop;
};

TARN_ASIO_FRAME_WARNING_OFF
// Steps 6 and 7: the runs to measure, each cancelled or failed one reported at once.
rt::Awaitable<void> prepare_runs(BenchSessionInputs& in, SessionState& s) {
  for (const BenchRun& run : in.payload.runs) {
    const auto run_start = Clock::now();
    if (is_run_cancelled(*in.cancel, run.result_id)) {
      co_await send_cancelled(in.ctx, run, since(run_start), s.facts.gpu_facts);
      s.reported.insert(run.result_id);
      continue;
    }
    if (!run.corpus) {
      s.prepared.push_back({run, std::nullopt});
      continue;
    }
    auto staged = co_await stage_corpus_or_cancel(in.ctx, *in.cancel, run);
    if (!staged) {
      co_await send_cancelled(in.ctx, run, since(run_start), s.facts.gpu_facts);
      s.reported.insert(run.result_id);
    } else if (!*staged) {
      const BenchOutcome failed =
          bench_infrastructure_failure(health::ErrorReportKind::ModelTransfer, "BenchCorpusError",
                                       fmt::format("corpus staging: {}", staged->error()));
      const std::optional<std::string> no_logs;
      co_await send_benchmark_complete(in.ctx, run, failed, since(run_start), no_logs,
                                       s.facts.gpu_facts);
      s.reported.insert(run.result_id);
    } else {
      s.prepared.push_back({run, **staged});
    }
  }
}

// Every run of the list fails with the outcome the maker builds.
template <class Maker>
rt::Awaitable<void> fail_remaining_runs(const BenchContext& ctx, SessionState& s,
                                        const std::vector<PreparedRun>& runs, Maker make) {
  const std::optional<std::string> no_logs;
  for (const PreparedRun& p : runs) {
    const BenchOutcome outcome = make();
    co_await send_benchmark_complete(ctx, p.run, outcome, since(s.start), no_logs,
                                     s.facts.gpu_facts);
    s.reported.insert(p.run.result_id);
  }
}

// The payload's runs no completion has been sent for yet, in payload order.
std::vector<PreparedRun> runs_left(const RunBenchmarkPayload& payload,
                                   std::multiset<std::int64_t> reported) {
  std::vector<PreparedRun> left;
  for (const BenchRun& run : payload.runs) {
    if (auto it = reported.find(run.result_id); it != reported.end()) {
      reported.erase(it);
      continue;
    }
    left.push_back({run, std::nullopt});
  }
  return left;
}

// Step 12: the runs against the launched engine.
rt::Awaitable<void> run_loop(BenchSessionInputs& in, SessionState& s,
                             const BenchEngineTarget& engine, Clock::time_point session_start) {
  std::optional<std::string> carry;
  for (std::size_t i = 0; i < s.prepared.size(); ++i) {
    const PreparedRun& prepared = s.prepared[i];
    const BenchRun& run = prepared.run;
    if (carry) {
      co_await send_not_run_completion(in.ctx, run, *carry);
      s.reported.insert(run.result_id);
      continue;
    }
    if (is_run_cancelled(*in.cancel, run.result_id)) {
      co_await send_cancelled(in.ctx, run, std::chrono::nanoseconds(0), s.facts.gpu_facts);
      s.reported.insert(run.result_id);
      continue;
    }
    begin_run_progress(*s.progress, run.benchmark_id, run.result_id);
    auto run_start = session_start;
    if (i > 0) {
      set_benchmark_phase(*s.progress, in.ctx, "settling", std::nullopt);
      co_await rt::sleep(in.timings.settle);
      run_start = Clock::now();
      // A cancellation during the pause found no listener: the run ends before it is set up.
      if (is_run_cancelled(*in.cancel, run.result_id)) {
        co_await send_cancelled(in.ctx, run, since(run_start), s.facts.gpu_facts);
        s.reported.insert(run.result_id);
        carry = co_await after_run_check(*in.cancel, engine);
        continue;
      }
    }
    HarnessRunInputs harness{in.ctx,         in.payload,        prepared,    engine,
                             s.facts,        *in.cancel,        *s.progress, run_start,
                             in.signing_key, in.timings.harness};
    // The harness run ends with its completion.
    co_await run_harness(std::move(harness));
    s.reported.insert(run.result_id);
    carry = co_await after_run_check(*in.cancel, engine);
  }
}

rt::Awaitable<void> teardown(BenchSessionInputs& in, SessionState& s, EngineStop& stop) {
  set_benchmark_phase(*s.progress, in.ctx, "cleanup", std::nullopt);
  stop.start(in.timings.teardown_grace);
  co_await stop.wait();
}

// Steps 3 to 12: the facts, the runs' preparation, the launch and the runs.
rt::Awaitable<void> measure_session(BenchSessionInputs& in, SessionState& s, LiveSession& live) {
  s.facts.gpus = s.gpus;
  s.facts.gpu_facts = co_await gpu_facts_of(in.ctx, s.gpus);
  s.facts.probe = co_await probe_pcie(in.ctx, s.gpus);
  s.facts.cpu_physical_cores = core::read_cpu_info(core::logical_cpu_count()).physical_cores;

  co_await prepare_runs(in, s);
  if (s.prepared.empty()) co_return;

  s.start = Clock::now();
  // A stopping worker starts no engine: the runs end as a cancellation ends them.
  if (!live.may_launch()) {
    auto cancelled = [] { return bench_cancelled_outcome(); };
    co_await fail_remaining_runs(in.ctx, s, s.prepared, cancelled);
    co_return;
  }
  // The launch is awaited to its end even when the session is cancelled meanwhile: one
  // dropped halfway could leave an engine running that nothing tears down.
  json::Object recipe = bench_launch_recipe(in.payload, s.gpus);
  auto launch = in.launch(std::move(recipe));
  auto launched = co_await std::move(launch);
  if (!launched) {
    const auto& patterns = in.payload.engine.failure_patterns;
    auto mapped = [&] { return map_bench_launch_error(launched.error(), patterns); };
    co_await fail_remaining_runs(in.ctx, s, s.prepared, mapped);
    co_return;
  }
  auto engine = read_launch_reply(*launched);
  if (!engine) {
    auto missing = [] { return bench_launch_missing_endpoint(); };
    co_await fail_remaining_runs(in.ctx, s, s.prepared, missing);
    co_return;
  }
  engine->engine = bench_engine_for_runtime(engine::engine_runtime_kind());
  s.stop = live.launched(*engine);
  set_progress_engine(*s.progress, in.ctx, BenchEngineEndpoint{engine->id, engine->port});

  co_await run_loop(in, s, *engine, s.start);
}

// What escaped the session's steps fails every run not yet reported, with its text, as an
// infrastructure failure. An abort of the session's task is no failure: it goes on ending
// the task.
rt::Awaitable<void> fail_runs_left(BenchSessionInputs& in, SessionState& s,
                                   std::exception_ptr escaped) {
  if (co_await rt::abort_requested()) std::rethrow_exception(escaped);
  const std::string text = core::exception_text(escaped, "unknown error");
  log::error(kSessionLog, "a benchmark session ended on an error",
             {{"result_id", std::to_string(in.payload.runs.front().result_id)}, {"error", text}});
  auto failed = [&] {
    return bench_infrastructure_failure(health::ErrorReportKind::Unhandled, "BenchSessionError",
                                        text);
  };
  const std::vector<PreparedRun> left = runs_left(in.payload, s.reported);
  co_await fail_remaining_runs(in.ctx, s, left, failed);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

std::vector<std::int64_t> requested_gpu_ids(const RunBenchmarkPayload& payload) {
  return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

json::Object bench_launch_recipe(const RunBenchmarkPayload& payload,
                                 const std::vector<std::int64_t>& gpus) {
  json::Object recipe;
  recipe["name"] = fmt::format("bench-infer-{}-{}", payload.recipe_id,
                               payload.runs.empty() ? 0 : payload.runs.front().benchmark_id);
  json::Array ids;
  for (auto g : gpus) ids.emplace_back(g);
  recipe["gpuIds"] = std::move(ids);
  const EnginePayload& e = payload.engine;
  json::Object engine;
  engine["name"] = or_null(e.name);
  engine["dockerImage"] = e.docker_image;
  engine["argsMap"] = or_null(e.args_map);
  engine["processCommand"] = or_null(e.process_command);
  engine["healthCheck"] = or_null(e.health_check);
  json::Array patterns;
  for (const auto& p : e.failure_patterns) {
    json::Object o;
    o["id"] = p.id;
    o["failure_class"] = p.failure_class;
    o["pattern"] = p.pattern;
    patterns.emplace_back(std::move(o));
  }
  engine["failurePatterns"] = std::move(patterns);
  engine["source"] = e.source.value_or(nullptr);
  recipe["engine"] = std::move(engine);
  recipe["model"] = model_payload_json(payload.model);
  json::Object params;
  for (const auto& [k, v] : payload.recipe_params) params[k] = v;
  recipe["recipeParams"] = std::move(params);
  recipe["fixedArgs"] = or_null(payload.fixed_args);
  json::Array actions;
  for (const auto& a : payload.engine_actions) {
    json::Object o;
    o["type"] = "cuda_device_order";
    o["value"] = "pci_bus_id";
    json::Array families(a.engine_families.begin(), a.engine_families.end());
    o["engine_families"] = std::move(families);
    json::Array runtimes(a.runtimes.begin(), a.runtimes.end());
    o["runtimes"] = std::move(runtimes);
    actions.emplace_back(std::move(o));
  }
  recipe["engineActions"] = std::move(actions);
  recipe["vram"] = payload.vram.value_or(nullptr);
  recipe["hfToken"] = or_null(payload.hf_token);
  return recipe;
}

std::optional<BenchEngineTarget> read_launch_reply(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const json::Object& o = reply.get_object();
  const json::Value* id = o.if_contains("dockerContainerId");
  const json::Value* port = o.if_contains("apiPort");
  if (!id || !id->is_string() || !port) return std::nullopt;
  const auto p = json::as_u64(*port);
  if (!p) return std::nullopt;
  BenchEngineTarget target;
  target.id = std::string(id->get_string());
  target.port = static_cast<std::uint16_t>(*p & 0xFFFF);
  if (const json::Value* host = o.if_contains("engineHost");
      host && host->is_string() && !host->get_string().empty()) {
    target.host = std::string(host->get_string());
  }
  return target;
}

ProbeFacts probe_minimums(const std::vector<gpu::PcieBandwidthResult>& results) {
  ProbeFacts f;
  auto lower = [](auto& slot, auto v) { slot = slot ? std::min(*slot, v) : v; };
  for (const auto& r : results) {
    if (r.link_under_load) {
      lower(f.pcie_min_gen, r.link_under_load->first);
      lower(f.pcie_min_width, r.link_under_load->second);
    }
    std::optional<double> rate;
    if (r.h2d_gbps) lower(rate, *r.h2d_gbps);
    if (r.d2h_gbps) lower(rate, *r.d2h_gbps);
    if (rate) lower(f.bandwidth_gbps, *rate);
  }
  return f;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> run_benchmark_session(BenchSessionInputs in) {
  if (in.payload.runs.empty()) co_return;
  LiveSession live(in.cancel);
  SessionState s;
  s.gpus = requested_gpu_ids(in.payload);
  const BenchRun& first = in.payload.runs.front();
  s.progress = make_bench_progress(first.benchmark_id, first.result_id);
  AbortOnDrop<void> ticker{
      rt::spawn(tick_benchmark_progress(s.progress, in.ctx, in.timings.progress_period))};
  set_benchmark_phase(*s.progress, in.ctx, "launching", std::nullopt);

  // Whatever escapes the steps (a thread refused to a GPU query, to a Docker request) still
  // ends every run with a result and tears a launched engine down.
  std::exception_ptr escaped;
  try {
    co_await measure_session(in, s, live);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) co_await fail_runs_left(in, s, escaped);
  if (s.stop) co_await teardown(in, s, *s.stop);
}

void begin_stopping_sessions(std::chrono::seconds grace) {
  LiveSessions::instance().close(grace);
}

rt::Awaitable<void> stop_session_engines(std::chrono::seconds grace,
                                         std::chrono::steady_clock::duration answer_limit) {
  auto& sessions = LiveSessions::instance();
  sessions.close(grace);
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + grace + answer_limit;
  auto left = [&] { return std::max(deadline - Clock::now(), Clock::duration::zero()); };
  // Each engine's stop, and each launch under way (its engine's stop starts as it answers):
  // done once none is left, or at the limit.
  for (;;) {
    // Enrolled before the look, so that an engine or an end after it is not missed.
    auto ticket = sessions.enroll(ex);
    const auto now = sessions.snapshot();
    bool in_time = true;
    for (const auto& stop : now.stops) {
      if (!in_time) break;
      if (stop->ended()) continue;
      auto ended = stop->wait();
      in_time = co_await rt::timeout(left(), std::move(ended));
    }
    if (in_time && !now.launching) co_return;
    if (in_time) {
      auto changed = ticket.wait();
      in_time = co_await rt::timeout(left(), std::move(changed));
    }
    if (!in_time) break;
  }
  // Past the limit the process goes on ending without them.
  for (const auto& stop : sessions.snapshot().stops) stop->abort();
}

void reopen_sessions_for_testing() {
  LiveSessions::instance().reopen();
}

rt::Awaitable<void> benchmark_session_task(BenchSessionInputs in, GpuBusyGuard gpus,
                                           std::shared_ptr<BenchRunRegistry> registry,
                                           std::shared_ptr<BenchDoneSignal> done,
                                           StartSignal::Receiver start, std::int64_t key) {
  auto fired = co_await start.receive();
  if (!fired) co_return;
  // However the session ends (an error escaping it, an abort, the runtime's end), a cancel
  // waiting for it answers and a new run may start.
  const SessionEnd end{std::move(gpus), std::move(registry), std::move(done), key};
  co_await run_benchmark_session(std::move(in));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::bench
