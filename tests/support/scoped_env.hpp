// Sets (or, with nullopt, removes) an environment variable for the scope of a test and
// restores what was there before.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarn::test {

struct ScopedEnv {
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tarn::test
