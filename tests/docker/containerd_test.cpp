// containerd access against a real containerd started by the test.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "docker/containerd/containerd.hpp"
#include "docker/containerd/image_store.hpp"
#include "support/containerd_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::docker::containerd {
namespace {

using test::ScopedEnv;

TEST(ContainerdSockets, CandidatesInOrderAndABlankVariableIgnored) {
  const std::vector<std::filesystem::path> fixed{"/run/containerd/containerd.sock",
                                                 "/run/docker/containerd/containerd.sock"};
  {
    // Spaces and a tab count as blank, which leaves just the two fixed candidates.
    ScopedEnv env("TARN_CONTAINERD_SOCKET", "  \t");
    EXPECT_EQ(containerd_socket_paths(), fixed);
  }
  ScopedEnv env("TARN_CONTAINERD_SOCKET", " /tmp/x.sock");
  auto paths = containerd_socket_paths();
  // The variable puts its path in front of the fixed candidates and does not replace them.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], " /tmp/x.sock") << "used untrimmed";
}

// Runs `fn` in a child with a private mount namespace and a fresh tmpfs on /run (the fixed
// candidates are /run paths, and a machine may run a containerd of its own); its text.
std::optional<std::string> in_private_run(const std::function<std::string()>& fn) {
  // The pipe carries the text back, since nothing the child changes in its own memory reaches the
  // parent. The result is empty when the pipe or the private /run cannot be made.
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Stands for a failed setup and is overwritten once `fn` has run, so `fn` must not return
    // exactly this one byte.
    std::string out = "\x01";
    // The order matters: after unshare, the whole mount tree is made private so that the tmpfs
    // does not propagate back and cover the machine's own /run.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0) {
      out = fn();
    }
    // The child leaves with _exit, so it neither runs the exit handlers nor flushes the stdio
    // buffers it inherited from the test process.
    [[maybe_unused]] auto n = ::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its write end, or the read would never see the end of the data. It reads
  // to the end before waitpid, so a text larger than the pipe's buffer cannot leave both sides
  // waiting.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out == "\x01") return std::nullopt;
  return out;
}

