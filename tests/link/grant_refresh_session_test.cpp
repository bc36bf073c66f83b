// Peer grant renewal in a real session against the test controller: fetches that a loopback
// peer refuses at the same time send one worker:transfer_grant_refresh_request (payload keys
// in order, no envelope ids) and all retry with the grant the controller sends back; a reply
// carrying both a grant and an error is ignored with a warning, so the fetch ends with the
// time-out text once the (scaled) wait is over.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "core/sha256.hpp"
#include "link/grant_refresh.hpp"
#include "link/session_support.hpp"
#include "staging/fetch.hpp"
#include "support/file_server/file_server.hpp"

namespace tarn::link::grant_session_test {

using namespace std::chrono_literals;
using session_test::first_of_type;
using session_test::payloads_of_type;
using session_test::wait_until;

constexpr std::string_view kRequestType = "worker:transfer_grant_refresh_request";
const std::string kRevision(40, 'b');

// The text of each fetch's outcome ("ok" or the failure), in the order they ended.
struct Outcomes {
  std::mutex m;
  std::vector<std::string> texts;
  std::size_t size() {
    std::lock_guard l(m);
    return texts.size();
  }
  std::vector<std::string> sorted() {
    std::lock_guard l(m);
    auto out = texts;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Copies of a job share one `Outcomes` through the pointer, so what the fetches record inside the
// session is what the test reads outside it.
struct FetchJob {
  std::string peer_base;
  fs::path staging;
  std::vector<std::pair<std::string, std::string>> files;  // name, sha256
  std::uint64_t size = 0;
  std::chrono::milliseconds wait{};
  std::shared_ptr<Outcomes> outcomes;
};

// Everything but the file is shared or owned by the frame, and the file is taken by value too, so
// the spawned task does not depend on locals of its caller.
rt::Awaitable<void> fetch_one(std::shared_ptr<const staging::ModelFetchContext> ctx,
                              fs::path staging_dir, engine::ModelSourcePlanFile file,
                              std::shared_ptr<Outcomes> outcomes) {
  auto got = co_await staging::fetch_model_file(*ctx, std::move(staging_dir), std::move(file));
  // Locked only after the fetch has ended, so the mutex is not held while the coroutine is
  // suspended and other fetches can record their results.
  std::lock_guard l(outcomes->m);
  outcomes->texts.push_back(got ? std::string("ok") : got.error().to_string());
}

// The files of the job fetched at once from the peer under one renewable grant "old".
rt::Awaitable<void> fetch_all(std::shared_ptr<const CommandContext> session, FetchJob job) {
  auto ctx = std::make_shared<staging::ModelFetchContext>();
  ctx->client = staging::TransferClient::make();
  ctx->hf_repo = "org/model";
  ctx->revision = kRevision;
  // Each file's source below names the grant "old", the key of this single record, so all refused
  // fetches meet at the same record.
  auto table = std::make_shared<staging::PeerGrantTable>();
  (*table)["old"] = std::make_shared<staging::PeerGrantRecord>(
      staging::GrantSubject{"node-b", "models", ctx->hf_repo, ctx->revision}, "old");
  ctx->grants = table;
  ctx->refresh = grant_refresher(*session, job.wait);
  // All fetches are spawned before the first join, so their refusals can overlap. Joining in spawn
  // order does not affect the order in which outcomes are recorded.
  std::vector<rt::Task<void>> fetches;
  for (const auto& [name, sha] : job.files) {
    engine::ModelSourcePlanFile f{
        name,
        job.size,
        {engine::ModelFileIntegrity::Algorithm::Sha256, sha},
        {{engine::ModelSourceRef::Kind::Peer, job.peer_base, "old", "node-b", {}}}};
    fetches.push_back(rt::spawn(fetch_one(ctx, job.staging, std::move(f), job.outcomes)));
  }
  for (auto& t : fetches) (void)co_await t.join();
  // Comes after the joins, because each fetch reaches the client through this shared context.
  ctx->client.reset();
}

// A module that owns no command: its session task runs the job once.
class FetchingModule : public Module {
 public:
  explicit FetchingModule(FetchJob job) : job_(std::move(job)) {}
  std::string_view name() const override { return "fetching"; }
  const std::vector<std::string_view>& commands() const override {
    // Static because the method returns a reference, which has to stay valid after the call.
    static const std::vector<std::string_view> none;
    return none;
  }
  rt::Awaitable<HandlerResult> handle(std::string_view command, json::Value,
                                      const CommandContext&) override {
    co_return std::unexpected(ModuleError::message(owns_no_command(name(), command)));
  }
  // The task is handed to the caller instead of being kept here. The job is copied, so the module
  // still holds its own after the start.
  std::vector<rt::Task<void>> start(std::shared_ptr<const CommandContext> ctx) override {
    std::vector<rt::Task<void>> tasks;
    tasks.push_back(rt::spawn(fetch_all(std::move(ctx), job_)));
    return tasks;
  }
  ModuleStatus status(const CommandContext&) const override { return {name(), true, {}}; }

 private:
  FetchJob job_;
};

// Takes the digits after the last dash: "w-grant-12-5" gives 5. An id without digits there makes
// `stoull` throw.
std::uint64_t request_seq(const std::string& id) {
  return std::stoull(id.substr(id.rfind('-') + 1));
}

TEST(GrantRefreshInSession, RefusedFetchesShareOneRefreshAndAMixedReplyIsIgnored) {
  struct Case {
    std::string name;
    std::size_t files;
    std::string reply;  // the payload's members after the requestId
    std::chrono::milliseconds wait;
    std::string outcome;
  };
  // The renewed case has a generous wait, since the reply should end it early. The mixed reply has
  // a short one, since that case has to sit the wait out.
  const std::vector<Case> cases = {
      {"renewed", 3, R"("grant":"fresh")", 20s, "ok"},
      {"grant and error", 1, R"("grant":"fresh","error":"no")", 1500ms,
       "all assigned sources failed for f0 (peer: controller timed out refreshing the peer "
       "grant)"},
  };
  // Kept across the cases, so the second case can check that its id follows the first one's
  // directly. No absolute number is expected, since other tests in the process may have drawn ids
  // before.
  std::optional<std::uint64_t> previous_seq;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::FileServer server(dir / "www");
    FetchJob job;
    job.peer_base = server.url("/");
    job.staging = dir / "staging";
    job.size = 64 * 1024 + 3;
    job.wait = c.wait;
    job.outcomes = std::make_shared<Outcomes>();
    for (std::size_t i = 0; i < c.files; ++i) {
      const std::string name = fmt::format("f{}", i);
      std::string bytes(job.size, '\0');
      // Shifting the pattern by the file's index gives each file its own bytes and digest: f0
      // starts 0, 7, 14 and f1 starts 1, 8, 15. The cast keeps the low byte.
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + i);
      test::write_text(dir / "www" / name, bytes);
      job.files.emplace_back(name, core::sha256_hex(bytes));
      // Every first request is refused, whatever grant it carries.
      server.script_next("/" + name, {.status = 401});
    }
    fs::create_directories(job.staging);

    test::TestController ctl;
    session_test::SessionWorld world;
    // Set up before the session runs, so that the warning checked at the end of the mixed case is
    // captured.
    session_test::LogCapture capture(dir);
    auto id = world.enroll(ctl);
    auto cfg = world.config();
    // The job is captured by value, so its files must all be listed by now; later additions would
    // not reach the module.
    cfg->build_registry = [job](const RegistryInputs&) {
      auto r = std::make_shared<ModuleRegistry>();
      r->push_back(std::make_shared<FetchingModule>(job));
      return SharedRegistry(std::move(r));
    };
    std::string request_id;
    auto r = session_test::run_driven_session(ctl, id, cfg, [&] {
      wait_until([&] { return !payloads_of_type(ctl.frames(), kRequestType).empty(); }, 600);
      auto sent = payloads_of_type(ctl.frames(), kRequestType);
      // Without a request there is no id to answer. Returning leaves `request_id` empty, and the
      // checks after the session report the failure.
      if (sent.empty()) return;
      request_id = std::string(sent[0].at("requestId").as_string());
      // The case's members are spliced in after the echoed id, giving
      // {"requestId":"...","grant":"fresh"} for the first case.
      ctl.send_message("cmd:transfer_grant_refresh_response",
                       fmt::format(R"({{"requestId":"{}",{}}})", request_id, c.reply));
      // The session must stay up until each fetch has recorded an outcome. In the mixed case this
      // lasts until the refresh wait of 1500ms runs out.
      wait_until([&] { return job.outcomes->size() == c.files; }, 600);
    });
    EXPECT_TRUE(r) << r.error().to_string();

    // Each file of a case must end alike, so three files expect "ok" three times. A fetch that
    // never ended shows up as a missing element.
    EXPECT_EQ(job.outcomes->sorted(), std::vector<std::string>(c.files, c.outcome));
    const auto requests = payloads_of_type(ctl.frames(0), kRequestType);
    ASSERT_EQ(requests.size(), 1u);
    // The worker id is quoted because it may hold characters with a meaning in a pattern, and the
    // full match rules out anything before or after the id.
    EXPECT_TRUE(
        RE2::FullMatch(request_id, RE2::QuoteMeta(id.meta.worker_id) + "-grant-[0-9]+-[0-9]+"))
        << request_id;
    // Comparing the written text checks the order of the keys and the absence of further members
    // along with the values.
    EXPECT_EQ(json::write(requests[0]),
              fmt::format(R"({{"requestId":"{}","sourceNodeId":"node-b","kind":"models",)"
                          R"("hfRepo":"org/model","revision":"{}"}})",
                          request_id, kRevision));
    // The id belongs in the payload only, so the message around it is checked separately.
    auto envelope = first_of_type(ctl.frames(0), kRequestType);
    ASSERT_TRUE(envelope);
    EXPECT_FALSE(envelope->as_object().contains("requestId"));
    EXPECT_FALSE(envelope->as_object().contains("correlationId"));
    // Request ids count up within the process.
    if (previous_seq) {
      EXPECT_EQ(request_seq(request_id), *previous_seq + 1);
    }
    previous_seq = request_seq(request_id);

    if (c.outcome == "ok") {
      for (const auto& [name, sha] : job.files) {
        SCOPED_TRACE(name);
        const auto seen = server.authorizations_seen("/" + name);
        // Exactly two requests per file: the refused one with the old grant and one retry with the
        // new. A further retry would fail here as well.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].find("old"), std::string::npos) << seen[0];
        EXPECT_NE(seen[1].find("fresh"), std::string::npos) << seen[1];
      }
    } else {
      // The time-out text alone would also fit a reply that never arrived; the warning shows that
      // it came in and was turned down.
      EXPECT_TRUE(
          capture.contains("ignored malformed, unknown or late transfer grant refresh "
                           "response"));
    }
  }
}

}  // namespace tarn::link::grant_session_test
