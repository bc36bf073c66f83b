// A failing disk or a soft mount under the looks at a repository in the shared origin: the
// first read of one kind (its refs listing, a ref's text, a stat) of exactly one path fails
// with the given error, once; every other read, and that one again, goes through.
#pragma once

#include <atomic>
#include <filesystem>

#include "cache/roots.hpp"

namespace tarn::test {

class OneRepoReadFails {
 public:
  OneRepoReadFails(cache::RepoRead where, std::filesystem::path path, int error)
      : where_(where), path_(std::move(path)), error_(error) {
    cache::set_repo_read_hook_for_testing(
        [this](cache::RepoRead where, const std::filesystem::path& p, int& error) {
          if (where != where_ || p != path_) return;
          if (!fired_.exchange(true)) error = error_;
        });
  }
  OneRepoReadFails(const OneRepoReadFails&) = delete;
  OneRepoReadFails& operator=(const OneRepoReadFails&) = delete;
  ~OneRepoReadFails() { cache::set_repo_read_hook_for_testing({}); }
  bool fired() const { return fired_.load(); }

 private:
  const cache::RepoRead where_;
  const std::filesystem::path path_;
  const int error_;
  std::atomic<bool> fired_{false};
};

}  // namespace tarn::test
