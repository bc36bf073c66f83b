// One planned file from its assigned sources: a host-directory origin, a LAN peer (renewable
// grant or not) and the upstream hub, each result checked for size and digest; the cause of
// every failed source in the final text.
#include "staging/fetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "core/unique_fd.hpp"

#include "staging/download_support.hpp"
#include "support/controller/test_pki.hpp"
#include "support/fifo_deadline.hpp"
#include "support/file_server/file_server.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

using download_support::git_blob_sha1_of;
using download_support::sha256sum_of;
using download_support::write_pattern_file;
using Kind = engine::ModelSourceRef::Kind;
using Refresh = std::expected<std::string, std::string>;

// Carries no address: the place to read from is ctx.origin, and without one this source fails as
// unavailable.
engine::ModelSourceRef origin() {
  return {Kind::Origin, {}, {}, {}, {}};
}
// Without a node there is nobody to name when asking for a new grant. RenewableBed records its
// grant for node-b, so tests of renewal pass that node.
engine::ModelSourceRef peer(std::string base, std::string grant, std::optional<std::string> node) {
  return {Kind::Peer, std::move(base), std::move(grant), std::move(node), {}};
}
engine::ModelSourceRef upstream(std::string url) {
  return {Kind::Upstream, {}, {}, {}, std::move(url)};
}

const std::string kRevision(40, 'b');

struct FetchBed {
  test::TempDir dir;
  test::FileServer server{dir / "www"};
  fs::path staging = dir / "staging";
  fs::path origin_root = dir / "origin";
  ModelFetchContext ctx;
  // 307207 bytes, deliberately no multiple of a round block size, so the last read or write is a
  // short one.
  std::uint64_t size = 300 * 1024 + 7;
  std::string sha256;

  FetchBed() {
    ctx.hf_repo = "org/model";
    ctx.revision = kRevision;
    // The server maps the request path to a file as sent: the peer's encoded name is literal.
    write_pattern_file(served(), size);
    fs::create_directories(dir / "www" / "sub%20dir");
    fs::copy_file(served(), dir / "www" / "sub%20dir" / "x%2Ebin");
    // Taken from the file just written, so plan() is correct by default and a test that wants a
    // mismatch overwrites the digest.
    sha256 = sha256sum_of(served());
  }
  fs::path served() const { return dir / "www" / "up" / "x.bin"; }
  // Lays the file out as a hub cache, with the plain name "sub dir", unlike the encoded name the
  // peer uses. Tests that skip this call have no origin.
  void use_origin() {
    const fs::path snap =
        origin_root / "hub" / "models--org--model" / "snapshots" / kRevision / "sub dir";
    fs::create_directories(snap);
    fs::copy_file(served(), snap / "x.bin");
    ctx.origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{origin_root.string()}};
  }
  engine::ModelSourcePlanFile plan(std::vector<engine::ModelSourceRef> sources) const {
    return {"sub dir/x.bin",
            size,
            {engine::ModelFileIntegrity::Algorithm::Sha256, sha256},
            std::move(sources)};
  }
  // A client of its own per run: it lives on the runtime that runs the fetch.
  static rt::Awaitable<std::expected<FetchedFile, ModelFetchError>> with_client(
      ModelFetchContext& ctx, fs::path staging, engine::ModelSourcePlanFile f) {
    ctx.client = TransferClient::make();
    auto got = co_await fetch_model_file(ctx, std::move(staging), std::move(f));
    // Released inside the coroutine, while the runtime that the client belongs to is still
    // running.
    ctx.client.reset();
    co_return got;
  }
  // The staging directory is not emptied between calls, so a second fetch on the same bed finds
  // the file of the first one unless the test removes it.
  std::expected<FetchedFile, ModelFetchError> fetch(engine::ModelSourcePlanFile f) {
    return test::run(with_client(ctx, staging, std::move(f)), 4);
  }
  fs::path dest() const { return staging / "sub dir" / "x.bin"; }
};

