/*
 * Checks the commands that lock clocks, limit power and report GPU details, with a recording
 * backend in place of NVML. Fixture writes a fake process status file and passes its path to the
 * module, so privileges can be varied without changing those of the test. A JSON payload goes
 * through run() to the handler; tests then compare the reply text and the backend writes, in
 * order. The remaining tests cover module status and the helpers that explain why NVML writes
 * would fail.
 */
#include "modules/hwctl/hwctl_module.hpp"

#include <gtest/gtest.h>

#include "recording_backend.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::hwctl {
namespace {

using test::RecordingBackend;

// Effective uid 0 and a capability mask with bit 21, CAP_SYS_ADMIN, set: the state in which no
// write blocker is reported.
constexpr const char* kRootStatus =
    "Name:\ttarnwell\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n";

// Member order matters: status is built from dir. Modules made here call back into the fixture for
// the runtime, so they must not outlive it.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<RecordingBackend> gpu = std::make_shared<RecordingBackend>();
  std::string runtime = "docker";
  std::filesystem::path status = dir / "status";
  link::CommandContext ctx;

  // GPU 0 is a model with a known bench clock, GPU 1 one without. The last two numbers are the
  // lowest and highest power limit in watts, to which requests are clamped.
  explicit Fixture(const char* proc_status = kRootStatus) {
    test::write_text(status, proc_status);
    gpu->gpus = {test::details_of(0, "NVIDIA A100-SXM4-80GB", 100.0, 400.0),
                 test::details_of(1, "NVIDIA GeForce GTX 1080", 90.0, 450.0)};
    ctx.gpu = gpu;
  }

  HwctlModule module() {
    return HwctlModule([this] { return runtime; }, status);
  }

  // Builds a new module for each call, so what carries over between calls is the fixture's state
  // alone. Unparsable JSON fails the test and is replaced by null, which avoids reading an empty
  // result.
  link::HandlerResult run(std::string_view command, std::string_view payload) {
    auto m = module();
    auto value = json::parse(payload);
    EXPECT_TRUE(value) << payload;
    return test::run(m.handle(command, value ? *value : json::Value(nullptr), ctx));
  }
};

// Folds success and failure into one string, so that a table needs a single expected column.
std::string text(const link::HandlerResult& r) {
  return r ? json::write(*r) : r.error().to_string();
}

