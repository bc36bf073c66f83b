// Runs a test body against fake platform libraries through the real loader path.
//
// The dynamic loader reads LD_LIBRARY_PATH once at process start, so a test that wants
// dlopen() to find a fake runs its body in a child: the same test binary started again
// with only this test selected, LD_LIBRARY_PATH pointing at the fakes' directories and each
// fake's configuration file named in its variable. "${DIR}" in a configuration becomes the
// child's temporary directory, which holds every configuration file.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tarn::test {

struct FakeLibrary {
  const char* lib_dir;      // where the fake library is built
  const char* config_var;   // the variable naming its configuration file
  const char* config_file;  // the file's name in the child's directory
  std::string config_json;
};

inline std::string expand_fake_dir(std::string text, const std::filesystem::path& dir) {
  for (std::size_t at; (at = text.find("${DIR}")) != std::string::npos;) {
    text.replace(at, 6, dir.string());
  }
  return text;
}

// True in the child (run the test body); false in the parent after it has checked that the
// child passed. `child_var` marks the child; the first library's directory gets the
// "child-ran" marker.
inline bool in_fake_library_child(const char* child_var, const std::vector<FakeLibrary>& libs) {
  if (std::getenv(child_var)) {
    if (const char* cfg = std::getenv(libs.front().config_var)) {
      std::ofstream(std::filesystem::path(cfg).parent_path() / "child-ran") << "1";
    }
    return true;
  }
  TempDir dir;
  std::string lib_path = "LD_LIBRARY_PATH=";
  for (std::size_t i = 0; i < libs.size(); ++i) {
    write_text(dir / libs[i].config_file, expand_fake_dir(libs[i].config_json, dir.path()));
    lib_path += (i ? ":" : "") + std::string(libs[i].lib_dir);
  }
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) {
    lib_path += std::string(":") + old;
  }

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LD_LIBRARY_PATH=") || kv.starts_with("TARN_FAKE_") ||
        kv.starts_with("GTEST_OUTPUT=") || kv.starts_with("XML_OUTPUT_FILE=")) {
      continue;
    }
    env_store.emplace_back(kv);
  }
  env_store.push_back(lib_path);
  for (const FakeLibrary& lib : libs) {
    env_store.push_back(std::string(lib.config_var) + "=" + (dir / lib.config_file).string());
  }
  env_store.push_back(std::string(child_var) + "=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << "could not start the child test process";
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its child process (output above), status " << status;
  EXPECT_TRUE(std::filesystem::exists(dir / "child-ran")) << "the child did not run " << filter;
  return false;
}

}  // namespace tarn::test