TEST(ModelFetch, PeerUrlsEncodeEverySegmentByte) {
  // Slashes at the end of the base are folded into one, and the slash between segments stays. The
  // space becomes %20 and even the dot becomes %2E, which is why the bed stores a copy under that
  // literal name.
  EXPECT_EQ(peer_file_url("http://10.0.0.2:7000/files//", "sub dir/x.bin"),
            "http://10.0.0.2:7000/files/sub%20dir/x%2Ebin");
  // The last letter is two bytes in UTF-8, C3 and BC, and each is encoded by itself.
  EXPECT_EQ(peer_file_url("http://h", "a-b_c/ü"), "http://h/a%2Db%5Fc/%C3%BC");
}

TEST(ModelFetch, TheFirstWorkingSourceDeliversAVerifiedFile) {
  struct Case {
    std::string name;
    bool with_origin;
    FetchedFrom from;
  };
  for (const Case& c :
       {Case{"origin", true, FetchedFrom::Origin}, Case{"peer", false, FetchedFrom::Peer}}) {
    SCOPED_TRACE(c.name);
    FetchBed b;
    if (c.with_origin) b.use_origin();
    // In the second case the origin is still listed first but has no root, so it fails and the
    // peer takes over. The upstream URL names no file, so it could not be the one that delivered.
    auto got = b.fetch(b.plan(
        {origin(), peer(b.server.url("/"), "g", "node-b"), upstream(b.server.url("/missing"))}));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->from, c.from);
    EXPECT_EQ(got->size, b.size);
    EXPECT_EQ(sha256sum_of(b.dest()), b.sha256);
  }
}

TEST(ModelFetch, EverySourceFailingNamesEachCauseAndRemovesABadFile) {
  FetchBed b;
  b.server.script("/sub%20dir/x%2Ebin", {.status = 401});
  auto f = b.plan(
      {origin(), peer(b.server.url("/"), "g", std::nullopt), upstream(b.server.url("/up/x.bin"))});
  // Right in length but not the digest of the served bytes: the upstream download completes and
  // then fails its check.
  f.integrity.digest = std::string(64, '0');
  auto got = b.fetch(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "all assigned sources failed for sub dir/x.bin (origin: shared origin is unavailable; "
            "peer: peer transfer grant rejected; upstream integrity check: sha256 mismatch)");
  EXPECT_FALSE(fs::exists(b.dest()));
  // The origin and the peer fail in different domains, so the kind falls back to ModelTransfer.
  EXPECT_EQ(fetch_error_report_kind(got.error()), health::ErrorReportKind::ModelTransfer);
}

