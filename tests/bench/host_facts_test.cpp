// Host facts of the benchmark job (cpuinfo, CPU count) and the artifact helpers on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bench/artifacts.hpp"
#include "core/cpu_info.hpp"
#include "core/sha256.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::bench {
namespace {

// Checks the CPU facts read from cpuinfo text and the helpers that find a harness's signature and
// list harness binaries, all on files written to a temporary directory. The cpuinfo tests pass a
// fallback core count, so an expected value equal to it means that no core could be counted. The
// signature tests set TARN_BENCH_SIG anew for each step, because that variable decides whether a
// named file or the one beside the harness is read.
TEST(BenchCpuInfo, CountsDistinctCoresAndTakesTheFirstNamedModel) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string model;
    std::uint32_t cores;
  };
  // Makes 2 * 8 * 2 = 32 entries but only 16 distinct pairs of physical id and core id. Core ids
  // repeat on the second socket, so counting them alone would give 8, and counting entries would
  // give 32.
  std::string two_sockets;
  for (int socket = 0; socket < 2; ++socket) {
    for (int core = 0; core < 8; ++core) {
      for (int sibling = 0; sibling < 2; ++sibling) {
        two_sockets +=
            "processor\t: x\nmodel name\t: Xeon\nphysical id\t: " + std::to_string(socket) +
            "\ncore id\t\t: " + std::to_string(core) + "\n\n";
      }
    }
  }
  // A core id counts only while a physical id is in force. In the last case the bare "physical id"
  // line clears it, so core 1 is not counted and the result is 1, not 2.
  const std::vector<Case> cases{
      {"two sockets of eight cores with siblings", two_sockets, "Xeon", 16},
      {"core ids without a physical id", "processor\t: 0\ncore id\t: 0\ncore id\t: 1\n", "", 7},
      {"no model name lines", "processor\t: 0\nBogoMIPS\t: 50\n", "", 7},
      {"a blank model, then a real one",
       "model name\t:   \nphysical id\t: 0\ncore id\t: 0\nmodel name\t: Real CPU \n", "Real CPU",
       1},
      {"a physical id line without a colon ends the current one",
       "physical id\t: 0\ncore id\t: 0\nphysical id\ncore id\t: 1\n", "", 1},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir / "cpuinfo", c.text);
    const core::CpuInfo info = core::read_cpu_info(7, dir / "cpuinfo");
    EXPECT_EQ(info.model, c.model);
    EXPECT_EQ(info.physical_cores, c.cores);
  }
  // A file that cannot be read is no error: the model stays empty and the fallback of 3 is
  // returned.
  const core::CpuInfo missing = core::read_cpu_info(3, dir / "absent");
  EXPECT_EQ(missing.model, "");
  EXPECT_EQ(missing.physical_cores, 3u);
}

TEST(BenchCpuInfo, RegistrationKeepsTheFirstModelLineEvenBlank) {
  test::TempDir dir;
  test::write_text(dir / "cpuinfo", "model name\t:  \nmodel name\t: Real CPU\n");
  // With First the blank line settles the model; the default goes on to the first line that has a
  // name.
  EXPECT_EQ(core::read_cpu_info(1, dir / "cpuinfo", core::CpuModelLine::First).model, "");
  EXPECT_EQ(core::read_cpu_info(1, dir / "cpuinfo").model, "Real CPU");
}

TEST(BenchCpuInfo, LogicalCountIsAtLeastOne) {
  // The real count depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(core::logical_cpu_count(), 1u);
}

TEST(BenchArtifacts, SignatureBesideTheHarnessOrNamedByTheEnvironment) {
  test::TempDir dir;
  const std::string harness = (dir / "tarnwell-bench").string();
  test::write_text(harness + ".minisig", "beside");
  test::write_text(dir / "named.sig", "named");
  {
    // Set but empty counts as not set, so the file beside the harness is read.
    test::ScopedEnv sig("TARN_BENCH_SIG", std::string(""));
    EXPECT_EQ(read_bench_signature(harness).value(), "beside");
  }
  {
    test::ScopedEnv sig("TARN_BENCH_SIG", (dir / "named.sig").string());
    EXPECT_EQ(read_bench_signature(harness).value(), "named");
  }
  {
    // A named file that is missing is an error, even though a readable signature lies beside the
    // harness: there is no falling back.
    test::ScopedEnv sig("TARN_BENCH_SIG", (dir / "gone.sig").string());
    EXPECT_EQ(read_bench_signature(harness).error(),
              "cannot read signature " + (dir / "gone.sig").string() +
                  ": No such file or directory (os error 2)");
  }
  // With nothing named, the lookup goes to other.minisig, which was never written, and its absence
  // must be reported as an error.
  test::ScopedEnv sig("TARN_BENCH_SIG", std::nullopt);
  const std::string other = (dir / "other").string();
  EXPECT_EQ(read_bench_signature(other).error(),
            "bench signature " + other +
                ".minisig missing (fail-closed): No such file or "
                "directory (os error 2)");
}

TEST(BenchArtifacts, SignatureFromAFifoOrAnOversizedFileIsRefusedWithoutWaiting) {
  test::TempDir dir;
  const std::string harness = (dir / "h").string();
  // Nobody opens the writing end, so a plain blocking open for reading would hang here; that the
  // call returns at all is part of the check.
  ASSERT_EQ(::mkfifo((harness + ".minisig").c_str(), 0600), 0);
  test::ScopedEnv none("TARN_BENCH_SIG", std::nullopt);
  auto fifo = read_bench_signature(harness);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos) << fifo.error();
  // One byte over the limit of 8192 that the error has to mention.
  test::write_text(dir / "big.sig", std::string(8193, 'x'));
  test::ScopedEnv big("TARN_BENCH_SIG", (dir / "big.sig").string());
  auto oversized = read_bench_signature(harness);
  ASSERT_FALSE(oversized);
  EXPECT_NE(oversized.error().find("8192"), std::string::npos) << oversized.error();
}

TEST(BenchArtifacts, CandidatesAreVersionedHarnessesOnly) {
  test::TempDir dir;
  for (const char* name : {"tarnwell-bench-1.2.0", "tarnwell-bench-1.2.0.minisig", "tarnwell-bench",
                           "other-tool", "tarnwell-bench-"}) {
    test::write_text(dir / name, "x");
  }
  std::vector<std::string> names;
  for (const auto& p : bench_binary_candidates(std::filesystem::directory_iterator(dir.path()))) {
    names.push_back(p.filename().string());
  }
  // The order of directory iteration is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  // The dash is required but nothing need follow it: "tarnwell-bench-" is listed, while the plain
  // name and the .minisig file are not.
  EXPECT_EQ(names, (std::vector<std::string>{"tarnwell-bench-", "tarnwell-bench-1.2.0"}));
}

TEST(BenchArtifacts, DigestOfNothingIsTheEmptyMessagesInLowerCase) {
  EXPECT_EQ(core::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tarn::bench
