// The model_import module's commands on real folders: the probe, an import joined by the
// same request and refused for another, cancellation and the session's end, the raw-folder
// deletion's checks, and the module's availability.
#include "modules/model_import/model_import_module.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "manifest/store.hpp"
#include "support/hub_fixture.hpp"
#include "support/pending_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/session_commands.hpp"

namespace tarn::modules::model_import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// Sends the module's commands as a controller would, against a temporary node with one hub
// repository beside it. A test probes first, because the import and deletion payloads carry the
// probe's reply back as `expected` and pick units by the ids found in it.
struct ModuleBench {
  hf::ImportNode node;
  ModelImportModule module;
  link::CommandContext ctx;
  // Initialised from node, so it must stay declared after it. Both probe() and import_text() read
  // this member, which ties an import to the folder that was probed.
  fs::path folder = node.beside("library");

  ModuleBench() {
    EXPECT_TRUE(manifest::write_manifest(*node.manifest(), manifest::manifest_path()));
    ctx.worker_id = "node-1";
    ctx.manifest_path = manifest::manifest_path();
    // The two quantizations give the tests separate units to select: the locking test takes ids 0
    // and 1 from the probe of this repository.
    hf::make_repo(folder / "hub", "org/m", hf::revision_of(1),
                  {{"config.json", hf::bytes(5)},
                   {"m-Q4_0.gguf", hf::bytes(20)},
                   {"m-Q8_0.gguf", hf::bytes(40)}});
  }
  // A plain function that returns the handler's awaitable, so the payload is parsed at the call
  // and not when the result is awaited. The original text goes along with the parsed value. The
  // text must parse, because the value is read even after a failed expectation.
  rt::Awaitable<link::HandlerResult> send(std::string_view command, std::string text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return module.handle_raw(command, link::RawPayload(*v, std::move(text)), ctx);
  }
  // A failed probe is recorded and gives a null value, so a caller's later lookup of `units` fails
  // too.
  json::Value probe() {
    auto r = test::run(send(kProbeModelFolder, R"({"path":")" + folder.string() + R"("})"));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : json::Value();
  }
  // `expected` holds the whole probe reply. The order of the units is kept as given, which matters
  // because the module compares a request's plan with that of the running operation.
  std::string import_text(const json::Value& probe, std::string_view id,
                          std::vector<std::string> units, std::string_view mode = "copy") {
    json::Array ids;
    for (auto& u : units) ids.emplace_back(u);
    json::Object o;
    o["operationId"] = id;
    o["path"] = folder.string();
    o["mode"] = mode;
    o["expected"] = probe;
    o["selectedUnitIds"] = std::move(ids);
    return json::write(o);
  }
  // Ids come out in the order of the probe's units, so at(0) and at(1) in the tests mean the first
  // and second unit reported.
  std::vector<std::string> unit_ids(const json::Value& probe) {
    std::vector<std::string> out;
    for (const auto& u : probe.at("units").as_array()) out.emplace_back(u.at("id").as_string());
    return out;
  }
  // A raw-weights folder beside the library, probed, and the deletion of its one unit as the
  // controller sends it.
  struct RawDeletion {
    fs::path folder;
    std::string unit;
    std::string text;
  };
  // Builds the whole command text ahead of time, so a test can change the disk between the probe
  // and the deletion, or send the same text twice.
  RawDeletion raw_deletion(std::string_view name) {
    RawDeletion d;
    d.folder =
        hf::make_raw_folder(node.beside("raw") / name, {{"model.safetensors", hf::bytes(10)}});
    // probe() reads the folder member, so the raw folder takes its place for one probe and the
    // library is put back right after. Without the restore, later imports would name the raw
    // folder.
    const fs::path library = std::exchange(folder, d.folder);
    const json::Value probed = probe();
    folder = library;
    // Throws if the probe found no unit, so a broken fixture ends the test here and not in a
    // deletion of nothing.
    d.unit = unit_ids(probed).at(0);
    json::Object o;
    o["path"] = d.folder.string();
    o["expected"] = probed;
    o["selectedUnitIds"] = json::Array{json::Value(d.unit)};
    d.text = json::write(o);
    return d;
  }
};

// Puts success and failure into one string, so a test compares the exact reply or the exact error,
// and an unexpected outcome shows its text.
std::string text_of(const link::HandlerResult& r) {
  return r ? json::write(*r) : "error: " + r.error().to_string();
}

