// The origin probe on a host-directory origin and on an NFS export served by ganesha.
#include "staging/probe.hpp"

#include <gtest/gtest.h>

#include "link/command.hpp"
#include "staging/module_node.hpp"
#include "support/hub_fixture.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace probe_test {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// Only wraps the path and doesn't look at the disk, so a test can name a directory that doesn't
// exist.
manifest::SharedOrigin path_origin(const fs::path& p) {
  return manifest::SharedOrigin{manifest::SharedOrigin::Path{p.string()}};
}

// The payload goes through `read_probe_request` first, so members of the wrong type are tested
// together with the probe. `test::run` then drives the coroutine to its end and hands back the
// reply.
json::Value probe(const json::Value& payload, std::optional<manifest::SharedOrigin> origin) {
  return test::run(probe_origin(read_probe_request(payload), std::move(origin)));
}

json::Value parsed(std::string_view text) {
  // The parse result is dereferenced unchecked, so `text` must be valid JSON.
  return *json::parse(text);
}

// A repository whose blob "0" holds `size` bytes.
void add_blob_repo(const fs::path& hub, const std::string& id, std::size_t size) {
  hf::make_repo(hub, id, hf::revision_of(1), {{"w.bin", hf::bytes(size)}});
}

TEST(ProbeOrigin, WithoutAnOriginSaysOnlyThat) {
  // The whole reply is compared as text, so any further member would fail this, although the
  // request asks for both a measurement and a repository.
  EXPECT_EQ(json::write(probe(parsed(R"({"measure":true,"hfRepo":"o/m"})"), std::nullopt)),
            R"({"configured":false})");

  // Through the module, with a node whose roots name no origin.
  test_node::ModuleNode node;
  auto reply = node.command("cmd:probe_origin", parsed(R"({"measure":true,"hfRepo":"o/m"})"));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(json::write(*reply), R"({"configured":false})");
}

TEST(ProbeOrigin, AnUnreachableOriginReportsItsErrorAndNothingElse) {
  test::TempDir tmp;
  // Never created, which is what makes the origin unreachable; its parent does exist.
  const fs::path missing = tmp / "not-mounted";
  EXPECT_EQ(json::write(probe(parsed(R"({"measure":true,"hfRepo":"o/m"})"), path_origin(missing))),
            R"({"configured":true,"ok":false,"detail":"shared origin not mounted at )" +
                missing.string() + R"(","origin":")" + missing.string() +
                R"(","readMbps":null,"repo":null})");
}

// `repo` is the JSON text expected for the reply's `repo` member, "null" where the payload names
// no usable repository.
struct RepoCase {
  std::string payload;
  std::string repo;
};

TEST(ProbeOrigin, ReportsTheRepositoryAsTheOriginHoldsIt) {
  test::TempDir tmp;
  // Must contain a hex letter: the uppercase case below expects a different answer from the exact
  // one, so the two spellings have to differ.
  const std::string rev = hf::revision_of(9);
  hf::make_repo(tmp / "hub", "o/m", rev, {{"w.bin", "abc"}});
  std::string upper = rev;
  // `std::toupper` is undefined for negative values, hence the cast through `unsigned char`.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An absent revision is answered with the one the origin holds. A revision asked for in another
  // spelling is not present, yet the reply still names the one that is there. A number as `hfRepo`
  // counts as no repository at all. The list type is spelled out because nested braces alone give
  // the loop no type to deduce.
  for (const RepoCase& c : std::initializer_list<RepoCase>{
           {R"({"hfRepo":"o/m"})", R"({"present":true,"revision":")" + rev + R"("})"},
           {R"({"hfRepo":"o/m","revision":")" + rev + R"("})",
            R"({"present":true,"revision":")" + rev + R"("})"},
           {R"({"hfRepo":"o/m","revision":")" + upper + R"("})",
            R"({"present":false,"revision":")" + rev + R"("})"},
           {R"({"hfRepo":"o/absent"})", R"({"present":false,"revision":null})"},
           {R"({"hfRepo":7})", "null"},
           {R"({})", "null"}}) {
    SCOPED_TRACE(c.payload);
    const json::Value reply = probe(parsed(c.payload), path_origin(tmp.path()));
    EXPECT_EQ(json::write(reply), R"({"configured":true,"ok":true,"detail":null,"origin":")" +
                                      tmp.path().string() + R"(","readMbps":null,"repo":)" +
                                      c.repo + "}");
  }
}

