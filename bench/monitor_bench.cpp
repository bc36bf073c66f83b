// CPU cost of the monitor's periodic work on a machine of eight GPUs served by the fake
// NVML library: one GPU timeline tick (samples, change checks, engine scrape pass with no
// targets, and the flush with health counters every 12th tick, averaged in) and one
// heartbeat. The CPU column is the whole process's CPU time (the NVML calls run on the
// blocking pool), and it includes the fake library's own work.
//
// The program runs itself again with LD_LIBRARY_PATH pointing at the fake library
// (<build>/fakes/nvml, or TARN_FAKE_NVML_DIR) and a machine description in a temporary
// directory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "gpu/backend.hpp"
#include "link/module.hpp"
#include "modules/monitor/monitor_module.hpp"

extern char** environ;

namespace tarn {
namespace {

namespace monitor = modules::monitor;

constexpr unsigned kGpus = 8;

std::string eight_gpus() {
  std::string text = "{\"driverVersion\": \"550.54.15\", \"gpus\": [";
  for (unsigned i = 0; i < kGpus; ++i) {
    if (i) text += ", ";
    text += "{\"name\": \"NVIDIA H100 80GB HBM3\", \"uuid\": \"GPU-bench-" + std::to_string(i) +
            "\", \"pciBusId\": \"00000000:" + std::to_string(10 + i) +
            ":00.0\", \"memoryTotal\": 85899345920, \"memoryUsed\": 42949672960, "
            "\"utilGpu\": 87, \"utilMemory\": 40, \"temperature\": " +
            std::to_string(70 + i * 3) +
            ", \"powerUsage\": 612340, \"powerLimit\": 700000, "
            "\"clocks\": {\"graphics\": 1980, \"sm\": 1980, \"memory\": 2619}, "
            "\"throttleReasons\": " +
            std::to_string(i % 2 ? 0x4 : 0) +
            ", \"eccCorrected\": 5, \"eccUncorrected\": 0, \"retiredSingleBit\": 0, "
            "\"retiredDoubleBit\": 0, \"retiredPending\": 0, \"pcieReplayCounter\": 1}";
  }
  return text + "]}";
}

struct Session {
  rt::Runtime runtime{1, 4};
  std::shared_ptr<link::CommandContext> ctx = std::make_shared<link::CommandContext>();
  Session() {
    ctx->worker_id = "bench-node";
    ctx->events = link::EventSender::make_queue(runtime.executor());
    ctx->gpu = gpu::make_nvml_backend();
  }
  // Keeps the outbound queue from filling (a full queue would drop with a warning).
  void drain() {
    for (bool got = true; got;) {
      got = false;
      ctx->events.queue()->try_receive(
          [&](boost::system::error_code, link::WsMessage) { got = true; });
    }
  }
};

void BM_TimelineTick(benchmark::State& state) {
  Session s;
  monitor::TimelineState timeline;
  const monitor::TimelineOptions options;
  for (auto _ : state) {
    s.runtime.block_on(monitor::timeline_tick(timeline, *s.ctx, options));
    s.drain();
  }
  state.counters["gpus"] = kGpus;
}
BENCHMARK(BM_TimelineTick)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_Heartbeat(benchmark::State& state) {
  Session s;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    s.runtime.block_on(monitor::send_heartbeat(*s.ctx, seq++));
    s.drain();
  }
  state.counters["gpus"] = kGpus;
}
BENCHMARK(BM_Heartbeat)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

std::filesystem::path fake_nvml_dir() {
  if (const char* dir = std::getenv("TARN_FAKE_NVML_DIR"); dir && *dir) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "fakes" /
         "nvml";
}

// Runs this program again against the fake library; its exit status.
int run_against_fake_nvml(char** argv) {
  const auto lib_dir = fake_nvml_dir();
  if (!std::filesystem::exists(lib_dir / "libnvidia-ml.so.1")) {
    std::fprintf(stderr, "fake NVML library not found in %s (build the fake_nvml target)\n",
                 lib_dir.c_str());
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "monitor-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "nvml.json") << eight_gpus() << "\n";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LD_LIBRARY_PATH=") || kv.starts_with("TARN_FAKE_NVML_CONFIG=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("LD_LIBRARY_PATH=" + lib_dir.string());
  env.push_back("TARN_FAKE_NVML_CONFIG=" + (dir / "nvml.json").string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = -1;
  int status = 1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  if (!std::getenv("TARN_FAKE_NVML_CONFIG")) return tarn::run_against_fake_nvml(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
