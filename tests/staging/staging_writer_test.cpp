// One writer per staging tree: a launch dropped with its session while its model is byte-copied
// from another cache disk stops at its next chunk, places and removes nothing, and the relaunch
// waits for it and publishes the whole tree; during a handover the two worker generations never
// reset or write one repository's staging sibling at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cache/ownership.hpp"
#include "engine/process/equivalents.hpp"
#include "modules/staging/staging_module.hpp"
#include "staging/nfs_fetch.hpp"
#include "staging/operation.hpp"
#include "staging/stage_node.hpp"
#include "support/eventually.hpp"
#include "support/same_content.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/watched_byte_moves.hpp"

namespace tarn::staging {
namespace writer_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace stage_test;

// Byte copies as between two filesystems (no hard link is made), every byte move and every
// directory made or renamed recorded with the blocking job that asked for it. The first job's
// byte move of its second file waits in `hold` before it moves anything.
class CrossDiskCopy : public test::WatchedByteMoves {
 public:
  explicit CrossDiskCopy(std::function<void()> hold)
      : WatchedByteMoves([this](int) { moving(); }, true), hold_(std::move(hold)) {}

  int create_directories(const fs::path& p) override {
    note("made " + p.string());
    return FsOps::create_directories(p);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    note("renamed " + from.string() + " to " + to.string());
    return FsOps::rename(from, to);
  }
  int rename_noreplace(const fs::path& from, const fs::path& to) override {
    note("placed " + from.string() + " as " + to.string());
    return FsOps::rename_noreplace(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    note("exchanged " + a.string() + " with " + b.string());
    return FsOps::exchange(a, b);
  }

  bool held() const { return held_.load(); }
  // What jobs other than the held one did while it was held.
  std::vector<std::string> others_while_held() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    const std::size_t end = released_at_.value_or(steps_.size());
    for (std::size_t i = held_at_.value_or(steps_.size()); i < end; ++i) {
      if (steps_[i].job != first_) out.push_back(steps_[i].what);
    }
    return out;
  }
  // What the held job did once it was let go.
  std::vector<std::string> held_job_after_release() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (std::size_t i = released_at_.value_or(steps_.size()); i < steps_.size(); ++i) {
      if (steps_[i].job == first_) out.push_back(steps_[i].what);
    }
    return out;
  }
  // Whether a job other than the held one made any step.
  bool others_started() const {
    std::lock_guard l(m_);
    for (const auto& s : steps_) {
      if (s.job != first_) return true;
    }
    return false;
  }

 private:
  struct Step {
    std::string what;
    std::string job;
  };

  // The blocking job making a step: its stop flag, kept so that no later job gets its address;
  // work outside such a job is named by its thread.
  std::string job_of() {
    auto flag = rt::blocking_stop_flag();
    if (!flag)
      return fmt::format("thread {}", std::hash<std::thread::id>()(std::this_thread::get_id()));
    flags_.push_back(flag);
    return fmt::format("job {}", static_cast<const void*>(flag.get()));
  }

  void note(std::string what) {
    std::lock_guard l(m_);
    steps_.push_back({std::move(what), job_of()});
  }

  void moving() {
    bool hold = false;
    {
      std::lock_guard l(m_);
      std::string job = job_of();
      if (first_.empty()) first_ = job;
      // Each file takes a move of its bytes and one that finds its end.
      if (job == first_ && ++first_moves_ == 3) {
        hold = true;
        held_at_ = steps_.size();
      }
      steps_.push_back({"byte move", std::move(job)});
    }
    if (!hold) return;
    held_.store(true);
    hold_();
    std::lock_guard l(m_);
    released_at_ = steps_.size();
  }

  std::function<void()> hold_;
  mutable std::mutex m_;
  std::vector<Step> steps_;
  std::vector<std::shared_ptr<const std::atomic<bool>>> flags_;
  std::string first_;
  int first_moves_ = 0;
  std::optional<std::size_t> held_at_;
  std::optional<std::size_t> released_at_;
  std::atomic<bool> held_{false};
};

// A gate the test opens once.
class Gate {
 public:
  void wait() const { opened_.wait(); }
  void open() {
    if (!open_called_.exchange(true)) promise_.set_value();
  }

 private:
  std::atomic<bool> open_called_{false};
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Four files in blobs/ (the snapshot links to them), each its own bytes.
const hubf::Files kTreeFiles = {{"a.safetensors", std::string(300 * 1024, 'a')},
                                {"b.safetensors", std::string(200 * 1024, 'b')},
                                {"c.safetensors", std::string(100 * 1024, 'c')},
                                {"sub/d.json", std::string(50 * 1024, 'd')}};

// Every entry below `dir` (links not followed): its kind, a link's target.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "directory";
    } else {
      out[rel] = "file";
    }
  }
  return out;
}