// With one runtime thread, the probe's listing, its 8 MiB sample read and its walk of a
// 100,000-file snapshot run on the blocking pool: cmd:host_status, asked while the probe
// runs, answers before it ends.
TEST(ProbeOrigin, AProbeOfAHugeOriginLeavesHostStatusAnswering) {
  test::TempDir tmp;
  const std::string rev = hf::revision_of(1);
  // 16 MiB, twice the sample's limit, so the timed read runs to its full length.
  const fs::path repo = hf::make_repo(tmp / "hub", "o/big", rev, {{"w.bin", hf::bytes(16 << 20)}});
  ASSERT_TRUE(hf::make_many_files(repo / "snapshots" / rev / "many", 100'000));
  auto ctx = std::make_shared<const link::CommandContext>();
  auto registry = std::make_shared<const link::ModuleRegistry>();
  // Captures by reference, which holds because `test::run` below returns only after the coroutine
  // has ended.
  const auto body = [&]() -> rt::Awaitable<void> {
    // Spawned, not awaited, so that the probe is under way as a task of its own while the status
    // command runs.
    auto probing =
        rt::spawn(probe_origin(read_probe_request(parsed(R"({"measure":true,"hfRepo":"o/big"})")),
                               path_origin(tmp.path())));
    auto status = co_await link::run_command(link::kHostStatusCommand, json::Value(json::Object()),
                                             registry, ctx, nullptr);
    EXPECT_TRUE(status.has_value());
    // Has to be checked before the join, after which the probe is finished in any case.
    EXPECT_FALSE(probing.is_finished()) << "host_status waited for the probe";
    auto probed = co_await probing.join();
    EXPECT_TRUE(probed.has_value());
    // A gtest ASSERT returns with a plain `return`, which a coroutine can't contain, so the failed
    // case leaves by hand.
    if (!probed) co_return;
    EXPECT_TRUE(probed->at("readMbps").is_number()) << json::write(*probed);
    EXPECT_EQ(json::write(probed->at("repo")), R"({"present":true,"revision":")" + rev + R"("})");
  };
  // One thread is the point: with a second, the status could be answered there even if the probe
  // blocked the first.
  test::run(body(), 1);
}

TEST(ProbeOrigin, MeasuresOnlyWhenAskedWithATrueBoolean) {
  test::TempDir tmp;
  // Empty blob directories only: nothing to time.
  add_blob_repo(tmp / "hub", "o/empty", 0);
  EXPECT_TRUE(
      probe(parsed(R"({"measure":true})"), path_origin(tmp.path())).at("readMbps").is_null());
  // From here on there are bytes to time, so a null rate can only come from the `measure` member,
  // here the string "true".
  add_blob_repo(tmp / "hub", "o/m", 4096);
  EXPECT_TRUE(
      probe(parsed(R"({"measure":"true"})"), path_origin(tmp.path())).at("readMbps").is_null());
  const json::Value measured = probe(parsed(R"({"measure":true})"), path_origin(tmp.path()));
  ASSERT_TRUE(measured.at("readMbps").is_double()) << json::write(measured);
  EXPECT_GT(measured.at("readMbps").as_double(), 0.0);
}

TEST(ProbeOrigin, RateIsDecimalMegabytesWithTwoDecimals) {
  using std::chrono::milliseconds;
  // 8,000,000 bytes in one second give exactly 8.0, where binary megabytes would give about 7.63.
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((ReadSample{8'000'000, milliseconds(1000)}.rate_mbps()), 8.0);
  EXPECT_EQ((ReadSample{1'234'567, milliseconds(1000)}.rate_mbps()), 1.23);
  // 1.235 becomes 1.24: the second decimal is rounded, not cut off.
  EXPECT_EQ((ReadSample{1'235'000, milliseconds(1000)}.rate_mbps()), 1.24);
  // No measurable time counts as a microsecond.
  EXPECT_EQ((ReadSample{1, std::chrono::nanoseconds(0)}.rate_mbps()), 1.0);
}

// The largest blob of all repositories is timed, at most 8 MiB of it.
void expect_sampled_bytes(const manifest::SharedOrigin& origin, std::uint64_t bytes) {
  // Calls the sampling step directly, since the probe's reply gives only the rate and not how many
  // bytes were read.
  auto sample = test::run(sample_origin_read(origin));
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->bytes, bytes);
}

TEST(ProbeOrigin, ReadsTheLargestBlobUpToEightMiB) {
  test::TempDir tmp;
  add_blob_repo(tmp / "hub", "a/small", 1000);
  add_blob_repo(tmp / "hub", "b/mid", (3 << 20) + 5);
  // 3,145,733 bytes, below the limit, so the blob is read whole; the odd 5 bytes would show a read
  // cut to full MiB.
  expect_sampled_bytes(path_origin(tmp.path()), (3 << 20) + 5);
  add_blob_repo(tmp / "hub", "c/large", (9 << 20) + 1);
  expect_sampled_bytes(path_origin(tmp.path()), kMeasureReadBytes);
  // A link among the blobs is not followed, however large its target.
  fs::create_symlink(tmp / "hub" / "models--c--large" / "blobs" / "0",
                     tmp / "hub" / "models--a--small" / "blobs" / "big-link");
  // With c/large down to 2000 bytes, b/mid is the largest blob again.
  fs::resize_file(tmp / "hub" / "models--c--large" / "blobs" / "0", 2000);
  expect_sampled_bytes(path_origin(tmp.path()), (3 << 20) + 5);
}

// Each test works in a subdirectory named after itself on the shared server. Repositories are
// written through `hub()`, a host path inside the export, and probed through `origin()`, the same
// subdirectory over NFS; both depend on `sub_`, so `SetUp` must have run.
class ProbeOnGanesha : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in `SetUp` also keeps the test's body from running, so `sub_` is never used while
    // empty.
    if (!peer().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    sub_ = peer().make_subdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static test::NfsPeer& peer() { return test::NfsPeer::shared(); }
  fs::path hub() const { return peer().export_dir() / sub_ / "hub"; }
  manifest::SharedOrigin origin() const { return manifest::SharedOrigin{peer().origin(sub_)}; }
  std::string sub_;
};

TEST_F(ProbeOnGanesha, MeasuresAndFindsTheRepository) {
  const std::string rev = hf::revision_of(4);
  // b.bin is the second file and so becomes blob "1", which is resized below. At 9 MiB it exceeds
  // the sample's limit.
  hf::make_repo(hub(), "o/m", rev, {{"a.bin", hf::bytes(2000)}, {"b.bin", hf::bytes(9 << 20)}});
  add_blob_repo(hub(), "p/q", 5000);
  const json::Value reply =
      probe(parsed(R"({"measure":true,"hfRepo":"o/m","revision":")" + rev + R"("})"), origin());
  EXPECT_EQ(reply.at("ok"), true) << json::write(reply);
  EXPECT_EQ(reply.at("origin"), json::Value(origin().display_url()));
  EXPECT_TRUE(reply.at("readMbps").is_double()) << json::write(reply);
  EXPECT_EQ(json::write(reply.at("repo")), R"({"present":true,"revision":")" + rev + R"("})");
  expect_sampled_bytes(origin(), kMeasureReadBytes);
  // Shrinking the blob to 3000 bytes leaves the 5000 of p/q as the largest, which shows that the
  // sample looks across repositories and not only at the one asked for.
  fs::resize_file(hub() / "models--o--m" / "blobs" / "1", 3000);
  expect_sampled_bytes(origin(), 5000);
}

}  // namespace probe_test
}  // namespace tarn::staging