// A socket file nobody listens on: connecting to it is refused.
void dead_socket(const std::filesystem::path& p) {
  // On the fresh tmpfs the /run/containerd directory does not exist yet.
  std::filesystem::create_directories(p.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

TEST(ContainerdSockets, NotFoundAndUnavailableTexts) {
  test::TempDir dir;
  const auto own = dir / "dead.sock";
  // The variable names a missing file and the new /run holds neither fixed socket, so no candidate
  // exists at all.
  auto none = in_private_run([&] {
    ::setenv("TARN_CONTAINERD_SOCKET", (dir / "missing.sock").c_str(), 1);
    auto c = connect_containerd();
    return c ? std::string("connected") : c.error();
  });
  if (!none) GTEST_SKIP() << "needs root and unshare for a private /run";
  EXPECT_EQ(*none, "containerd socket not found");
  auto dead = in_private_run([&] {
    dead_socket(own);
    // The other fixed candidate, under /run/docker, stays missing and must not appear in the
    // message: it lists the sockets that exist but refuse, in candidate order.
    dead_socket("/run/containerd/containerd.sock");
    ::setenv("TARN_CONTAINERD_SOCKET", own.c_str(), 1);
    auto c = connect_containerd();
    return c ? std::string("connected") : c.error();
  });
  // The first call has shown that a private /run can be made here, so an empty result is now a
  // failure and not a reason to skip.
  ASSERT_TRUE(dead);
  EXPECT_EQ(*dead,
            "containerd socket unavailable (" + own.string() +
                ": Connection refused; /run/containerd/containerd.sock: Connection refused)");
}

TEST(ContainerdProbe, ARealContainerdIsReadable) {
  test::Containerd containerd;
  if (!containerd.running()) GTEST_SKIP() << "containerd cannot run here";
  ScopedEnv env("TARN_CONTAINERD_SOCKET", containerd.socket().string());
  auto probe = test::run(probe_containerd_namespace());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(*probe, "containerd namespace moby is readable");
}

TEST(ContainerdProbe, AnImagesServiceThatIsOffFailsTheNamespace) {
  test::Containerd containerd({"io.containerd.grpc.v1.images"});
  if (!containerd.running()) GTEST_SKIP() << "containerd cannot run here";
  ScopedEnv env("TARN_CONTAINERD_SOCKET", containerd.socket().string());
  auto probe = test::run(probe_containerd_namespace());
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().starts_with("containerd namespace moby: ")) << probe.error();
  // This is gRPC's wording for a service the server has not registered, so the daemon was reached
  // and the refusal is about the service.
  EXPECT_NE(probe.error().find("unknown service"), std::string::npos) << probe.error();
}

TEST(ContainerdContent, AnIngestedBlobReadsBack) {
  test::Containerd containerd;
  if (!containerd.running()) GTEST_SKIP() << "containerd cannot run here";
  test::TempDir dir;
  std::string blob;
  // Gives 308,890 bytes. The numbered lines make a lost, repeated or swapped chunk visible in the
  // comparison.
  for (int i = 0; i < 20000; ++i) blob += "blob line " + std::to_string(i) + "\n";
  test::write_text(dir / "blob", blob);
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  const std::string sum = test::capture("sha256sum " + (dir / "blob").string()).substr(0, 64);
  const std::string digest = "sha256:" + sum;
  ASSERT_EQ(
      containerd.ctr("content ingest --expected-size " + std::to_string(blob.size()) +
                     " --expected-digest " + digest + " test-ref < " + (dir / "blob").string()),
      0);
  ScopedEnv env("TARN_CONTAINERD_SOCKET", containerd.socket().string());
  auto channel = connect_containerd();
  ASSERT_TRUE(channel) << channel.error();
  auto size = test::run(containerd_content_size(*channel, digest));
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, static_cast<std::int64_t>(blob.size()));

  // The coroutines use EXPECT and explicit co_return because the ASSERT macros contain a plain
  // return, which a coroutine may not have. They capture by reference, so the lambda and the
  // test's locals must outlive the run.
  auto body = [&]() -> rt::Awaitable<std::string> {
    // Named first: g++ 12 destroys a braced temporary of a co_await expression twice.
    ReadContentRequest request{digest, 0, 0};
    auto stream = co_await containerd_read_content(*channel, std::move(request));
    EXPECT_TRUE(stream) << (stream ? "" : stream.error());
    std::string got;
    if (!stream) co_return got;
    for (;;) {
      auto chunk = co_await stream->next();
      EXPECT_TRUE(chunk) << (chunk ? "" : chunk.error());
      // An empty optional inside a successful result marks the end of the stream, as distinct from
      // an error.
      if (!chunk || !*chunk) break;
      // Each chunk has to start where the text gathered so far ends, so there are no gaps and no
      // overlaps.
      EXPECT_EQ((*chunk)->offset, static_cast<std::int64_t>(got.size()));
      got += (*chunk)->data;
    }
    co_return got;
  };
  EXPECT_EQ(test::run(body()), blob);

  // The same blob lent in the transport's buffers, as the registry endpoint reads it.
  auto lent_body = [&]() -> rt::Awaitable<std::string> {
    // With both numbers zero the read starts at the beginning and has no limit: the whole blob is
    // expected back.
    ReadContentRequest request{digest, 0, 0};
    auto stream = co_await containerd_read_content(*channel, std::move(request));
    std::string got;
    if (!stream) co_return got;
    for (;;) {
      // Called without co_await, so it holds the runtime's thread while it waits for the next
      // chunk.
      auto chunk = stream->next_blocking();
      EXPECT_TRUE(chunk) << (chunk ? "" : chunk.error());
      if (!chunk || !*chunk) break;
      EXPECT_EQ((*chunk)->offset, static_cast<std::int64_t>(got.size()));
      const std::size_t before = got.size();
      // The pieces are copied before the next chunk is asked for, so nothing here needs a lent
      // buffer to outlive its chunk.
      for (auto piece : (*chunk)->pieces) got += piece;
      EXPECT_EQ(got.size() - before, (*chunk)->size);
    }
    co_return got;
  };
  EXPECT_EQ(test::run(lent_body()), blob);

  // The digest has the right form, but no blob was ingested under it.
  auto missing = test::run(containerd_content_size(*channel, "sha256:" + std::string(64, '0')));
  EXPECT_FALSE(missing);
}

TEST(ContainerdImageStore, SnapshotterTextInDriverStatus) {
  struct Case {
    std::string_view info;
    bool uses;
  };
  // The snapshotter text counts in either place of a status pair, and a null or absent
  // DriverStatus means no.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})", true},
           {R"({"DriverStatus":[["io.containerd.snapshotter.v1","x"]]})", true},
           {R"({"DriverStatus":[["Backing Filesystem","extfs"]]})", false},
           {R"({"DriverStatus":null})", false},
           {R"({})", false}}) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(uses_containerd_snapshotter(*json::parse(c.info)), c.uses);
  }
}

}  // namespace
}  // namespace tarn::docker::containerd
