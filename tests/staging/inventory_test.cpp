/*
 * Checks how the model inventory and cache status are recorded, compared and reported. The row
 * tests work on plain values: a key identifies a row, and two snapshots are compared to build an
 * event or none. The pull tests ask for recorded state by kind, and the command tests scan a
 * temporary hub and read the resulting events from a queue. The recorded snapshots are shared by
 * the whole process, so tests that touch them reset them first and again at the end; without that,
 * one test's rows would become another's baseline.
 */
#include "staging/inventory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/util.hpp"
#include "link/module.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

// The revision is fixed at "abc", so rows made here differ by repository and disk alone.
json::Object model_row(std::string_view repo, std::string_view disk = "primary") {
  json::Object o;
  o["hfRepo"] = repo;
  o["revision"] = "abc";
  o["disk"] = disk;
  return o;
}

// The result is dereferenced without a check, so the text must be valid JSON.
json::Value parsed(std::string_view text) {
  return *json::parse(text);
}

// A success turns into a visible text, so a command that wrongly succeeds shows up as a readable
// mismatch.
std::string error_of(const link::HandlerResult& r) {
  return r.has_value() ? std::string("(success)") : r.error().to_string();
}

// Two rows are the same model when their keys are equal. The repository is lowercased in the key,
// while the disk stays a separate part, so copies on two disks count as two rows.
TEST(InventoryRows, IdentityIgnoresRepoCaseButSeparatesDisks) {
  EXPECT_EQ(inventory_row_key(model_row("Org/M")), inventory_row_key(model_row("org/m")));
  EXPECT_NE(inventory_row_key(model_row("org/m")), inventory_row_key(model_row("org/m", "extra")));
  json::Object quants = model_row("org/m");
  quants["quants"] = parsed(R"(["Q4",1,"Q8"])");
  quants["privateMetadata"] = nullptr;
  // The parts are joined with NUL bytes, and the number 1 among the quants is skipped. The length
  // is given because a literal would end at the first NUL: 5 + 3 + 7 + 5 + 4 characters plus 4
  // separators make 28.
  EXPECT_EQ(*inventory_row_key(quants), std::string("org/m\0abc\0primary\0Q4,Q8\0null", 28));
  json::Object no_repo;
  no_repo["hfRepo"] = 5;
  // A repository that is not a string gives no key at all, rather than a key with an empty part.
  EXPECT_FALSE(inventory_row_key(no_repo).has_value());
}

// The comparison goes by row keys and the truncated flag, not by digest: "d1" and "d2" differ, yet
// a change of letter case sends nothing.
TEST(InventoryRows, ModelsEventReportsOnlyChanges) {
  const InventorySnapshot empty;
  const InventorySnapshot one{{model_row("org/m")}, "d1", false};
  const InventorySnapshot case_only{{model_row("ORG/m")}, "d2", false};
  EXPECT_FALSE(models_event_payload(one, case_only, "external", "n").has_value());
  EXPECT_FALSE(models_event_payload(one, one, "external", "n").has_value());

  auto added = models_event_payload(empty, one, "external", "n");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(json::write(*added),
            R"({"nodeId":"n","added":[{"hfRepo":"org/m","revision":"abc","disk":"primary"}],)"
            R"("reason":"external","truncated":false})");

  // When rows have just gone, the general reason "external" is replaced by "removed".
  auto removed = models_event_payload(one, empty, "external", "n");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(json::write(*removed),
            R"({"nodeId":"n","removed":[{"hfRepo":"org/m","revision":"abc","disk":"primary"}],)"
            R"("reason":"removed","truncated":false})");
  // A more specific reason such as "evicted" is kept for the same removal.
  EXPECT_EQ(models_event_payload(one, empty, "evicted", "n")->at("reason"), "evicted");

  InventorySnapshot truncated = one;
  truncated.truncated = true;
  // A change of the truncated flag alone is worth an event, which then carries neither an added
  // nor a removed list.
  auto flipped = models_event_payload(one, truncated, "process", "n");
  ASSERT_TRUE(flipped.has_value());
  EXPECT_FALSE(flipped->contains("added"));
  EXPECT_FALSE(flipped->contains("removed"));
  EXPECT_EQ(flipped->at("truncated"), true);
}

struct PullCase {
  std::string payload;
  std::string error;
};

// An empty list, a non-string entry, a missing key and a value that is not an array share one
// message. An unknown kind is refused by name even next to a valid one.
TEST(PullInventory, RefusesKindsThatNameNothing) {
  for (const PullCase& c : std::initializer_list<PullCase>{
           {R"({"kinds":[]})", "bad payload: kinds must be a non-empty array"},
           {R"({"kinds":[1]})", "bad payload: kinds must be a non-empty array"},
           {R"({})", "bad payload: kinds must be a non-empty array"},
           {R"({"kinds":"models"})", "bad payload: kinds must be a non-empty array"},
           {R"({"kinds":["models","x"]})", "bad payload: unknown inventory kind: x"}}) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(error_of(pull_inventory(parsed(c.payload))), c.error);
  }
}

