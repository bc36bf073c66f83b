// A node for model staging tests: a primary cache, optionally a read-only cache disk and a
// path origin, named by a manifest file; the model and manifests they stage; the file
// operations a test installs and the side of a handover it plays.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "cache/generations.hpp"
#include "cache/ownership.hpp"
#include "cache/publish.hpp"
#include "cache/weights.hpp"
#include "health/health_endpoint.hpp"
#include "link/module.hpp"
#include "manifest/store.hpp"
#include "staging/download_support.hpp"
#include "staging/inventory.hpp"
#include "staging/stage_model.hpp"
#include "support/hub_fixture.hpp"
#include "support/queued_events.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_print.hpp"

namespace tarn::staging::stage_test {

namespace fs = std::filesystem;
namespace hubf = cache::hub_fixture;

inline const std::string kStgRevision = hubf::revision_of(7);
inline const std::string kStgWeights = std::string(5000, 'w');

inline cache::WeightsManifest stg_manifest_of(const std::string& content) {
  test::TempDir t;
  test::write_text(t / "f", content);
  cache::WeightsManifest m;
  m.files = {
      {"w.safetensors",
       *cache::sha256_file_with_progress(
           t / "f", [](std::uint64_t) -> std::expected<void, cache::WeightsError> { return {}; }),
       content.size()}};
  m.total_size = content.size();
  m.root_sha256 = cache::compute_root_sha256(m.files);
  return m;
}

// A plan of the one file w.safetensors, whose content is `file`'s, fetched from `source`.
inline engine::ModelSourcePlan stg_one_file_plan(const fs::path& file,
                                                 engine::ModelSourceRef source) {
  engine::ModelSourcePlan plan;
  plan.files.push_back(
      {"w.safetensors",
       static_cast<std::uint64_t>(fs::file_size(file)),
       {engine::ModelFileIntegrity::Algorithm::Sha256, download_support::sha256sum_of(file)},
       {std::move(source)}});
  return plan;
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

using test::tree_print;

// A node with a primary cache, optionally a read-only cache disk and a path origin, named
// by a manifest file; no Docker engine unless a test says otherwise.
struct StgNode {
  test::TempDir tmp;
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "etc/manifest.json").string()};
  test::ScopedEnv shared_env{"TARN_MODELS_SHARED_PATH", std::nullopt};
  test::ScopedEnv cache_env{"TARN_CACHE_HOST_PATH", std::nullopt};
  test::ScopedEnv runtime_env{"TARN_ENGINE_RUNTIME", "docker"};
  test::ScopedEnv docker_env{"DOCKER_HOST", "unix://" + (tmp / "absent.sock").string()};
  fs::path primary = tmp / "primary";
  fs::path extra = tmp / "extra";
  fs::path origin = tmp / "origin";
  manifest::Manifest m;
  boost::asio::io_context io;
  link::CommandContext ctx;
  int advice_calls = 0;

  StgNode() {
    fs::create_directories(tmp / "etc");
    fs::create_directories(primary);
    m.data_root = "/data";
    manifest::CacheDisk disk;
    disk.host_path = primary.string();
    m.cache_disks.push_back(disk);
    ctx.worker_id = "node-1";
    ctx.manifest_path = tmp / "etc/manifest.json";
    ctx.events = link::EventSender::make_queue(io.get_executor(), 1024);
    reset_snapshots_for_testing();
    write();
  }
  ~StgNode() { reset_snapshots_for_testing(); }

