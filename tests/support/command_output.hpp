// A shell command's standard output, read whole, for tests that check what a command-line tool
// says.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace tarn::test {

// What a shell command wrote to its standard output, and its status as pclose gives it (-1
// when it could not be started).
inline std::pair<std::string, int> command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {out, -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, ::pclose(p)};
}

// Runs a shell command and returns its standard output.
inline std::string capture(const std::string& command) {
  return command_output(command).first;
}

}  // namespace tarn::test
