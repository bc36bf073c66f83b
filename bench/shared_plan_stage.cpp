// A plan staged into the shared origin where the model already stands whole (a path origin,
// one file of the plan, no weights manifest): the staging answers at the existing-copy check.
// Times a first plan and a second one after it, each as one staging call, and prints both. What
// a plan pays there for a file that stands: its bytes against the plan's digest, or the
// marker's word for them once a plan has hashed them. Asserts nothing.
//
//   build-bench/bench/bench_shared_plan_stage [GiB] [rounds]      (default 4 GiB, 3 rounds)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_files.hpp"
#include "cache/ownership.hpp"
#include "cache/weights.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "manifest/store.hpp"
#include "staging/stage_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn;
using Clock = std::chrono::steady_clock;

const std::string kRevision(40, 'a');

std::string sha256_of(const fs::path& p) {
  auto d = cache::sha256_file_with_progress(
      p, [](std::uint64_t) -> std::expected<void, cache::WeightsError> { return {}; });
  return d ? *d : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = gib << 30;
  std::string tmpl = (fs::temp_directory_path() / "tarn-shared-plan-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  ::setenv("TARN_ENGINE_RUNTIME", "docker", 1);
  ::setenv("DOCKER_HOST", ("unix://" + (dir / "absent.sock").string()).c_str(), 1);
  fs::create_directories(dir / "primary");
  fs::create_directories(dir / "origin" / "hub");
  manifest::Manifest m;
  m.data_root = "/data";
  manifest::CacheDisk disk;
  disk.host_path = (dir / "primary").string();
  m.cache_disks.push_back(disk);
  m.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{(dir / "origin").string()}};
  const fs::path manifest_path = dir / "manifest.json";
  if (!manifest::write_manifest(m, manifest_path)) return 1;

  const fs::path repo = dir / "origin" / "hub" / "models--org--m";
  const fs::path snapshot = repo / "snapshots" / kRevision;
  fs::create_directories(snapshot);
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << kRevision;
  std::ofstream(cache::repo_lock_path(repo))
      << cache::lock_record_json("org/m", kRevision, "node-0", "upstream");
  const fs::path file = snapshot / "model.safetensors";
  std::printf("writing %llu GiB ...\n", static_cast<unsigned long long>(gib));
  bench_files::write_bytes(file, size, 'm');

  engine::ModelSourcePlan plan;
  plan.files.push_back(
      {"model.safetensors",
       size,
       {engine::ModelFileIntegrity::Algorithm::Sha256, sha256_of(file)},
       {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, "http://127.0.0.1:9/unused"}}});
  engine::ModelRef model;
  model.hf_repo = "org/m";
  model.source = "hub";
  model.downloadable = true;
  model.revision = kRevision;

  rt::Runtime runtime(4, 4);
  const auto stage_once = [&](std::string_view node) {
    staging::StageContext ctx;
    ctx.target = core::EventTarget{std::string(node), nullptr};
    ctx.manifest_path = manifest_path;
    const auto t = Clock::now();
    auto staged =
        runtime.block_on(staging::stage_model(ctx, model, std::nullopt, std::nullopt, plan, nullptr,
                                              false, staging::TargetStorage::Shared));
    const double secs = std::chrono::duration<double>(Clock::now() - t).count();
    if (!staged) std::printf("staging failed: %s\n", staged.error().to_string().c_str());
    return secs;
  };
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with no plan's word for the file.
    cache::remove_verification_marker(snapshot);
    fs::remove(cache::verification_marker_path(snapshot));
    const double first = stage_once("node-1");
    const double second = stage_once("node-2");
    std::printf("round %d: first plan %.3f s, second plan %.3f s\n", round + 1, first, second);
  }
  fs::remove_all(dir);
  return 0;
}
