// Runs a program without a shell and collects what it printed: its own process group,
// standard input from /dev/null, no inherited descriptor beyond 0–2.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarn::core {

struct CapturedRun {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string out;
  std::string err;
};

// Waits for the program to end, however long it takes; a bare name is found on PATH.
std::expected<CapturedRun, IoError> run_captured(const std::string& program,
                                                 const std::vector<std::string>& args);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tarn::core
