#include "bench/harness_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <random>

#include <fmt/format.h>

#include "bench/artifacts.hpp"
#include "bench/outcomes.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"
#include "gpu/async.hpp"

namespace tarn::bench {

namespace {

namespace asio = rt::asio;
using Clock = std::chrono::steady_clock;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The first character boundary at or after `from`.
std::size_t boundary_at_or_after(std::string_view s, std::size_t from) {
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return from;
}

// Lines of a pipe, read through an 8 KiB buffer. A line is taken out only by take_line, so
// an await of fill() that loses a race leaves every byte it read in place for the next pass.
class PipeLines {
 public:
  PipeLines(const rt::Executor& ex, core::UniqueFd fd, std::size_t line_limit)
      : pipe_(ex, fd.release()), limit_(line_limit) {}

  // Reads until a whole line is buffered, the stream ended or failed.
  rt::Awaitable<void> fill() {
    std::array<char, kHarnessReadBuffer> buf;
    while (!ended_ && pending_.find('\n', scanned_) == std::string::npos) {
      scanned_ = pending_.size();
      if (pending_.size() > limit_) {
        ended_ = true;
        break;
      }
      auto [ec, n] =
          co_await pipe_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      pending_.append(buf.data(), n);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) ended_ = true;
    }
  }

  // The next whole line without its terminator ("\n", or "\r\n"); nothing at the end of the
  // stream, after a read error or a line that is not UTF-8. A last line without a line end
  // still counts.
  std::optional<std::string> take_line() {
    if (failed_) return std::nullopt;
    std::size_t end = pending_.find('\n');
    std::string line;
    if (end == std::string::npos) {
      if (!ended_ || pending_.empty() || pending_.size() > limit_) {
        failed_ = ended_;
        return std::nullopt;
      }
      line = std::exchange(pending_, {});
    } else {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    scanned_ = 0;
    if (!core::is_valid_utf8(line)) {
      failed_ = true;
      return std::nullopt;
    }
    return line;
  }

  bool ended() const { return failed_ || (ended_ && pending_.empty()); }

 private:
  asio::posix::stream_descriptor pipe_;
  std::size_t limit_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// What the waits of one pass of the output loop found. Each wait records its own finding
// before it returns, so a wait that finished while another won the race loses nothing.
struct LoopState {
  std::optional<PipeLines> out;  // empty once standard output was given up
  bool cancel_woken = false;
  std::optional<rt::Notify::Ticket> ticket;
  std::optional<EngineStopWatch::Receiver> watch;  // empty once it yielded
  bool watch_yielded = false;
  std::optional<EngineStopReport> stop_report;
  core::ChildProcess* child = nullptr;
  bool exited = false;  // the leader's exit was seen (it is not reaped yet)
  // The end of the output grace: set once the leader exited or its group was killed.
  std::optional<Clock::time_point> grace_end;
  bool grace_over = false;
};

rt::Awaitable<void> await_line(LoopState& s) {
  co_await s.out->fill();
}

rt::Awaitable<void> await_grace(LoopState& s) {
  co_await rt::sleep_until(*s.grace_end);
  s.grace_over = true;
}

rt::Awaitable<void> await_cancel(LoopState& s) {
  co_await s.ticket->wait();
  s.cancel_woken = true;
}

rt::Awaitable<void> await_watch(LoopState& s) {
  auto report = co_await s.watch->receive();
  s.watch_yielded = true;
  s.stop_report = std::move(report);
}

// Ends once the harness has exited, without reaping it: the pass may still have a
// cancellation to serve, and the group can be signalled only while its leader is unreaped.
rt::Awaitable<void> await_exit(LoopState& s) {
  const int pidfd = s.child->pidfd();
  const int watched = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watched < 0) {
    co_await rt::sleep(std::chrono::milliseconds(20));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exited(ex, watched);
  co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  s.exited = true;
}

// The first of the waits from `from` on, started in the order given.
rt::Awaitable<void> first_of(std::vector<rt::Awaitable<void>>& waits, std::size_t from) {
  using namespace asio::experimental::awaitable_operators;
  if (from + 1 == waits.size()) {
    co_await std::move(waits[from]);
    co_return;
  }
  auto rest = first_of(waits, from + 1);
  auto either = std::move(waits[from]) || std::move(rest);
  co_await std::move(either);
}

enum class Wait { Line, Cancel, Watch, Exit, Grace };

// The waits of one pass, shuffled afresh so that a busy one cannot starve the others.
std::vector<rt::Awaitable<void>> shuffled_waits(LoopState& s) {
  std::vector<Wait> kinds{Wait::Cancel};
  if (s.out) kinds.push_back(Wait::Line);
  if (s.out && s.grace_end) kinds.push_back(Wait::Grace);
  if (!s.exited) kinds.push_back(Wait::Exit);
  if (s.watch) kinds.push_back(Wait::Watch);
  thread_local std::mt19937 random{std::random_device{}()};
  std::shuffle(kinds.begin(), kinds.end(), random);
  std::vector<rt::Awaitable<void>> waits;
  for (Wait k : kinds) {
    switch (k) {
      case Wait::Line:
        waits.push_back(await_line(s));
        break;
      case Wait::Cancel:
        waits.push_back(await_cancel(s));
        break;
      case Wait::Watch:
        waits.push_back(await_watch(s));
        break;
      case Wait::Exit:
        waits.push_back(await_exit(s));
        break;
      case Wait::Grace:
        waits.push_back(await_grace(s));
        break;
    }
  }
  return waits;
}

struct RunCleanup {
  std::optional<std::filesystem::path> copy;
  std::optional<std::filesystem::path> job;
  // The verified copy, then the job file; errors are ignored.
  void remove() {
    std::error_code ec;
    if (copy) std::filesystem::remove(*copy, ec);
    if (job) std::filesystem::remove(*job, ec);
    copy.reset();
    job.reset();
  }
  // A run that an error or an abort ends early leaves nothing behind either.
  ~RunCleanup() { remove(); }
};

// One write that creates or truncates the file, never through a link planted in its place.
std::expected<void, core::IoError> write_job_file(const std::filesystem::path& path,
                                                  std::string_view text) {
  core::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(core::last_io_error());
  return core::write_all(fd.get(), text);
}

rt::Awaitable<std::optional<AerSnapshot>> aer_now(const BenchContext& ctx,
                                                  std::vector<std::int64_t> gpus) {
  // A driver call: an aborted run stops waiting for it; the job owns the backend and the list.
  auto read = [gpu = ctx.gpu, gpus = std::move(gpus)] { return aer_snapshot(gpu.get(), gpus); };
  auto snapshot = co_await rt::spawn_blocking_detached(gpu::driver_lane(), std::move(read));
  co_return snapshot;
}

// The group killed: nothing of it will write any more, so the output pipes are read only
// for the grace.
void kill_and_start_grace(LoopState& s, core::GroupLeaderGuard& harness, Clock::duration grace) {
  kill_harness_group(harness);
  if (!s.grace_end) s.grace_end = Clock::now() + grace;
}

// The harness's cancellation: the run's flag raised and its group killed.
void cancel_harness(HarnessRunInputs& in, LoopState& s, bool& cancelled,
                    core::GroupLeaderGuard& harness) {
  cancelled = true;
  kill_and_start_grace(s, harness, in.timings.output_grace);
}

// A cancellation wake-up: a fresh listener, and the harness killed when it was this run's.
void on_cancel_wake(HarnessRunInputs& in, LoopState& s, const rt::Executor& ex, bool& cancelled,
                    core::GroupLeaderGuard& harness) {
  s.cancel_woken = false;
  s.ticket.reset();
  s.ticket.emplace(in.cancel.wake.enroll(ex));
  if (!cancelled && is_run_cancelled(in.cancel, in.run.run.result_id)) {
    cancel_harness(in, s, cancelled, harness);
  }
}

void on_watch_yield(HarnessRunInputs& in, LoopState& s, HarnessFacts& facts,
                    core::GroupLeaderGuard& harness) {
  if (!s.watch_yielded) return;
  s.watch.reset();
  s.watch_yielded = false;
  if (s.stop_report) {
    facts.engine_stop = std::move(s.stop_report);
    kill_and_start_grace(s, harness, in.timings.output_grace);
  }
}

void handle_line(HarnessRunInputs& in, std::string_view text, HarnessFacts& facts) {
  auto line = parse_harness_line(text);
  if (!line) return;
  switch (line->kind) {
    case HarnessLine::Kind::Phase:
      set_benchmark_phase(in.progress, in.ctx, line->phase, std::nullopt);
      break;
    case HarnessLine::Kind::Point:
      set_benchmark_phase(in.progress, in.ctx, line->phase, line->concurrency);
      break;
    case HarnessLine::Kind::Result:
      facts.result = std::move(line->result);
      break;
  }
}

TARN_ASIO_FRAME_WARNING_OFF
// Steps 4 to 10 of a run: spawn, output loop, exit, stderr and the AER after.
rt::Awaitable<void> measure(HarnessRunInputs& in, const VerifiedHarness& copy,
                            const std::filesystem::path& job, HarnessFacts& facts) {
  core::SpawnOptions options;
  options.program = copy.path.string();
  options.program_fd = copy.fd.get();
  options.args = {"--job", job.string()};
  options.stdin_null = false;
  options.new_process_group = true;
  auto spawned = core::spawn_child(options);
  if (!spawned) {
    facts.fixed = bench_artifact_failure(fmt::format("cannot spawn bench: {}", spawned.error()));
    co_return;
  }
  core::GroupLeaderGuard harness(std::move(spawned->process));
  auto ex = co_await asio::this_coro::executor;

  auto stderr_text = std::make_shared<StderrText>();
  auto stderr_reader = rt::spawn(ex, read_harness_lines(std::move(spawned->err), stderr_text));
  auto [stop_tx, stop_rx] = EngineStopWatch::make();
  auto watch = watch_engine_container(in.engine.engine, in.engine.id, std::move(stop_tx),
                                      in.timings.watch_period);
  auto watcher = rt::spawn(ex, std::move(watch));

  bool cancelled = false;
  bool exit_served = false;
  LoopState s;
  s.watch.emplace(std::move(stop_rx));
  s.child = &harness.process();
  s.ticket.emplace(in.cancel.wake.enroll(ex));
  s.out.emplace(ex, std::move(spawned->out), kHarnessLineLimit);
  // One loop until standard output has ended (or was given up) and the leader has exited.
  // The harness is never killed for taking long: one that closed its standard output is
  // waited for while its cancellation and the engine's end still reach it.
  for (;;) {
    if (s.out) {
      while (auto line = s.out->take_line()) handle_line(in, *line, facts);
      // A process outside the group may keep the pipe open after the harness ended: past
      // the grace it is read no further.
      if (s.out->ended() || s.grace_over) s.out.reset();
    }
    // A cancellation whose wake-up has not been served yet (or that came while the run was
    // being set up, with no listener of this run) is served before the leader is reaped.
    if (!cancelled && is_run_cancelled(in.cancel, in.run.run.result_id)) {
      cancel_harness(in, s, cancelled, harness);
    }
    if (!s.exited) s.exited = harness.process().has_ended();
    if (s.exited && !exit_served) {
      // What the harness left running in its group goes with it, while the unreaped leader
      // still holds the group's id.
      exit_served = true;
      kill_and_start_grace(s, harness, in.timings.output_grace);
    }
    if (s.exited && !s.out) break;
    auto waits = shuffled_waits(s);
    co_await first_of(waits, 0);
    if (s.cancel_woken) on_cancel_wake(in, s, ex, cancelled, harness);
    on_watch_yield(in, s, facts, harness);
  }
  // The group is gone; only now is the leader reaped.
  auto reaped = core::wait_child_end(harness.process());
  co_await std::move(reaped);
  const auto& status = harness.process().status();
  facts.exit_success = status && status->exited && status->code == 0;

  watcher.abort();
  // Standard error is read for the same grace as standard output.
  const auto left = std::max(*s.grace_end - Clock::now(), Clock::duration::zero());
  auto reader_end = stderr_reader.join();
  const bool reader_ended = stderr_reader.is_finished() ||
                            co_await rt::timeout(left, std::move(reader_end)) != std::nullopt;
  if (!reader_ended) stderr_reader.abort();
  {
    auto text = stderr_text->lock();
    if (!text.poisoned()) facts.stderr_text = *text;
  }
  facts.cancelled = cancelled;
  facts.aer_after = co_await aer_now(in.ctx, in.facts.gpus);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

json::Object bench_job_file(const RunBenchmarkPayload& payload, const PreparedRun& run,
                            const BenchEngineTarget& engine, const SessionFacts& facts) {
  json::Object job;
  job["baseUrl"] = fmt::format("http://{}:{}", engine.host, engine.port);
  job["model"] = payload.model.hf_repo;
  job["profile"] = run.run.load_profile;
  job["objective"] = json::or_null(payload.objective);
  job["pruning"] = run.run.pruning.value_or(nullptr);
  job["maxParallel"] = payload.max_parallel_requests;
  json::Array gpus;
  for (auto g : facts.gpus) gpus.emplace_back(g);
  job["gpuIds"] = std::move(gpus);
  if (facts.gpu_facts && facts.gpu_facts->smClockLockedMhz) {
    job["lockedClockMhz"] = *facts.gpu_facts->smClockLockedMhz;
  }
  job["cpuPhysicalCores"] = facts.cpu_physical_cores;
  if (facts.probe.pcie_min_gen) job["pcieMinGen"] = *facts.probe.pcie_min_gen;
  if (facts.probe.pcie_min_width) job["pcieMinWidth"] = *facts.probe.pcie_min_width;
  if (facts.probe.bandwidth_gbps) job["pcieBandwidthGbps"] = *facts.probe.bandwidth_gbps;
  if (run.corpus_dir) job["corpusDir"] = run.corpus_dir->string();
  return job;
}

std::optional<HarnessLine> parse_harness_line(std::string_view line) {
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Object& o = parsed->get_object();
  const json::Value* event = o.if_contains("event");
  if (!event || !event->is_string()) return std::nullopt;
  const std::string_view kind = event->get_string();
  HarnessLine out;
  if (kind == "phase" || kind == "point") {
    const json::Value* phase = o.if_contains("phase");
    if (!phase || !phase->is_string()) return std::nullopt;
    out.kind = kind == "phase" ? HarnessLine::Kind::Phase : HarnessLine::Kind::Point;
    out.phase = std::string(phase->get_string());
    if (kind == "point") {
      if (const json::Value* c = o.if_contains("concurrency")) out.concurrency = json::as_u64(*c);
    }
    return out;
  }
  if (kind == "result") {
    out.kind = HarnessLine::Kind::Result;
    out.result = std::move(*parsed);
    return out;
  }
  return std::nullopt;
}

void keep_stderr_line(std::string& text, std::string_view line) {
  text.append(line);
  text.push_back('\n');
  if (text.size() <= kStderrKeepLimit) return;
  const std::size_t from = boundary_at_or_after(text, text.size() - kStderrKeepAfterCut);
  text.erase(0, from);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> read_harness_lines(core::UniqueFd err, std::shared_ptr<StderrText> text) {
  auto ex = co_await asio::this_coro::executor;
  PipeLines lines(ex, std::move(err), kHarnessLineLimit);
  for (;;) {
    co_await lines.fill();
    while (auto line = lines.take_line()) {
      auto kept = text->lock();
      if (kept.poisoned()) co_return;
      keep_stderr_line(*kept, *line);
    }
    if (lines.ended()) co_return;
  }
}

rt::Awaitable<void> watch_engine_container(std::shared_ptr<const BenchEngine> engine,
                                           std::string id, EngineStopWatch::Sender tx,
                                           std::chrono::steady_clock::duration period) {
  // Ending without a report drops the sender: the loop then sees a closed watch.
  if (!engine) co_return;
  for (;;) {
    co_await rt::sleep(period);
    auto seen = co_await engine->inspect(id);
    if (!seen) {
      if (seen.error() == EngineInspectFault::Unreachable) break;
      continue;
    }
    if (!*seen || (*seen)->running) continue;
    tx.send(EngineStopReport{(*seen)->exit_code, (*seen)->oom_killed});
    co_return;
  }
}
TARN_ASIO_FRAME_WARNING_ON

void kill_harness_group(core::GroupLeaderGuard& harness) {
  harness.kill_group();
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> run_harness(HarnessRunInputs in) {
  const BenchRun& run = in.run.run;
  HarnessFacts facts;
  RunCleanup cleanup;
  auto cancelled_now = [&] { return is_run_cancelled(in.cancel, run.result_id); };

  const std::filesystem::path job =
      in.ctx.runtime_dir / fmt::format("bench-job-{}-{}.json", run.result_id, core::now_epoch_ms());
  const std::string job_text = json::write(bench_job_file(in.payload, in.run, in.engine, in.facts));
  if (auto written = write_job_file(job, job_text); !written) {
    facts.fixed = bench_infrastructure_failure(
        health::ErrorReportKind::StorageDisk, "BenchJobFileError",
        fmt::format("cannot write job file: {}", written.error().to_string()));
  } else {
    cleanup.job = job;
    if (cancelled_now()) {
      facts.fixed = bench_cancelled_outcome();
    } else {
      auto copy = co_await stage_bench_harness(in.signing_key, in.ctx);
      if (!copy) {
        facts.fixed = bench_artifact_failure(copy.error());
      } else {
        cleanup.copy = copy->path;
        facts.aer_before = co_await aer_now(in.ctx, in.facts.gpus);
        if (cancelled_now()) {
          facts.fixed = bench_cancelled_outcome();
        } else {
          co_await measure(in, *copy, job, facts);
        }
      }
    }
  }
  cleanup.remove();
  co_await finish_harness_run(in.ctx, *in.engine.engine, in.engine.id,
                              in.payload.engine.failure_patterns, run, std::move(facts),
                              in.run_start, in.facts.gpu_facts);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::bench