TEST(ModelFetch, AnHonestSourceRefetchesFromZeroWhatABrokenPeerLeftBehind) {
  FetchBed b;
  // The peer serves other bytes, breaks off after 100000 of them and then refuses.
  {
    std::ofstream garbage(b.dir / "www" / "sub%20dir" / "x%2Ebin",
                          std::ios::binary | std::ios::trunc);
    // As long as the real file, so a mix of both has the planned size and only the digest can
    // reveal it.
    garbage << std::string(b.size, 'z');
  }
  // Applies to one request only; the script below answers the later ones with 401. The peer thus
  // leaves 100000 wrong bytes in staging and cannot finish them.
  b.server.script_next("/sub%20dir/x%2Ebin", {.truncate_after = 100000});
  b.server.script("/sub%20dir/x%2Ebin", {.status = 401});
  auto got = b.fetch(
      b.plan({peer(b.server.url("/"), "g", std::nullopt), upstream(b.server.url("/up/x.bin"))}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->from, FetchedFrom::Upstream);
  EXPECT_EQ(sha256sum_of(b.dest()), b.sha256);
  // The resume of the garbage, then the whole file again from byte 0.
  EXPECT_EQ(b.server.ranges_seen("/up/x.bin"), (std::vector<std::string>{"bytes=100000-", ""}));
}

TEST(ModelFetch, ASourceThatFetchedFromZeroIsNotAskedTwice) {
  FetchBed b;
  auto f = b.plan({upstream(b.server.url("/up/x.bin"))});
  f.integrity.digest = std::string(64, '0');
  auto got = b.fetch(f);
  ASSERT_FALSE(got.has_value());
  // Here the staging directory was empty, so every byte came from this source and a repeat would
  // bring the same ones. The mismatch is final after one request.
  EXPECT_EQ(b.server.requests("/up/x.bin"), 1u);
  EXPECT_FALSE(fs::exists(b.dest()));
}

TEST(ModelFetch, TheHubTokenGoesUpstreamButNotToARedirectsOtherHost) {
  FetchBed b;
  // A second server with a port of its own on the same files, so the redirect leaves the first one
  // and still finds the content.
  test::FileServer storage{b.dir / "www"};
  b.ctx.hf_token = "hub-secret";
  b.server.script("/moved/x.bin", {.status = 302, .location = storage.url("/up/x.bin")});
  auto got = b.fetch(b.plan({upstream(b.server.url("/moved/x.bin"))}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(b.server.authorizations_seen("/moved/x.bin"),
            std::vector<std::string>{"Bearer hub-secret"});
  // A request without the header is recorded as an empty string. The check below makes sure there
  // was at least one, as this loop would pass on an empty list.
  for (const std::string& seen : storage.authorizations_seen("/up/x.bin")) EXPECT_EQ(seen, "");
  EXPECT_FALSE(storage.authorizations_seen("/up/x.bin").empty());
}

TEST(ModelFetch, AnHttpsUpstreamWhoseCertificateTheSystemDoesNotTrustGetsNoRequest) {
  FetchBed b;
  test::TestCa ca;
  const auto leaf = ca.issue_server();
  test::FileServer tls{b.dir / "www", test::ServerTls{leaf.cert_pem, leaf.key_pem}};
  b.ctx.hf_token = "hub-secret";
  auto got = b.fetch(b.plan({upstream(tls.url("/up/x.bin"))}));
  ASSERT_FALSE(got.has_value());
  const std::string text = got.error().to_string();
  EXPECT_TRUE(text.starts_with("all assigned sources failed for sub dir/x.bin (upstream")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // The TLS handshake fails on the certificate before any HTTP is sent, so the token in the
  // context never leaves the client.
  EXPECT_EQ(tls.requests("/up/x.bin"), 0u);
  EXPECT_FALSE(fs::exists(b.dest()));
}

TEST(ModelFetch, GitBlobDigestsAreAlwaysHashedAgain) {
  FetchBed b;
  auto f = b.plan({upstream(b.server.url("/up/x.bin"))});
  // Git hashes a short header with the blob's length before the content, so this is not the plain
  // SHA-1 of the file.
  f.integrity = {engine::ModelFileIntegrity::Algorithm::GitBlobSha1, git_blob_sha1_of(b.served())};
  ASSERT_TRUE(b.fetch(f).has_value());
  // Without the file the second fetch has to download again, and it then meets the changed digest.
  fs::remove(b.dest());
  f.integrity.digest = std::string(40, 'a');
  auto got = b.fetch(f);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("upstream integrity check: git blob sha1 mismatch"),
            std::string::npos)
      << got.error().to_string();
}

TEST(ModelFetch, AnOversizedOriginPartialIsCopiedAgain) {
  FetchBed b;
  b.use_origin();
  fs::create_directories(b.dest().parent_path());
  // A staged file longer than planned leaves nothing to append: continuing at its end would start
  // 100 bytes past the source's. It has to be copied from the beginning.
  write_pattern_file(b.dest(), b.size + 100);
  auto got = b.fetch(b.plan({origin()}));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(sha256sum_of(b.dest()), b.sha256);
}

struct RenewableBed : FetchBed {
  std::shared_ptr<PeerGrantTable> table = std::make_shared<PeerGrantTable>();
  std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
  // `reply` must hold a value, since the callback reads it without a check. The base class is
  // built first, so the repository and revision used for the grant's subject are already set.
  explicit RenewableBed(std::optional<Refresh> reply = Refresh("fresh")) {
    (*table)["old"] = std::make_shared<PeerGrantRecord>(
        GrantSubject{"node-b", "models", ctx.hf_repo, ctx.revision}, "old");
    ctx.grants = table;
    // Captures the counter and the reply by value, so the callback does not depend on the address
    // of this bed.
    ctx.refresh = [n = refreshes, reply](GrantSubject) -> rt::Awaitable<Refresh> {
      ++*n;
      co_return *reply;
    };
  }
};

TEST(ModelFetch, RenewableGrantsAreRefreshedOnceOnRefusal) {
  struct Case {
    std::string name;
    int refusals;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{"renewed", 1, std::nullopt},
                        Case{"refused again", 2, "peer: peer transfer grant rejected"}}) {
    SCOPED_TRACE(c.name);
    RenewableBed b;
    // Each call queues one refusal. With one, the retry under the new grant reaches the real file;
    // with two, the retry is refused as well and the source fails without a second refresh.
    for (int i = 0; i < c.refusals; ++i)
      b.server.script_next("/sub%20dir/x%2Ebin", {.status = 401});
    auto got = b.fetch(b.plan({peer(b.server.url("/"), "old", "node-b")}));
    EXPECT_EQ(b.refreshes->load(), 1);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      // The record stays under the key "old", the grant named in the plan, and now holds the new
      // grant. Later files of the same plan find it there.
      EXPECT_EQ(test::run(current_peer_grant(*b.table->at("old"))), "fresh");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().to_string().find(*c.error), std::string::npos)
          << got.error().to_string();
    }
  }
}