TEST(HwctlHostNvidia, PayloadTable) {
  struct Case {
    std::string_view payload;
    std::string_view result;
    std::vector<std::string> writes;
  };
  // Bench uses the model's clock, 1200 for GPU 0, unless mhz is given. An unknown model is an
  // error only if no power limit is requested either. Target "max" ignores mhz and watts, resets
  // the clocks and sets the highest power limit; GPU 7 has no record, so it is reset alone. Target
  // "unlock" just resets. Persistence mode is enabled before a lock but not before a reset or a
  // power limit.
  const std::vector<Case> cases{
      {R"({"gpuIndex":0,"target":"bench"})",
       R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null}})",
       {"set_persistence_mode 0 1", "lock_clocks 0 1200 1200"}},
      {R"({"gpuIndex":1,"target":"bench"})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)",
       {}},
      {R"({"gpuIndex":1,"target":"bench","mhz":1400})",
       R"({"ok":true,"gpuIndex":1,"applied":{"reset":false,"lockMinMhz":1400,"lockMaxMhz":1400,"powerW":null}})",
       {"set_persistence_mode 1 1", "lock_clocks 1 1400 1400"}},
      {R"({"gpuIndex":1,"target":"bench","watts":300})",
       R"({"ok":true,"gpuIndex":1,"applied":{"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":300}})",
       {"set_power_limit 1 300"}},
      {R"({"gpuIndex":1,"target":"max","mhz":900,"watts":5})",
       R"({"ok":true,"gpuIndex":1,"applied":{"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":450}})",
       {"reset_clocks 1", "set_power_limit 1 450"}},
      {R"({"gpuIndex":7,"target":"max"})",
       R"({"ok":true,"gpuIndex":7,"applied":{"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null}})",
       {"reset_clocks 7"}},
      {R"({"gpuIndex":0,"target":"unlock","mhz":1000})",
       R"({"ok":true,"gpuIndex":0,"applied":{"reset":true,"lockMinMhz":null,"lockMaxMhz":null,"powerW":null}})",
       {"reset_clocks 0"}},
      {R"({"gpuIndex":1,"watts":1000})",
       R"({"ok":true,"gpuIndex":1,"applied":{"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":450}})",
       {"set_power_limit 1 450"}},
      {R"({"gpuIndex":1,"watts":10.4})",
       R"({"ok":true,"gpuIndex":1,"applied":{"reset":false,"lockMinMhz":null,"lockMaxMhz":null,"powerW":90}})",
       {"set_power_limit 1 90"}},
      {R"({"gpuIndex":1,"watts":0})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)",
       {}},
      {R"({"gpuIndex":1,"watts":-50})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)",
       {}},
      {R"({"gpuIndex":1,"watts":"300"})",
       "bad payload: could not build nvidia args (unknown GPU model; pass mhz)",
       {}},
      {R"({"gpuIndex":0,"maxMhz":1500.4})",
       R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":0,"lockMaxMhz":1500,"powerW":null}})",
       {"set_persistence_mode 0 1", "lock_clocks 0 0 1500"}},
      {R"({"gpuIndex":0,"mhz":1350.5,"maxMhz":1500,"watts":250.5})",
       R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":1351,"lockMaxMhz":1351,"powerW":251}})",
       {"set_persistence_mode 0 1", "lock_clocks 0 1351 1351", "set_power_limit 0 251"}},
      {R"({"gpuIndex":0,"mhz":-20})",
       R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":0,"lockMaxMhz":0,"powerW":null}})",
       {"set_persistence_mode 0 1", "lock_clocks 0 0 0"}},
      {R"({"gpuIndex":0,"target":7,"mhz":1000})",
       R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":1000,"lockMaxMhz":1000,"powerW":null}})",
       {"set_persistence_mode 0 1", "lock_clocks 0 1000 1000"}},
      {R"({"gpuIndex":"0"})", "bad payload: gpuIndex is required", {}},
      {R"({"gpuIndex":-1,"mhz":1000})", "bad payload: gpuIndex is required", {}},
      {R"({"gpuIndex":0.0,"mhz":1000})", "bad payload: gpuIndex is required", {}},
      {R"({"mhz":1000})", "bad payload: gpuIndex is required", {}},
      {R"([1])", "bad payload: gpuIndex is required", {}},
      {R"({"gpuIndex":0,"target":"turbo"})", "bad payload: unknown target: turbo", {}},
  };
  // Number handling in the rows: watts of 1000 and 10.4 become 450 and 90 on GPU 1, while zero,
  // negative or string watts count as absent. Halves round up, 1350.5 to 1351, and a negative mhz
  // becomes 0. With mhz present maxMhz is ignored; alone it locks the range from 0 to that value.
  // A target that is not a string counts as absent, whereas an unknown string is refused. The
  // index must be a non-negative JSON integer, so 0.0 does not pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Fixture f;
    EXPECT_EQ(text(f.run(kHostNvidia, c.payload)), c.result);
    // Compared for refused payloads too, where the list is empty: a bad request must not change
    // the GPU halfway.
    EXPECT_EQ(f.gpu->writes(), c.writes);
  }
}

TEST(HwctlHostNvidia, WriteCommandsAreRefusedInTheProcessRuntimeButDetailsAnswer) {
  Fixture f;
  f.runtime = "process";
  EXPECT_EQ(text(f.run(kHostNvidia, R"({"gpuIndex":0,"mhz":1000})")),
            "capability unavailable: hwctl writes unavailable in process runtime");
  EXPECT_EQ(text(f.run(kApplyThrottles, R"({"caps":[]})")),
            "capability unavailable: hwctl writes unavailable in process runtime");
  // Has to stand before the details request, which calls the backend itself. Up to here the
  // refusal must have come without so much as a query.
  EXPECT_TRUE(f.gpu->calls().empty());
  auto details = f.run(kGpuDetails, "null");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->as_array().size(), 2u);
}

