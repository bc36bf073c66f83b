/*
 * Checks how the engine runtime kind follows from an environment variable and how a
 * comma-separated list of GPU ids is read.
 */
#include "engine/runtime_kind.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tarn::engine {
namespace {

// Sets the variable for one scope, or removes it for null. The destructor unsets it and does not
// bring back an earlier value.
struct RuntimeEnv {
  explicit RuntimeEnv(const char* value) {
    if (value) {
      setenv("TARN_ENGINE_RUNTIME", value, 1);
    } else {
      unsetenv("TARN_ENGINE_RUNTIME");
    }
  }
  ~RuntimeEnv() { unsetenv("TARN_ENGINE_RUNTIME"); }
};

TEST(EngineRuntimeKind, IsProcessOnlyForProcessIgnoringCase) {
  struct Case {
    const char* value;
    std::string_view kind;
  };
  // Only letter case is forgiven: a leading blank, extra letters or a byte that is not valid UTF-8
  // all lead to docker.
  for (const Case& c : std::initializer_list<Case>{{nullptr, "docker"},
                                                   {"", "docker"},
                                                   {"process", "process"},
                                                   {"PROCESS", "process"},
                                                   {"Process", "process"},
                                                   {" process", "docker"},
                                                   {"processes", "docker"},
                                                   {"docker", "docker"},
                                                   {"\xff", "docker"}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    RuntimeEnv env(c.value);
    EXPECT_EQ(engine_runtime_kind(), c.kind);
  }
}

TEST(ParseGpuIdList, SkipsPiecesThatAreNotDecimalNumbers) {
  struct Case {
    std::string_view text;
    std::vector<std::uint32_t> ids;
  };
  // A bad piece is dropped by itself, and the others keep their order, so " 3 , 1 ,x, 2" gives 3,
  // 1, 2. 4294967295 is the largest unsigned 32-bit number; one more is skipped, not wrapped to 0.
  for (const Case& c : std::initializer_list<Case>{{"", {}},
                                                   {"0", {0}},
                                                   {"0,1,2", {0, 1, 2}},
                                                   {" 3 , 1 ,x, 2", {3, 1, 2}},
                                                   {"1,,2", {1, 2}},
                                                   {"-1,0x2,4294967296,4294967295", {4294967295u}},
                                                   {"1.5,7", {7}},
                                                   {"GPU-abc,5", {5}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_gpu_id_list(c.text), c.ids);
  }
}

}  // namespace
}  // namespace tarn::engine