TEST(ModelFetch, RenewablePeersMustUsePlainHttpAndRefusalsCarryTheControllersText) {
  RenewableBed tls;
  // The error is about the scheme and not about a failed connection, so the URL is turned down
  // before anything is contacted, and no refresh is spent on it.
  auto got = tls.fetch(tls.plan({peer("https://127.0.0.1:1/", "old", "node-b")}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "all assigned sources failed for sub dir/x.bin (peer: peer "
            "model source must use plain HTTP)");
  EXPECT_EQ(tls.refreshes->load(), 0);

  RenewableBed refused(Refresh(std::unexpect, "controller timed out refreshing the peer grant"));
  refused.server.script("/sub%20dir/x%2Ebin", {.status = 401});
  got = refused.fetch(refused.plan({peer(refused.server.url("/"), "old", "node-b")}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "all assigned sources failed for sub dir/x.bin (peer: "
            "controller timed out refreshing the peer grant)");
  // As the only source, the peer decides the domain alone, and a failed refresh belongs to the
  // link with the controller.
  EXPECT_EQ(fetch_error_report_kind(got.error()), health::ErrorReportKind::WorkerLink);
}

TEST(ModelFetch, AnNfsOriginCopiesSmallRemaindersInSequenceAndLargeOnesInStripes) {
  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  // One size on each side of the switch between the two ways of copying: about 300 KiB goes in
  // sequence, 9 MiB in stripes.
  for (const std::uint64_t size : {std::uint64_t{300 * 1024 + 7}, std::uint64_t{9ull << 20}}) {
    SCOPED_TRACE(size);
    FetchBed b;
    const std::string sub = peer.make_subdir("fetch-origin");
    const fs::path snap = peer.export_dir() / sub / "hub" / "models--org--model" / "snapshots" /
                          kRevision / "sub dir";
    write_pattern_file(snap / "x.bin", size);
    b.ctx.origin = manifest::SharedOrigin{peer.origin(sub)};
    auto f = b.plan({origin()});
    f.size_bytes = size;
    // plan() filled in the digest of the bed's own file, so both size and digest must be replaced
    // by those of the file in the export.
    f.integrity.digest = sha256sum_of(snap / "x.bin");
    auto got = b.fetch(f);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->from, FetchedFrom::Origin);
    EXPECT_EQ(sha256sum_of(b.dest()), f.integrity.digest);

    // Missing in the origin: the lookup's text, and the source's domain.
    f.rel_path = "missing.bin";
    auto missing = b.fetch(f);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "all assigned sources failed for missing.bin (origin: nfs origin: file missing.bin "
              "not found)");
    EXPECT_EQ(fetch_error_report_kind(missing.error()), health::ErrorReportKind::StorageOrigin);
  }
}

