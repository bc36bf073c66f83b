// Another writer's file or tree put under a staged name while the code under test publishes
// it: the file operations that sync the staged name (the last step before its rename) first
// rename the other writer's one in under that name.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>

#include "cache/publish.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

// What another writer puts under a staged file's name: `content`, written beside it and
// renamed in, as a writer that starts the file afresh does.
inline void put_foreign_file(const std::filesystem::path& p, const std::string& content) {
  const std::filesystem::path made = p.string() + ".foreign";
  write_text(made, content);
  std::filesystem::rename(made, p);
}

// Once, as `name` is synced: `foreign` renamed in under it. A directory there is moved to
// "{name}.aside" first (a rename cannot replace a directory that holds anything).
class ReplaceWhenSynced final : public cache::FsOps {
 public:
  ReplaceWhenSynced(std::filesystem::path name, std::filesystem::path foreign)
      : name_(std::move(name)), foreign_(std::move(foreign)) {}
  int sync(const std::filesystem::path& p) override {
    if (p == name_ && !replaced_.exchange(true)) {
      if (std::filesystem::is_directory(name_))
        std::filesystem::rename(name_, name_.string() + ".aside");
      std::filesystem::rename(foreign_, name_);
    }
    return FsOps::sync(p);
  }
  bool replaced() const { return replaced_.load(); }

 private:
  std::filesystem::path name_;
  std::filesystem::path foreign_;
  std::atomic<bool> replaced_{false};
};

}  // namespace tarn::test