TEST(PullInventory, CacheBeforeAnyRecordThenTheRecordedDigest) {
  reset_snapshots_for_testing();
  // "cache" is asked for twice but answered once. Before anything is recorded, the digest is empty
  // and readiness is null instead of the kind being left out.
  auto before = pull_inventory(parsed(R"({"kinds":["cache","models","cache"]})"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(json::write(*before),
            R"({"cache":{"cacheStatus":[],"cacheReady":null,"cacheCritical":false,"digest":""},)"
            R"("models":{"models":[],"digest":"","truncated":false}})");

  // One critical row out of two is enough to make cacheCritical true in the answer below.
  record_cache_status(
      {parsed(R"({"id":0,"critical":false})"), parsed(R"({"id":1,"critical":true})")},
      parsed(R"({"local_ok":true})"));
  const std::string digest = cache_status_digest();
  // The digest is the FNV-1a hash of the compact JSON of the rows and the readiness together, so
  // key order and row order both count.
  EXPECT_EQ(digest,
            core::fnv1a_hex(R"({"status":[{"id":0,"critical":false},{"id":1,"critical":true}],)"
                            R"("ready":{"local_ok":true}})"));
  auto after = pull_inventory(parsed(R"({"kinds":["cache"]})"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at("cache").at("cacheCritical"), true);
  EXPECT_EQ(after->at("cache").at("digest"), json::Value(digest));
  // Dropping a row while the readiness stays the same must still change the digest.
  record_cache_status({parsed(R"({"id":0,"critical":false})")}, parsed(R"({"local_ok":true})"));
  EXPECT_NE(cache_status_digest(), digest);
  reset_snapshots_for_testing();
}

// A valid revision: 40 hexadecimal digits.
const std::string kRevision1(40, '1');

// A hub under a temporary primary cache, named by the environment.
struct HubFixture {
  // Declared first because the two overrides below build their paths from it; it is also destroyed
  // after them, so the environment does not point at a removed directory.
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  link::CommandContext ctx;

  void add_repo(const std::string& dir, const std::string& revision) {
    // A repository needs both parts: refs/main holds the revision as text, and the snapshot
    // directory of that name holds the files.
    test::write_text(tmp / "cache" / "hub" / dir / "refs" / "main", revision);
    test::write_text(tmp / "cache" / "hub" / dir / "snapshots" / revision / "w.bin", "1234");
  }
};

// One refresh does two jobs: it returns the cache rows and records them for the digest, and it
// also scans the hub into the model inventory.
TEST(CacheCommands, RefreshRecordsRowsAndTheInventory) {
  reset_snapshots_for_testing();
  HubFixture hub;
  hub.ctx.manifest_path = hub.tmp / "manifest.json";
  hub.add_repo("models--org--m", kRevision1);
  auto rows = test::run(refresh_cache_status(hub.ctx.manifest_path));
  ASSERT_TRUE(rows.has_value()) << error_of(rows);
  ASSERT_TRUE(rows->is_array());
  ASSERT_GE(rows->get_array().size(), 1u);
  EXPECT_EQ(rows->get_array()[0].at("path"), json::Value((hub.tmp / "cache").string()));
  EXPECT_EQ(rows->get_array()[0].at("exists"), true);
  EXPECT_FALSE(cache_status_digest().empty());
  const InventorySnapshot inv = inventory_snapshot();
  ASSERT_EQ(inv.rows.size(), 1u);
  EXPECT_EQ(inv.rows[0].at("hfRepo"), "org/m");
  EXPECT_EQ(inv.rows[0].at("revision"), json::Value(kRevision1));
  // The 40 characters of the revision in refs/main plus the 4 bytes of w.bin make 44.
  EXPECT_EQ(inv.rows[0].at("sizeBytes"), 44u);  // refs/main and the file
  reset_snapshots_for_testing();
}

// The models events queued so far.
std::vector<json::Value> drain_models_events(const link::EventSender& sender) {
  std::vector<json::Value> out;
  // try_receive runs the handler during the call if a message is waiting and does not run it
  // otherwise, so got stays false on an empty queue and ends the loop.
  for (bool got = true; got;) {
    got = false;
    sender.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
      got = true;
      EXPECT_EQ(m.type, "worker:models_event");
      out.push_back(std::move(m.payload));
    });
  }
  return out;
}

TEST(CacheCommands, PublishSendsAdditionsRemovalsAndNothingWhenUnchanged) {
  reset_snapshots_for_testing();
  // The queue's context outlives the command context that holds the queue.
  boost::asio::io_context io;
  HubFixture hub;
  hub.ctx.worker_id = "node-1";
  hub.ctx.manifest_path = hub.tmp / "manifest.json";
  hub.ctx.events = link::EventSender::make_queue(io.get_executor(), 8);
  // Records the empty hub as the baseline. The first publish then has something to compare with,
  // and the repository added next counts as an addition.
  test::run(refresh_model_inventory(cache::current_cache_roots(hub.ctx.manifest_path)));

  hub.add_repo("models--org--m", kRevision1);
  test::run(publish_models_event("external", hub.ctx.manifest_path, hub.ctx.event_target()));
  auto events = drain_models_events(hub.ctx.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("added").at(0).at("hfRepo"), "org/m");
  EXPECT_EQ(events[0].at("reason"), "external");

  // The previous publish recorded what it found, so a second scan of the same hub shows no
  // difference.
  test::run(publish_models_event("external", hub.ctx.manifest_path, hub.ctx.event_target()));
  EXPECT_TRUE(drain_models_events(hub.ctx.events).empty());

  // Deleting the repository from disk is the sole signal; publishing finds the loss by scanning
  // again and changes the reason passed in to "removed".
  std::filesystem::remove_all(hub.tmp / "cache" / "hub" / "models--org--m");
  test::run(publish_models_event("external", hub.ctx.manifest_path, hub.ctx.event_target()));
  events = drain_models_events(hub.ctx.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::write(events[0]),
            R"({"nodeId":"node-1","removed":[{"hfRepo":"org/m","revision":")" + kRevision1 +
                R"(","disk":"primary"}],)"
                R"("reason":"removed","truncated":false})");
  reset_snapshots_for_testing();
}

}  // namespace
}  // namespace tarn::staging
