// A model folder that holds a FIFO, in the shared origin or on another cache disk: staging
// copies or links every file and leaves the FIFO out with a warning, never waiting in its
// open for a writer that does not come.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "staging/stage_node.hpp"
#include "support/fifo_deadline.hpp"
#include "support/log_capture.hpp"

namespace tarn::staging::stage_test {
namespace {

constexpr std::string_view kLeftOut =
    "tree copy: skipping an entry that is not a directory, link "
    "or file";

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Stages the model whose folder holds blobs/stray, a FIFO nobody writes, and checks that the
// staging ends well without it.
void expect_staged_without_the_fifo(StgNode& node, const fs::path& source_repo) {
  const fs::path fifo = source_repo / "blobs" / "stray";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const test::LogCapture logs(node.tmp);
  auto staged = [&] {
    const test::FifoDeadline deadline(fifo);
    auto r = node.stage(node.model());
    EXPECT_FALSE(deadline.fired()) << "the staging waited in the FIFO's open";
    return r;
  }();
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
            kStgWeights);
  struct stat st {};
  EXPECT_NE(::lstat((node.dest() / "blobs" / "stray").c_str(), &st), 0)
      << "the FIFO was linked or copied";
  EXPECT_TRUE(logs.contains(kLeftOut));
  EXPECT_TRUE(logs.contains(fifo.string()));
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the source's FIFO stays";
}

TEST(StageModelWithAFifo, FromAPathOriginTheFifoIsLeftOut) {
  StgNode node;
  node.with_origin();
  expect_staged_without_the_fifo(node, node.repo_in(node.origin));
}

// Linked on the same filesystem, byte-copied from another one: the FIFO is neither.
TEST(StageModelWithAFifo, FromAnExtraDiskTheFifoIsLeftOut) {
  const test::TempDir elsewhere("/dev/shm");
  for (const bool other_filesystem : {false, true}) {
    SCOPED_TRACE(other_filesystem ? "another filesystem" : "the same filesystem");
    StgNode node;
    if (other_filesystem) {
      node.extra = elsewhere / "extra";
      if (device_of(elsewhere.path()) == device_of(node.primary))
        GTEST_SKIP() << "/dev/shm and the work directory share a filesystem here";
    }
    node.with_extra_disk();
    expect_staged_without_the_fifo(node, node.repo_in(node.extra));
  }
}

}  // namespace
}  // namespace tarn::staging::stage_test