TEST(ModelImportModule, ProbeThenImportThenAlreadyPresent) {
  ModuleBench b;
  const json::Value probe = b.probe();
  EXPECT_EQ(probe.at("kind").as_string(), "hub_cache");
  const auto ids = b.unit_ids(probe);
  auto r = test::run(b.send(kImportModelFolder, b.import_text(probe, "op-1", {ids.at(0)})));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("status").as_string(), "completed");
  EXPECT_EQ(r->at("published").at(0).at("outcome").as_string(), "published");
  // The same operation id is used again. Since the first import has ended, this one is a new run
  // and not a join: it finds the unit in place and reports already_present where a join would have
  // repeated "published".
  auto again = test::run(b.send(kImportModelFolder, b.import_text(probe, "op-1", {ids.at(0)})));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->at("published").at(0).at("outcome").as_string(), "already_present");
  // The first import left the registry when it ended.
  EXPECT_EQ(b.module.registry()->find("op-1"), nullptr);
}

TEST(ModelImportModule, PayloadsAreReadStrictly) {
  ModuleBench b;
  auto dup = test::run(b.send(kProbeModelFolder, R"({"path":"/a","path":"/b"})"));
  EXPECT_EQ(text_of(dup), "error: bad payload: duplicate field `path`");
  auto unknown = test::run(b.send("cmd:nothing", "{}"));
  EXPECT_EQ(text_of(unknown),
            "error: capability unavailable: model_import owns no command cmd:nothing");
  // Cancelling an operation that is not running is a normal reply with stopped false, not an
  // error.
  auto cancel = test::run(b.send(kCancelModelImport, R"({"operationId":"nobody"})"));
  EXPECT_EQ(text_of(cancel), R"({"operationId":"nobody","stopped":false})");
}

// Once the operation is registered (a minute bounds a hang).
rt::Awaitable<void> registered(ModuleBench& b, std::string id) {
  // Polls 3000 times at 20 ms. The sleep is awaited, so on a single thread the spawned import gets
  // its turn to register.
  for (int i = 0; i < 3000 && !b.module.registry()->find(id); ++i)
    co_await rt::sleep(std::chrono::milliseconds(20));
  EXPECT_NE(b.module.registry()->find(id), nullptr) << id << " never registered";
}

TEST(ModelImportModule, JoinRefuseCancelWhileTheTargetIsLocked) {
  ModuleBench b;
  const json::Value probe = b.probe();
  const auto ids = b.unit_ids(probe);
  struct Replies {
    std::string first, joined, reordered, other, cancel;
  };
  // The probe and the ids are parameters, not captures, so the coroutine's own frame holds them
  // across its suspensions.
  auto replies = test::run(
      [](ModuleBench& b, json::Value probe,
         std::vector<std::string> ids) -> rt::Awaitable<Replies> {
        // With the target's lock held here until the coroutine ends, the import cannot reach its
        // publishing step. It stays registered while the other requests arrive, and the
        // cancellation is what ends it.
        auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
        auto held = lock->try_lock();
        EXPECT_TRUE(held);
        const std::string both = b.import_text(probe, "op-j", {ids.at(0), ids.at(1)});
        // On one thread each request registers or joins at its first step, before this
        // coroutine runs again.
        auto first = rt::spawn(b.send(kImportModelFolder, both));
        // Same id and same plan as the first request, so it joins the running import and later
        // gets the same result.
        auto joined = rt::spawn(b.send(kImportModelFolder, both));
        co_await registered(b, "op-j");
        Replies out;
        // The same two units in the other order count as a different plan, so this is refused
        // although the operation id matches.
        auto reordered =
            b.send(kImportModelFolder, b.import_text(probe, "op-j", {ids.at(1), ids.at(0)}));
        out.reordered = text_of(co_await std::move(reordered));
        // A new operation id is refused while another import runs, and the error names the active
        // one, op-j, not the op-x that was asked for.
        auto other = b.send(kImportModelFolder, b.import_text(probe, "op-x", {ids.at(0)}));
        out.other = text_of(co_await std::move(other));
        const std::string cancel_text = R"({"operationId":"op-j"})";
        auto cancel = b.send(kCancelModelImport, cancel_text);
        out.cancel = text_of(co_await std::move(cancel));
        // Both requests are joined before the lock is released at the end of the coroutine, so
        // neither could have finished by getting the lock.
        auto first_done = co_await first.join();
        out.first = text_of(first_done.value());
        auto joined_done = co_await joined.join();
        out.joined = text_of(joined_done.value());
        co_return out;
      }(b, probe, ids),
      1);
  EXPECT_EQ(replies.reordered,
            "error: model import operation op-j is already running with a different plan");
  EXPECT_EQ(replies.other, "error: model import operation op-j is already active on this node");
  EXPECT_EQ(replies.cancel, R"({"operationId":"op-j","stopped":true})");
  EXPECT_EQ(replies.first, "error: Model folder import canceled by the operator");
  EXPECT_EQ(replies.joined, replies.first);
  // The cancelled import left nothing under the repository's name in the node's primary hub.
  EXPECT_FALSE(fs::exists(cache::hub_dir(b.node.primary_path()) / "models--org--m"));
}