// The plan's file hash stops at its next block once its caller has gone, as every hash does
// (a launch has no operation whose cancel would stop it). The file has no end: before each
// block the hash reads, the test adds one to it, so no read meets the end and only the stop
// can end the hash.
TEST(ModelFetch, ThePlanHashStopsOnceItsCallerHasGone) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const fs::path file = dir / "model.bin";
  test::write_text(file, "");
  // In append mode each write lands at the end of the file and does not move the position at which
  // the hash reads.
  const core::UniqueFd feed(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(feed);
  const std::string block(4096, 'x');
  std::atomic<int> reads{0};
  // Runs on the thread that hashes while the test's coroutine polls the counter, which is why the
  // counter is atomic.
  set_plan_hash_read_hook_for_testing([&] {
    EXPECT_EQ(::write(feed.get(), block.data(), block.size()), ssize_t(block.size()));
    ++reads;
  });
  struct Unhook {
    // The hook refers to locals of this test. Declared after them, this object is destroyed first
    // and removes the hook before they go, on an early return too.
    ~Unhook() { set_plan_hash_read_hook_for_testing(nullptr); }
  } unhook;
  const engine::ModelFileIntegrity integrity{engine::ModelFileIntegrity::Algorithm::Sha256,
                                             std::string(64, '0')};
  auto observer = new_transfer_observer(nullptr, nullptr, "model.bin", "upstream");
  bool read_a_block = false;
  bool stopped = false;
  auto body = [&]() -> rt::Awaitable<void> {
    // Captures copies, because the work runs on another thread and may go on after the task that
    // started it has been aborted.
    auto hash = [file, integrity, observer] {
      // The planned size of 1 TiB is far more than the test ever writes, so reaching it cannot be
      // what ends the hash.
      return verify_file_digest(file, 1ULL << 40, integrity, *observer);
    };
    auto hashing = rt::spawn(rt::spawn_blocking(std::move(hash)));
    // Waits up to 20 seconds for the second read, so the abort hits a hash that is in the middle
    // of its loop and not one that has yet to start.
    for (int i = 0; i < 2000 && reads.load() < 2; ++i) co_await rt::sleep(10ms);
    read_a_block = reads.load() >= 2;
    hashing.abort();
    // The limit only bounds a hang.
    for (int i = 0; i < 2000 && !hashing.is_finished(); ++i) co_await rt::sleep(10ms);
    // Read before the hook is removed, because from then on the file stops growing and any hash
    // would end by itself.
    stopped = hashing.is_finished();
    // The file's end: a hash that went on ends now.
    set_plan_hash_read_hook_for_testing(nullptr);
    auto r = co_await hashing.join();
    EXPECT_FALSE(r.has_value());
  };
  test::run(body());
  EXPECT_TRUE(read_a_block) << "the hash never read the file";
  EXPECT_TRUE(stopped) << "the hash went on after its caller had gone";
}

// A FIFO put at the staged file's name since its size was checked fails the check: the hash's
// open does not wait for a writer.
TEST(ModelFetch, AFifoAtThePlanHashsOpenFailsItsCheck) {
  test::TempDir dir;
  const fs::path pipe = dir / "model.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes. The deadline keeps a blocked open from
  // hanging the test, and fired() tells whether it had to step in.
  const test::FifoDeadline deadline(pipe);
  const engine::ModelFileIntegrity integrity{engine::ModelFileIntegrity::Algorithm::Sha256,
                                             std::string(64, '0')};
  auto observer = new_transfer_observer(nullptr, nullptr, "model.bin", "upstream");
  auto r = verify_file_digest(pipe, 3, integrity, *observer);
  EXPECT_FALSE(deadline.fired()) << "the hash waited in the FIFO's open";
  ASSERT_FALSE(r);
  // The FIFO is reported as a failed check of the content, like a file of the wrong size, and not
  // as a local I/O error.
  EXPECT_EQ(r.error().kind(), ModelFetchError::Kind::Verification);
  EXPECT_EQ(r.error().to_string(), "file size differs from the plan");
}

}  // namespace
}  // namespace tarn::staging