// The message is built from the step, the backend's error and, after a dash, the blocker if one is
// found. With full privileges the last part is missing. The second case has every capability but a
// uid of 1000, and the missing root is what gets named.
TEST(HwctlHostNvidia, AFailingStepNamesItselfTheErrorAndTheBlocker) {
  struct Case {
    const char* status;
    // Name of the backend call that is made to fail, used as the key into the backend's fail map.
    std::string_view failing;
    std::string_view payload;
    std::string_view result;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n", "lock_clocks",
            R"({"gpuIndex":0,"mhz":1200})",
            "could not lock clocks to 1200–1200 MHz: the current user does not have permission "
            "to perform this operation — the worker has no CAP_SYS_ADMIN (a containerised "
            "worker needs --cap-add=SYS_ADMIN)"},
           {"Uid:\t1000\t1000\t1000\t1000\nCapEff:\t000001ffffffffff\n", "reset_clocks",
            R"({"gpuIndex":0,"target":"unlock"})",
            "could not reset locked clocks: the current user does not have permission to "
            "perform this operation — the worker is not running as root"},
           {kRootStatus, "set_persistence_mode", R"({"gpuIndex":0,"mhz":1200})",
            "could not enable persistence mode: the current user does not have permission to "
            "perform this operation"},
           {kRootStatus, "set_power_limit", R"({"gpuIndex":0,"watts":300})",
            "could not set power limit to 300 W: the current user does not have permission to "
            "perform this operation"}}) {
    SCOPED_TRACE(c.result);
    Fixture f(c.status);
    f.gpu->fail[std::string(c.failing)] =
        "the current user does not have permission to perform this operation";
    EXPECT_EQ(text(f.run(kHostNvidia, c.payload)), c.result);
  }
}

// An entry with maxMhz locks from 0 up to it, and one without resets the clocks. An entry with an
// unusable index, or one that is no object, is passed over and counted neither as applied nor as
// failed.
TEST(HwctlApplyThrottles, AppliesEachEntrySkipsBadIndicesAndListsFailures) {
  Fixture f;
  EXPECT_EQ(
      text(f.run(kApplyThrottles,
                 R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"gpuIndex":"x"},{"gpuIndex":1}]})")),
      R"({"applied":2,"failed":[]})");
  EXPECT_EQ(f.gpu->writes(), (std::vector<std::string>{"set_persistence_mode 0 1",
                                                       "lock_clocks 0 0 1500", "reset_clocks 1"}));

  // A new fixture keeps these writes apart from those above. GPU 3 fails first and GPU 0 is still
  // handled, so one failure does not end the loop.
  Fixture g;
  g.gpu->fail["reset_clocks"] = "no data";
  EXPECT_EQ(
      text(g.run(kApplyThrottles, R"({"caps":[{"gpuIndex":3},{"gpuIndex":0,"maxMhz":900.5},5]})")),
      R"({"applied":1,"failed":[{"gpuIndex":3,"error":"could not reset locked clocks: no data"}]})");

  // An object, a missing member, a string and a null payload are all refused as a whole, unlike a
  // bad entry inside a valid array.
  for (const char* bad : {R"({"caps":{}})", R"({})", R"({"caps":"0"})", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(text(f.run(kApplyThrottles, bad)), "bad payload: caps must be an array");
  }
}

// The payload has no influence on the reply. A backend error is passed on word for word, with no
// prefix such as "capability unavailable".
TEST(HwctlGpuDetails, RepliesWithTheRecordsOrTheBackendText) {
  Fixture f;
  auto r = f.run(kGpuDetails, R"({"ignored":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_array()[1].as_object().at("name"), "NVIDIA GeForce GTX 1080");
  f.gpu->details_error = "NVML init failed: libnvidia-ml.so.1: cannot open shared object file";
  EXPECT_EQ(text(f.run(kGpuDetails, "null")),
            "NVML init failed: libnvidia-ml.so.1: cannot open shared object file");
}

TEST(Hwctl, RefusesACommandItDoesNotOwn) {
  Fixture f;
  auto r = f.run("cmd:host_browse", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), link::ModuleError::Kind::Unavailable);
  EXPECT_EQ(r.error().to_string(), "capability unavailable: hwctl owns no command cmd:host_browse");
}

TEST(Hwctl, RunsEveryBackendCallOnTheBlockingPool) {
  Fixture f;
  f.gpu->fail["lock_clocks"] = "no data";  // a failure also asks for the blocker
  f.run(kGpuDetails, "null");
  f.run(kHostNvidia, R"({"gpuIndex":0,"target":"bench","watts":300})");
  f.run(kApplyThrottles, R"({"caps":[{"gpuIndex":0,"maxMhz":1500},{"gpuIndex":1}]})");
  // The lower bound keeps the next check from passing on an empty record. The three commands
  // together cover queries, successful writes and a failing one.
  EXPECT_GE(f.gpu->calls().size(), 8u);
  EXPECT_EQ(f.gpu->runtime_thread_calls(), 0);
}