TEST(ModelImportModule, TheSessionsEndCancelsAndWaits) {
  ModuleBench b;
  const json::Value probe = b.probe();
  const auto ids = b.unit_ids(probe);
  auto reply = test::run([](ModuleBench& b, json::Value probe,
                            std::vector<std::string> ids) -> rt::Awaitable<std::string> {
    // The held lock keeps the import from completing by itself, so its end can be put down to the
    // disconnect hook.
    auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
    auto held = lock->try_lock();
    auto running = rt::spawn(b.send(kImportModelFolder, b.import_text(probe, "op-d", ids)));
    co_await registered(b, "op-d");
    co_await b.module.on_disconnect();
    // Ended by the time the hook returned; the import stores its result and wakes its waiters
    // before it removes its registry entry, so the entry goes a moment later (a minute bounds
    // a hang).
    for (int i = 0; i < 3000 && b.module.registry()->find("op-d"); ++i)
      co_await rt::sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(b.module.registry()->find("op-d"), nullptr);
    // The spawned request still gets an answer: the cancellation error, as for a cancel sent by
    // the operator.
    auto done = co_await running.join();
    co_return text_of(done.value());
  }(b, probe, ids));
  EXPECT_EQ(reply, "error: Model folder import canceled by the operator");
}

TEST(ModelImportModule, RawFolderDeletion) {
  ModuleBench b;
  const auto [raw, unit, text] = b.raw_deletion("weights");

  // A link put where the folder was is neither removed nor followed.
  const fs::path moved = raw.parent_path() / "elsewhere";
  // The link leads to the very folder that was probed, so a check that followed it would find the
  // expected files and delete them. The refusal shows that the link itself is noticed.
  fs::rename(raw, moved);
  fs::create_directory_symlink(moved, raw);
  auto linked = test::run(b.send(kDeleteModelFolderUnits, text));
  EXPECT_EQ(text_of(linked), "error: model-folder cleanup source changed since the probe");
  EXPECT_TRUE(fs::is_symlink(raw));
  EXPECT_TRUE(fs::exists(moved / "model.safetensors"));

  // Removes the link, not what it points to. Moving the folder back restores the probed state, so
  // the unchanged command text is accepted this time.
  fs::remove(raw);
  fs::rename(moved, raw);
  auto deleted = test::run(b.send(kDeleteModelFolderUnits, text));
  EXPECT_EQ(text_of(deleted),
            R"({"deletedUnitIds":[")" + unit + R"("],"alreadyAbsentUnitIds":[]})");
  EXPECT_FALSE(fs::exists(raw));
  // Sending a deletion again after it succeeded is not an error: the unit moves from
  // deletedUnitIds to alreadyAbsentUnitIds.
  auto absent = test::run(b.send(kDeleteModelFolderUnits, text));
  EXPECT_EQ(text_of(absent), R"({"deletedUnitIds":[],"alreadyAbsentUnitIds":[")" + unit + R"("]})");
}