// The entries of `copy` that differ from `source`'s, by kind, target or bytes.
std::vector<std::string> differences(const fs::path& source, const fs::path& copy) {
  std::vector<std::string> out;
  const auto want = tree_of(source);
  const auto got = tree_of(copy);
  for (const auto& [rel, kind] : want) {
    const auto it = got.find(rel);
    if (it == got.end()) {
      out.push_back(rel + " is missing");
    } else if (it->second != kind) {
      out.push_back(rel + " is a " + it->second);
    } else if (kind == "file" && !test::same_content(source / rel, copy / rel)) {
      out.push_back(rel + " holds other bytes");
    }
  }
  for (const auto& [rel, kind] : got) {
    if (!want.contains(rel)) out.push_back(rel + " is extra");
  }
  return out;
}

// Every file's identity, size and modification time: whatever writes it changes them.
std::map<std::string, std::string> stamps_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), dir).string()] =
        fmt::format("{}:{}:{}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// cmd:launch_recipe of org/m with no manifest (nothing verifies the staged files) on the
// host-process runtime, which has no engine command here: the launch fails right after its
// model is staged.
constexpr std::string_view kLaunch =
    R"({"name":"llm","gpuIds":[],"engine":{"name":"vllm","dockerImage":"sha256:baked",)"
    R"("argsMap":"{\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"}}"},)"
    R"("model":{"hfRepo":"org/m","source":"hub","downloadable":false}})";

// A node with a primary cache and a read-only cache disk holding org/m; its launches go
// through the staging module as the controller's do, on a runtime that outlives each command
// so the test can act while one runs.
struct LaunchNode {
  StgNode node;
  test::ScopedEnv runtime_kind{"TARN_ENGINE_RUNTIME", "process"};
  test::ScopedEnv engine_command{"TARN_PROCESS_ENGINE_COMMAND", std::nullopt};
  modules::staging::StagingModule module;
  fs::path source;
  std::optional<rt::Runtime> runtime;

  LaunchNode() {
    reset_stage_operations_for_testing();
    node.with_extra_disk();
    source = hubf::make_repo(node.extra / "hub", "org/m", kStgRevision, kTreeFiles);
    runtime.emplace(2, 8);
  }
  ~LaunchNode() { reset_stage_operations_for_testing(); }

  rt::Task<link::HandlerResult> launch() {
    auto spawn = [&]() -> rt::Awaitable<rt::Task<link::HandlerResult>> {
      link::RawPayload raw(*json::parse(kLaunch), std::string(kLaunch));
      co_return rt::spawn(module.handle_raw("cmd:launch_recipe", std::move(raw), node.ctx));
    };
    return runtime->block_on(spawn());
  }
  std::string join(const rt::Task<link::HandlerResult>& task) {
    auto joined = runtime->block_on(task.join());
    if (!joined) return "the command ended: " + joined.error().to_string();
    return *joined ? json::write(**joined) : "error: " + joined->error().to_string();
  }
};

// What a launch answers once its model is staged: the engine cannot be started here.
std::string staged_then_no_engine() {
  return "error: " + health::CommandError::unavailable(std::string(engine::kProcessCommandRequired))
                         .to_string();
}

