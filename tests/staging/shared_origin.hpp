// Stagings into the shared origin as the stage commands of several nodes run them: each a task
// of its own on one runtime, answering when it ends; and what a tree there holds, read back
// without following its links.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/rt.hpp"
#include "staging/operation.hpp"
#include "staging/stage_model.hpp"
#include "staging/stage_node.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging::stage_test {

using Staged = std::expected<StagedModel, health::CommandError>;

inline fs::path shared_repo(const StgNode& node) {
  return node.origin / "hub" / "models--org--m";
}

// Called with the staging's answer on the runtime, before anyone joins the task.
using AnswerSeen = std::function<void(const Staged&)>;

inline rt::Awaitable<Staged> answered_to(rt::Awaitable<Staged> staging, AnswerSeen seen) {
  Staged answer = co_await std::move(staging);
  if (seen) seen(answer);
  co_return answer;
}

// The staging of node `node_id` into the shared origin, spawned on the runtime.
inline rt::Task<Staged> spawn_shared_staging(rt::Runtime& runtime, StageContext context,
                                             std::string_view node_id, engine::ModelRef model,
                                             std::optional<engine::ModelSourcePlan> plan,
                                             AnswerSeen seen = {}) {
  context.target.node_id = std::string(node_id);
  // With an operation, as a stage command has: its connection limit lets a large file be
  // fetched in ranged parts.
  auto op = StageOperation::make(ModelTarget{"org/m", TargetStorage::Shared}, {}, {});
  auto start = [&]() -> rt::Awaitable<rt::Task<Staged>> {
    co_return rt::spawn(
        answered_to(stage_model(std::move(context), std::move(model), std::nullopt, std::nullopt,
                                std::move(plan), std::move(op), false, TargetStorage::Shared),
                    std::move(seen)));
  };
  return runtime.block_on(start());
}

inline Staged joined(rt::Runtime& runtime, rt::Task<Staged>& task) {
  auto ended = runtime.block_on(task.join());
  if (!ended) return std::unexpected(health::CommandError::message("the staging task was lost"));
  return std::move(*ended);
}

// Every entry below `dir` (links not followed) with its inode and its bytes, or a link's
// target: what another writer's revision must keep.
inline std::map<std::string, std::string> files_with_inodes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = fmt::format("inode {} {}", st.st_ino, test::read_text(it->path()));
    }
  }
  return out;
}

}  // namespace tarn::staging::stage_test
