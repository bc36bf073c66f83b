// A cancelled plan staging has stopped its downloads by the time the cancel replies: no
// connection to the source and no file of the staging is left open behind the reply, however
// slowly the source sends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "modules/staging/staging_module.hpp"
#include "staging/download_support.hpp"
#include "staging/operation.hpp"
#include "staging/plan.hpp"
#include "staging/stage_command.hpp"
#include "support/eventually.hpp"
#include "support/file_server/file_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace cancel_plan_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSlowRevision(40, 'e');
// 1 << 20 is 1,048,576 bytes, which at one byte per 50 ms takes about 52,429 seconds, so the
// download cannot finish by itself while the test runs.
constexpr std::uint64_t kSlowFileSize = 1 << 20;

// The targets of this process's descriptors.
std::vector<std::string> own_descriptor_links() {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  // An unreadable /proc gives an empty list, which looks like nothing left open. The check before
  // the cancel needs a non-empty one, so the test fails there and does not pass by mistake.
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    // readlinkat writes no terminating NUL, so the length it returns bounds the string. Another
    // thread may close a descriptor between the listing and this call; that gives -1 and the entry
    // is skipped.
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (n > 0) out.emplace_back(target, static_cast<std::size_t>(n));
  }
  ::closedir(dir);
  return out;
}

// This process's TCP sockets whose remote port is `port`, from the kernel's tables matched
// by inode against the process's own descriptors.
std::size_t connections_to(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const std::string& link : own_descriptor_links()) {
    // "socket:[12345]" has 14 characters, so substr(8, 5) gives "12345", the inode as the tables
    // print it.
    if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::size_t count = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The kernel joins the two queue sizes with a colon, and the timer's two fields likewise, so
      // each pair is read as one word and the inode is the tenth.
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      // The address is hexadecimal: "0100007F:1F90" gives port 0x1F90, which is 8080. The tables
      // list other processes' sockets too, hence the inode test. A server's end of a connection
      // has the client's port as its remote one and is not counted.
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode))
        ++count;
    }
  }
  return count;
}

// This process's descriptors on files below `dir`, deleted ones ("… (deleted)") included.
std::vector<std::string> open_files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (std::string& link : own_descriptor_links()) {
    // The slash keeps out siblings whose names merely begin with the directory's name.
    if (link.starts_with(dir.string() + "/")) out.push_back(std::move(link));
  }
  return out;
}

TEST(CancelPlanStaging, RepliesOnlyOnceItsDownloadsHaveStopped) {
  reset_stage_operations_for_testing();
  test::TempDir tmp;
  test::ScopedEnv cache_env{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  const fs::path hub = tmp / "cache" / "hub";
  const fs::path staging = hub / ".staging-tmp";
  fs::create_directories(hub);
  download_support::write_pattern_file(tmp / "www" / "w.bin", kSlowFileSize);
  test::FileServer server(tmp / "www");
  // One byte each 50 ms: the file would take about fifteen hours.
  server.script("/w.bin", {.chunk_size = 1, .pause_between_chunks = 50ms});

  StageCommandServices services;
  services.manifest_path = tmp / "manifest.json";
  // Captures by reference, so the temp dir, hub path and server must outlive the staging. Passing
  // `op` on ties the download to the operation that the cancel names as op1.
  services.stage_model = [&](const StageResourcesPayload& p, std::shared_ptr<StageOperation> op)
      -> rt::Awaitable<std::expected<void, health::CommandError>> {
    SourcePlanStaging in;
    in.model = p.model;
    in.model.revision = kSlowRevision;
    in.plan.files.push_back(
        {"w.bin",
         kSlowFileSize,
         {engine::ModelFileIntegrity::Algorithm::Sha256,
          download_support::sha256sum_of(tmp / "www" / "w.bin")},
         {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.bin")}}});
    in.hub = hub;
    in.repo_dir = hub / "models--org--m";
    in.operation_id = p.operation_id;
    in.operation = std::move(op);
    auto staged = co_await stage_source_plan(std::move(in));
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    co_return std::expected<void, health::CommandError>{};
  };
  services.stage_image = [](std::string image, std::optional<engine::LanRegistrySource>,
                            std::optional<std::string>)
      -> rt::Awaitable<std::expected<std::string, health::CommandError>> { co_return image; };

  // Declared after what the callback refers to, so a failed ASSERT that leaves the test early
  // destroys the runtime before the server and the temp dir.
  rt::Runtime runtime(2, 4);
  const std::string payload = R"({"model":{"hfRepo":"org/m","source":"hub","downloadable":false},)"
                              R"("targetStorage":"primary","operationId":"op1"})";
  auto start = [&]() -> rt::Awaitable<rt::Task<health::CommandResult>> {
    // Returns as soon as the staging is spawned, so block_on hands the test a task handle while
    // the download goes on in the runtime.
    co_return rt::spawn(stage_resources(payload, services));
  };
  const rt::Task<health::CommandResult> staging_task = runtime.block_on(start());

  // The download is under way: its connection and its partial file are open.
  ASSERT_TRUE(test::eventually([&] {
    // Both probes must first find something; otherwise their empty results after the cancel would
    // prove nothing.
    return connections_to(server.port()) > 0 && !open_files_under(staging).empty();
  })) << "the staging never started its download";

  link::CommandContext ctx;
  ctx.manifest_path = tmp / "manifest.json";
  modules::staging::StagingModule module;
  const std::string cancel =
      R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})";
  link::RawPayload raw(*json::parse(cancel), cancel);
  const link::HandlerResult replied =
      runtime.block_on(module.handle_raw("cmd:cancel_stage_resources", std::move(raw), ctx));
  // Read at once: whatever the staging still had open would show here.
  const std::size_t connections_after = connections_to(server.port());
  const std::vector<std::string> files_after = open_files_under(staging);

  ASSERT_TRUE(replied) << replied.error().to_string();
  EXPECT_EQ(json::write(*replied),
            R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"purged"})");
  EXPECT_EQ(connections_after, 0u) << "a connection to the source outlived the cancel";
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(files_after.empty()) << "still open: " << files_after.front();
  const auto staged = runtime.block_on(staging_task.join());
  // The outer result says the task ran to its end and was not aborted; the inner one is the
  // command's own outcome, here the cancel error.
  ASSERT_TRUE(staged.has_value());
  ASSERT_FALSE(staged->has_value());
  EXPECT_EQ(staged->error().to_string(), "Model transfer canceled by the operator");
  reset_stage_operations_for_testing();
}

}  // namespace cancel_plan_tests
}  // namespace tarn::staging