TEST(OneStagingWriter, ARelaunchWaitsForTheDroppedLaunchsCopyWhichStopsAtItsNextChunk) {
  struct Case {
    std::string_view name;
    // An incomplete folder already under the name: the staging takes no claim.
    bool incomplete_folder;
  };
  for (const Case& c : {Case{"a fresh repository", false}, Case{"an incomplete folder", true}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto copy = std::make_shared<CrossDiskCopy>([gate] { gate->wait(); });
    const InstalledFsOps installed(copy);
    // Its runtime ends before the operations it uses go.
    LaunchNode n;
    if (c.incomplete_folder) {
      test::write_text(n.node.dest() / "snapshots" / kStgRevision / "a.safetensors", "partial");
    }
    std::optional<std::string> relaunched;
    std::vector<std::string> others_while_held;
    std::map<std::string, std::string> published;
    {
      // On every way out: the runtime's end waits for the held copy.
      const std::unique_ptr<Gate, void (*)(Gate*)> open_at_end(gate.get(),
                                                               [](Gate* g) { g->open(); });
      const auto first = n.launch();
      ASSERT_TRUE(test::eventually([&] { return copy->held(); }))
          << "the launch never reached its byte copy";
      // The session drops: its command tasks are aborted, and the controller relaunches.
      first.abort();
      const auto second = n.launch();
      // The relaunch has every chance to start writing beside the held copy.
      (void)test::eventually([&] { return copy->others_started() || second.is_finished(); },
                             2000ms);
      gate->open();
      EXPECT_EQ(n.join(first), "the command ended: aborted");
      relaunched = n.join(second);
      others_while_held = copy->others_while_held();
      published = stamps_of(n.node.dest());
    }
    // Whatever the dropped launch's job still did has ended with the runtime.
    n.runtime.reset();

    EXPECT_EQ(*relaunched, staged_then_no_engine());
    EXPECT_EQ(joined(others_while_held), "") << "the relaunch wrote beside the dropped copy";
    EXPECT_EQ(joined(copy->held_job_after_release()), "")
        << "the dropped launch's job went on after its next chunk";
    EXPECT_EQ(joined(differences(n.source, n.node.dest())), "");
    EXPECT_EQ(stamps_of(n.node.dest()), published) << "a file changed after publication";
    const std::string record = test::read_text(cache::repo_lock_path(n.node.dest()));
    EXPECT_NE(record.find(R"("source":"extra")"), std::string::npos)
        << "the relaunch did not complete the repository: " << record;
  }
}

// The previous generation re-stages an incomplete folder (no claim, so no record to see) and
// is held in the middle of its byte copy; the replacement, asked for the same repository
// before it holds the node, neither resets nor writes the staging sibling the previous one is
// filling, and says who is staging. Let go, the previous generation publishes the whole tree.
TEST(OneStagingWriter, DuringAHandoverTheReplacementLeavesTheStagingSiblingToThePreviousWorker) {
  StgNode node;
  node.with_extra_disk();
  const fs::path source = hubf::make_repo(node.extra / "hub", "org/m", kStgRevision, kTreeFiles);
  test::write_text(node.dest() / "snapshots" / kStgRevision / "a.safetensors", "partial");
  const fs::path held = node.tmp / "held";
  const fs::path go = node.tmp / "go";
  const fs::path answer = node.tmp / "answer";
  const fs::path staging = nfs_repo_staging_dir(node.dest());
  const pid_t previous = ::fork();
  ASSERT_GE(previous, 0);
  if (previous == 0) {
    cache::FsOps::install_for_testing(std::make_shared<CrossDiskCopy>([&] {
      test::write_text(held, "");
      if (!test::eventually([&] { return fs::exists(go); })) ::_exit(4);
    }));
    test::write_text(answer, stg_error(node.stage(node.model(false, false))));
    ::_exit(0);
  }
  const bool copying = test::eventually([&] { return fs::exists(held); });
  std::optional<std::string> refused;
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  if (copying) {
    before = stamps_of(staging);
    before["."] = std::to_string(inode_of(staging));
    OtherGenerationStages handover(cache::OtherGeneration::Previous);
    refused = stg_error(node.stage(node.model(false, false)));
    after = stamps_of(staging);
    after["."] = std::to_string(inode_of(staging));
  }
  test::write_text(go, "");
  int status = 0;
  ASSERT_EQ(::waitpid(previous, &status, 0), previous);
  ASSERT_TRUE(copying) << "the previous generation never reached its byte copy";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(*refused, staged_elsewhere("previous"));
  EXPECT_EQ(after, before) << "the replacement touched the previous generation's staging tree";
  EXPECT_EQ(test::read_text(answer), "(staged)");
  EXPECT_EQ(joined(differences(source, node.dest())), "");
  EXPECT_FALSE(fs::exists(staging));
}

// A re-staging of a folder takes no claim, so nothing under the name shows that the other
// generation is staging it: during a handover, on either side and from every source, it
// refuses before it resets or writes any staging directory of the repository.
TEST(OneStagingWriter, DuringAHandoverNoRestagingTouchesTheRepositorysStagingDirectories) {
  struct Case {
    std::string_view source;
    cache::OtherGeneration other;
    std::string_view generation;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"link", cache::OtherGeneration::Previous, "previous"},
                                   {"link", cache::OtherGeneration::Replacement, "replacement"},
                                   {"origin copy", cache::OtherGeneration::Previous, "previous"},
                                   {"plan", cache::OtherGeneration::Replacement, "replacement"}}) {
    SCOPED_TRACE(fmt::format("{}, {}", c.source, c.generation));
    StgNode node;
    engine::ModelRef model = node.model(false, false);
    std::optional<engine::ModelSourcePlan> plan;
    if (c.source == "link") {
      node.with_extra_disk();
      node.repo_in(node.extra);
    } else if (c.source == "origin copy") {
      node.with_origin();
      node.repo_in(node.origin);
    } else {
      const fs::path file = node.tmp / "w.safetensors";
      test::write_text(file, kStgWeights);
      model = node.model(true, false);
      model.revision = kStgRevision;
      // Never asked: the refusal comes first.
      plan = stg_one_file_plan(
          file,
          {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, "http://127.0.0.1:9/w.safetensors"});
    }
    const fs::path hub = node.primary / "hub";
    test::write_text(node.dest() / "snapshots" / kStgRevision / "other.bin", "partial");
    // What the other generation has staged so far, in each staging directory of the repository.
    const std::vector<fs::path> staged = {
        nfs_repo_staging_dir(node.dest()) / "blobs/0",
        cache::staging_dir_for(node.dest(), kStgRevision) / "blobs/0",
        hub / ".staging-tmp" / "models--org--m" / kStgRevision / "w.safetensors"};
    for (const auto& f : staged) test::write_text(f, "theirs");
    const auto stamps = stamps_of(hub);
    {
      OtherGenerationStages handover(c.other);
      EXPECT_EQ(stg_error(node.stage(model, plan)), staged_elsewhere(c.generation));
    }
    EXPECT_EQ(stamps_of(hub), stamps) << "the hub changed";
    for (const auto& f : staged) EXPECT_EQ(test::read_text(f), "theirs") << f;
  }
}

}  // namespace writer_tests
}  // namespace tarn::staging