TEST(ModelImportModule, TwoDeletesTakeTurns) {
  ModuleBench b;
  // Two raw folders, each probed and then deleted by its own command, both sent together.
  std::vector<std::string> texts;
  // Both folders are probed before either deletion starts, so neither probe sees a change made by
  // the other command.
  for (const char* name : {"first", "second"}) texts.push_back(b.raw_deletion(name).text);
  std::mutex m;
  std::vector<std::string> work;
  // The hook reports the beginning and the end of a folder's removal. It captures m and work by
  // reference, so it has to be taken out before they go out of scope. The mutex guards the list in
  // case the calls come from different threads.
  set_cleanup_work_hook_for_testing([&](const std::string& path, bool begun) {
    {
      std::lock_guard l(m);
      work.push_back((begun ? "begin " : "end ") + fs::path(path).filename().string());
    }
    // Room for the other deletion to start its work here, were it not waiting its turn.
    if (begun) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto replies = test::run([](ModuleBench& b, std::vector<std::string> texts)
                               -> rt::Awaitable<std::vector<std::string>> {
    auto first = rt::spawn(b.send(kDeleteModelFolderUnits, texts.at(0)));
    auto second = rt::spawn(b.send(kDeleteModelFolderUnits, texts.at(1)));
    auto first_done = co_await first.join();
    auto second_done = co_await second.join();
    co_return std::vector<std::string>{text_of(first_done.value()), text_of(second_done.value())};
  }(b, texts));
  set_cleanup_work_hook_for_testing(nullptr);
  for (const auto& r : replies) EXPECT_TRUE(r.starts_with(R"({"deletedUnitIds":[")")) << r;
  // Two deletions with a begin and an end each make four entries. This must hold before work[0] is
  // read; cutting its first six characters, "begin ", from "begin first" leaves "first".
  ASSERT_EQ(work.size(), 4u);
  // Whichever took the lock first finished before the other began.
  const std::string one = work[0].substr(6), two = one == "first" ? "second" : "first";
  // Overlapping work would give begin, begin, end, end. Either folder may go first, so the
  // expected order is built from the first entry.
  EXPECT_EQ(work,
            (std::vector<std::string>{"begin " + one, "end " + one, "begin " + two, "end " + two}));
  EXPECT_FALSE(fs::exists(b.node.beside("raw") / "first"));
  EXPECT_FALSE(fs::exists(b.node.beside("raw") / "second"));
}

// A deletion whose session ends while it removes the folder holds the node's cleanup lock
// until its file work has ended: the deletion that the next session's module sends again
// waits for it, then finds the folder gone instead of being refused by what it sees change.
TEST(ModelImportModule, ADeletionSentAgainInTheNextSessionWaitsForTheAbortedOne) {
  ModuleBench b;
  const auto raw = b.raw_deletion("weights");
  test::PendingHold hold;
  // Blocks the deletion at the start of its file work, which keeps it in progress while its
  // session is aborted and the command is sent again. The end of the work is not held up.
  set_cleanup_work_hook_for_testing([held = hold.hook()](const std::string&, bool begun) {
    if (begun) held();
  });
  // Takes the hook out on every way out of the test. Being declared after hold, it is destroyed
  // before it, so no hook is left that refers to a dead hold.
  struct Unhook {
    ~Unhook() { set_cleanup_work_hook_for_testing(nullptr); }
  } unhook;

  // Separate module objects stand for the two sessions, so the turn-taking cannot rest on state
  // inside one module. Both are declared before sessions and outlive it.
  ModelImportModule ended_session;
  ModelImportModule next_session;
  test::SessionCommands sessions;
  // The last argument tells whether the cleanup lock is taken, by trying to take it. If the try
  // succeeds, the temporary result lets the lock go at once, so asking does not block a deletion.
  const auto overlap =
      sessions.abort_then_send_again({ended_session, b.ctx, kDeleteModelFolderUnits, raw.text},
                                     {next_session, b.ctx, kDeleteModelFolderUnits, raw.text}, hold,
                                     [] { return !model_folder_cleanup_lock().try_lock(); });
  // The second deletion lists the unit as already absent, which shows that the aborted one
  // finished its removal and that the wait came before the check of the folder.
  EXPECT_EQ(test::SessionCommands::end_of(sessions.join(overlap.again)),
            R"({"deletedUnitIds":[],"alreadyAbsentUnitIds":[")" + raw.unit + R"("]})");
  EXPECT_FALSE(fs::exists(raw.folder));
}

TEST(ModelImportModule, UnavailableInTheProcessRuntime) {
  ModuleBench b;
  {
    // The inner block ends this override before the second one begins, so the two settings do not
    // nest.
    test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", "process");
    const auto s = b.module.status(b.ctx);
    EXPECT_FALSE(s.available);
    EXPECT_EQ(s.detail, "local model import unavailable in process runtime");
  }
  // nullopt runs the check with the variable unset, so a value in the caller's environment cannot
  // decide the result.
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::nullopt);
  const auto s = b.module.status(b.ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "local model-folder import available");
}

TEST(ModelImportModule, FailureClasses) {
  using K = health::ErrorReportKind;
  // Pairs an error with the report kind it should give. nullopt means that no kind is assigned, as
  // for a plain message or a cancellation. An error that wraps a module's command error keeps the
  // kind of that inner error, here Docker.
  const std::vector<std::pair<import::ModelImportError, std::optional<K>>> cases = {
      {import::ModelImportError::io("x", core::IoError::from_errno(EIO)), K::StorageDisk},
      {import::ModelImportError::mismatch("x"), K::ModelTransfer},
      {import::ModelImportError::lock("x"), K::Unhandled},
      {import::ModelImportError::task_panicked("t", "p"), K::Unhandled},
      {import::ModelImportError::message("x"), std::nullopt},
      {import::ModelImportError::cancelled(), std::nullopt},
      {import::ModelImportError::module(health::CommandError::message("m", K::Docker)), K::Docker},
  };
  for (const auto& [e, want] : cases) {
    // Names the error in a failure, since the cases share one expectation.
    SCOPED_TRACE(e.to_string());
    EXPECT_EQ(import_failure_class(e), want);
  }
}

}  // namespace
}  // namespace tarn::modules::model_import