// Missing privileges do not make the module unavailable, as details can still be read; they only
// change the text. No GPU or a failed count does make it unavailable. The second Uid column
// decides, so "1000 0" counts as root and "0 1000" does not. The mask 0000000000200000 has bit 21
// alone and is enough, while an unreadable or missing mask counts as lacking the capability.
TEST(Hwctl, StatusCountsGpusAndNamesTheWriteBlocker) {
  struct Case {
    const char* status;
    std::size_t gpus;
    std::optional<std::string> count_error;
    bool available;
    std::string_view detail;
  };
  for (const Case& c : std::initializer_list<Case>{
           {kRootStatus, 2, std::nullopt, true, "2 GPU(s), NVML writes enabled"},
           {"Uid:\t1000\t0\t0\t0\nCapEff:\t0000000000200000\n", 2, std::nullopt, true,
            "2 GPU(s), NVML writes enabled"},
           {"Uid:\t0\t1000\t1000\t1000\nCapEff:\t000001ffffffffff\n", 1, std::nullopt, true,
            "1 GPU(s), NVML writes unavailable — the worker is not running as root"},
           {"Uid:\t0\t0\t0\t0\nCapEff:\tzz\n", 1, std::nullopt, true,
            "1 GPU(s), NVML writes unavailable — the worker has no CAP_SYS_ADMIN (a "
            "containerised worker needs --cap-add=SYS_ADMIN)"},
           {"Uid:\t0\t0\t0\t0\n", 1, std::nullopt, true,
            "1 GPU(s), NVML writes unavailable — the worker has no CAP_SYS_ADMIN (a "
            "containerised worker needs --cap-add=SYS_ADMIN)"},
           {kRootStatus, 0, std::nullopt, false, "no GPU present"},
           {kRootStatus, 2, "NVML init failed: x", false, "NVML init failed: x"}}) {
    SCOPED_TRACE(c.detail);
    Fixture f(c.status);
    f.gpu->gpus.resize(c.gpus);
    // When set, this takes precedence over the two GPUs still in the list.
    f.gpu->count_error = c.count_error;
    auto st = f.module().status(f.ctx);
    EXPECT_EQ(st.name, "hwctl");
    EXPECT_EQ(st.available, c.available);
    EXPECT_EQ(st.detail, c.detail);
  }
}

// The helper returns the first blocker it finds: privileges, then NVML, then the number of GPUs.
TEST(WriteCapability, BlockerReportsNvmlAndGpuAbsenceAfterPrivileges) {
  Fixture f;
  f.gpu->count_error = "NVML init failed: gone";
  EXPECT_EQ(find_nvml_write_blocker(*f.gpu, f.status),
            "NVML is unavailable: NVML init failed: gone");
  // The error has to be cleared first, or it would hide the empty GPU list.
  f.gpu->count_error.reset();
  f.gpu->gpus.clear();
  EXPECT_EQ(find_nvml_write_blocker(*f.gpu, f.status), "no NVML-capable GPU on this node");
  // The GPU list is still empty here, yet the unreadable status file is reported as missing root,
  // which shows that privileges are checked first.
  EXPECT_EQ(find_nvml_write_blocker(*f.gpu, f.dir / "missing"),
            "the worker is not running as root");
}

// The effective uid is the second number, so a line with a single number is not taken as root, and
// neither is a file without the field. "XUid:" shows that a field name must match from the start
// of its line.
TEST(WriteCapability, ReadsStatusFieldsAndTheEffectiveUid) {
  test::TempDir dir;
  struct Case {
    const char* status;
    bool root;
  };
  for (const Case& c : std::initializer_list<Case>{{"Uid:\t1000\t0\t0\t0\n", true},
                                                   {"Uid:\t0\t1000\t1000\t1000\n", false},
                                                   {"Uid:\t0\n", false},
                                                   {"Name:\tx\n", false},
                                                   {"XUid:\t0\t0\t0\t0\n", false}}) {
    SCOPED_TRACE(c.status);
    test::write_text(dir / "status", c.status);
    EXPECT_EQ(is_effective_root(dir / "status"), c.root);
  }
  // The value is trimmed on both sides, and the first of two matching lines wins.
  test::write_text(dir / "status", "Name:\tw\nCapEff:\t  00000000a80425fb  \nCapEff:\t0\n");
  EXPECT_EQ(read_proc_status_field("CapEff:", dir / "status"), "00000000a80425fb");
  // A field that is not there and a file that cannot be read give the same empty result.
  EXPECT_EQ(read_proc_status_field("CapBnd:", dir / "status"), std::nullopt);
  EXPECT_EQ(read_proc_status_field("Uid:", dir / "none"), std::nullopt);
  EXPECT_TRUE(read_proc_status_field("Uid:").has_value());  // this process
}

}  // namespace
}  // namespace tarn::modules::hwctl
