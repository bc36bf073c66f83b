// File operations whose every byte move of a copy first calls the test's function with the
// file it reads from, where the test counts, records or holds the copy; optionally byte
// copies only, as between two filesystems (no hard link is made).
#pragma once

#include <cerrno>
#include <functional>

#include "cache/publish.hpp"

namespace tarn::test {

class WatchedByteMoves : public cache::FsOps {
 public:
  explicit WatchedByteMoves(std::function<void(int in)> before, bool cross_disk = false)
      : before_(std::move(before)), cross_disk_(cross_disk) {}

  int link_at(int from_dir, const char* name, int to_dir) override {
    return cross_disk_ ? EXDEV : FsOps::link_at(from_dir, name, to_dir);
  }
  ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off,
                          std::size_t len) override {
    before_(in);
    return FsOps::copy_file_range(in, in_off, out, out_off, len);
  }
  ssize_t sendfile(int out, int in, off_t* in_off, std::size_t len) override {
    before_(in);
    return FsOps::sendfile(out, in, in_off, len);
  }

 private:
  std::function<void(int in)> before_;
  bool cross_disk_;
};

}  // namespace tarn::test