  void write() { EXPECT_TRUE(manifest::write_manifest(m, ctx.manifest_path)); }
  void with_extra_disk() {
    fs::create_directories(extra / "hub");
    manifest::CacheDisk disk;
    disk.host_path = extra.string();
    disk.read_only = true;
    m.cache_disks.push_back(disk);
    write();
  }
  void with_origin() {
    fs::create_directories(origin / "hub");
    m.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.string()}};
    write();
  }
  fs::path repo_in(const fs::path& root, const std::string& content = kStgWeights) {
    return hubf::make_repo(root / "hub", "org/m", kStgRevision, {{"w.safetensors", content}});
  }
  fs::path dest() const { return primary / "hub" / "models--org--m"; }

  engine::ModelRef model(bool downloadable = false, bool with_manifest = true) const {
    engine::ModelRef r;
    r.hf_repo = "org/m";
    r.source = "hub";
    r.downloadable = downloadable;
    if (with_manifest) r.manifest = cache::to_json(stg_manifest_of(kStgWeights));
    return r;
  }

  StageContext context() {
    StageContext c;
    c.target = ctx.event_target();
    c.manifest_path = ctx.manifest_path;
    c.advice =
        [this](std::string, double, std::vector<cache::EvictionCandidate>,
               std::chrono::steady_clock::duration) -> rt::Awaitable<std::vector<AllowedEviction>> {
      ++advice_calls;
      co_return std::vector<AllowedEviction>{};
    };
    return c;
  }

  std::expected<StagedModel, health::CommandError> stage(
      engine::ModelRef r, std::optional<engine::ModelSourcePlan> plan = std::nullopt,
      std::shared_ptr<StageOperation> op = nullptr, std::optional<std::string> op_id = std::nullopt,
      bool direct = false, TargetStorage target = TargetStorage::Primary) {
    return test::run(stage_model(context(), std::move(r), std::nullopt, std::move(op_id),
                                 std::move(plan), std::move(op), direct, target),
                     4);
  }

  std::vector<json::Value> activities() {
    return test::take_queued_payloads(ctx.events, "worker:activity");
  }
};

inline std::string stg_error(const std::expected<StagedModel, health::CommandError>& r) {
  return r ? std::string("(staged)") : r.error().to_string();
}

// A manifest of several files with the given contents.
inline cache::WeightsManifest stg_manifest_of_files(
    const std::vector<std::pair<std::string, std::string>>& files) {
  cache::WeightsManifest m;
  for (const auto& [path, content] : files) {
    test::TempDir t;
    test::write_text(t / "f", content);
    m.files.push_back(
        {path,
         *cache::sha256_file_with_progress(
             t / "f", [](std::uint64_t) -> std::expected<void, cache::WeightsError> { return {}; }),
         content.size()});
    m.total_size += content.size();
  }
  m.root_sha256 = cache::compute_root_sha256(m.files);
  return m;
}

// The plain operations again once the test's own work has ended.
struct InstalledFsOps {
  explicit InstalledFsOps(std::shared_ptr<cache::FsOps> ops) {
    cache::FsOps::install_for_testing(std::move(ops));
  }
  ~InstalledFsOps() { cache::FsOps::install_for_testing(nullptr); }
};

// Plays one side of a handover for the length of a test: the other generation of the worker
// may be staging into the node's caches.
class OtherGenerationStages {
 public:
  explicit OtherGenerationStages(cache::OtherGeneration other) {
    if (other == cache::OtherGeneration::Previous) cache::expect_previous_generation();
    if (other == cache::OtherGeneration::Replacement) health::HealthYieldSignal::global().arm();
  }
  ~OtherGenerationStages() {
    cache::reset_generations_for_testing();
    health::HealthYieldSignal::global().disarm();
  }
};

// A failing disk or a soft mount under the weights check: once armed, the first stat or block
// read (`where`) of a file named `name` fails with `error`, once.
class OneReadFails {
 public:
  OneReadFails(std::string name, cache::WeightsRead where, int error, bool armed = true)
      : name_(std::move(name)), where_(where), error_(error), armed_(armed) {
    cache::set_weight_read_hook_for_testing(
        [this](cache::WeightsRead where, const fs::path& p, int& error) {
          if (where != where_ || p.filename() != name_ || !armed_.load()) return;
          if (!fired_.exchange(true)) error = error_;
        });
  }
  ~OneReadFails() { cache::set_weight_read_hook_for_testing({}); }
  void arm() { armed_ = true; }
  bool fired() const { return fired_.load(); }
  // What the staging answers: the step's word, the file's path and the error.
  std::string text(const fs::path& file) const {
    return fmt::format("{} {}: {}", where_ == cache::WeightsRead::Stat ? "stat" : "read",
                       file.string(), core::IoError::from_errno(error_).to_string());
  }

 private:
  const std::string name_;
  const cache::WeightsRead where_;
  const int error_;
  std::atomic<bool> armed_;
  std::atomic<bool> fired_{false};
};

inline std::string staged_elsewhere(std::string_view generation, std::string_view repo = "org/m") {
  return fmt::format(
      "Model \"{}\" is being staged by the {} worker during its handover; try again once the "
      "handover has ended",
      repo, generation);
}

}  // namespace tarn::staging::stage_test
