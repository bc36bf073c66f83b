// Collects the worker's JSON log lines in a file of a temporary directory while alive.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : path_(dir.path() / "log.jsonl") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    log::Output out;
    out.format = log::Format::Json;
    out.fd = fd_;
    log::install_logger(out);
  }
  ~LogCapture() {
    log::install_logger(log::Output{});
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const { return count(text) > 0; }
  // How many times `text` occurs in the lines so far.
  std::size_t count(std::string_view text) const {
    const std::string all = read_text(path_);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tarn::test
