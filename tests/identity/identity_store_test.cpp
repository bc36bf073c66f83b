/*
 * Checks the identity store on a real file system: what is written, with which modes and owners,
 * and which error comes back when something is missing, malformed or in the way. Most tests
 * persist a fixed response into a temporary directory and then load it or inspect the files.
 * Writers are serialized by a lock file in the identity directory, and several tests plant
 * something at its name or hold it to see that a blocked writer leaves no identity behind. The
 * installation id is tested as a separate file with its own content rules. Umask, working
 * directory, environment and health status belong to the whole process, so tests that change them
 * put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>

#include "health/health_status.hpp"
#include "identity/identity.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::identity {
namespace {

using namespace std::chrono_literals;
using test::mode_of;
using test::TempDir;
using test::write_text;

// The fields are filled by position. The store does not parse the PEM texts, so short markers are
// enough and show which value ended up in which file.
EnrollResponse sample_response() {
  return {"w-1", "org-1", "worker", "CERT", "CA", "pin-abc", "2030-01-01T00:00:00Z"};
}

TEST(IdentityStore, PersistThenLoadRoundTripsWithPrivateModes) {
  TempDir tmp;
  const fs::path dir = tmp / "nested/identity";
  // With the mask cleared, the modes checked below come from the store's own code; a strict mask
  // could hide a file created too open. The old mask is restored before the first ASSERT, which
  // could leave the test early.
  const mode_t old = ::umask(0);
  auto ok = persist_identity(dir, "ctl.example", 9443, sample_response(), "KEY");
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(mode_of(dir), 0700);
  for (auto name : {kIdentityJson, kCertPem, kKeyPem}) EXPECT_EQ(mode_of(dir / name), 0600) << name;
  auto id = load_identity(dir);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta.controller_url, "wss://ctl.example:9443/ws/worker");
  EXPECT_EQ(id->meta.worker_id, "w-1");
  EXPECT_EQ(id->cert_pem, "CERT");
  EXPECT_EQ(id->key_pem, "KEY");
  EXPECT_EQ(id->ca_pem, "CA");
  // The whole text is compared, so field order, two-space indent and the absence of a final
  // newline are all part of the format.
  EXPECT_EQ(test::read_text(dir / "identity.json"),
            "{\n  \"worker_id\": \"w-1\",\n  \"org_id\": \"org-1\",\n  \"role\": \"worker\",\n"
            "  \"not_after\": \"2030-01-01T00:00:00Z\",\n  \"spki_pin\": \"pin-abc\",\n"
            "  \"controller_url\": \"wss://ctl.example:9443/ws/worker\"\n}");
  // The writers' lock file, private like the key, stays beside them.
  EXPECT_EQ(mode_of(dir / kIdentityLock), 0600);
  // Nothing but the four files and the lock: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);
}

TEST(IdentityStore, MissingMetaIsNotEnrolledButMissingPemIsAStoreError) {
  TempDir tmp;
  // The directory exists but is empty. A missing identity.json alone means the worker has not
  // enrolled.
  auto none = load_identity(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), core::WorkerError::Kind::NotEnrolled);

  ASSERT_TRUE(persist_identity(tmp.path(), "h", 1, sample_response(), "KEY"));
  // With identity.json present, a missing companion file is damage and not a fresh machine, so the
  // error kind differs and names the file.
  fs::remove(tmp / "ca.pem");
  auto broken = load_identity(tmp.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), core::WorkerError::Kind::IdentityStore);
  EXPECT_TRUE(broken.error().to_string().starts_with("identity store: ca.pem: No such file"))
      << broken.error().to_string();
}

TEST(IdentityStore, MetaReaderIsStrict) {
  // The closing brace is left off so that a row can append a further field before closing the
  // object.
  const std::string full =
      R"({"worker_id":"w","org_id":"o","role":"r","not_after":"t","spki_pin":"p","controller_url":"u")";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Unknown fields are ignored, but a repeated field is refused instead of letting one of the two
  // values win. An absent field and one of the wrong type get different messages.
  for (
      const Case& c : std::initializer_list<Case>{
          {full + "}", ""},
          {full + R"(,"extra":1})", ""},
          {R"({"worker_id":"w","org_id":"o","role":"r","not_after":"t","controller_url":"u"})",
           "spki_pin is required"},
          {R"({"worker_id":1,"org_id":"o","role":"r","not_after":"t","spki_pin":"p","controller_url":"u"})",
           "worker_id must be a string"},
          {full + R"(,"role":"again"})", "duplicate field `role`"}}) {
    SCOPED_TRACE(c.text);
    auto m = parse_identity_meta(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
    }
  }
  TempDir tmp;
  // Five fields are missing and the error names the first of them, org_id. The PEM files are
  // missing too, yet the error is about identity.json, so the metadata is checked before them.
  write_text(tmp / "identity.json", R"({"worker_id":"w"})");
  auto id = load_identity(tmp.path());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "identity store: identity.json: org_id is required");
}

TEST(IdentityStore, EmptyIdentityDirIsTheWorkingDirectoryAndItsModeIsLeftAlone) {
  TempDir tmp;
  // The working directory and the variable are changed for the whole process. Both are put back
  // before the first ASSERT on the result, so a failure does not carry over into later tests.
  const fs::path cwd = fs::current_path();
  ::chmod(tmp.path().c_str(), 0755);
  fs::current_path(tmp.path());
  ::setenv("TARN_IDENTITY_DIR", "", 1);
  // A variable that is set but empty gives an empty path; only an unset one falls back to the
  // default checked at the end.
  EXPECT_EQ(identity_dir(), fs::path(""));
  auto ok = persist_identity(identity_dir(), "h", 1, sample_response(), "KEY");
  ::unsetenv("TARN_IDENTITY_DIR");
  fs::current_path(cwd);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(fs::exists(tmp / "identity.json"));
  // Still 0755, whereas the directory that the store created itself in the round-trip test ended
  // up 0700.
  EXPECT_EQ(mode_of(tmp.path()), 0755);
  EXPECT_EQ(identity_dir(), fs::path("/etc/tarnwell/identity"));
}

TEST(IdentityStore, SecretWriteIntoMissingDirectoryFailsAndLeavesNothing) {
  TempDir tmp;
  // Unlike persist_identity, this function does not create the parent directory.
  auto w = write_secret_file(tmp / "missing/x", "data");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), core::WorkerError::Kind::Io);
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// What stands at the lock's name when a writer comes.
struct LockPlant {
  std::string name;
  // Called with the lock's path and a second path outside the identity directory, which a plant
  // may use as a target or leave uncreated.
  std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
  std::string error;     // after "identity lock {path}: "; empty: the write goes ahead
  bool as_root = false;  // the plant gives files to another user
};

// Another user than root and the test's: what a run under that user would have left.
constexpr uid_t kOtherUser = 65534;

// The plant's file (a link itself, not what it names) given to the other user.
void give_to_other_user(const fs::path& p) {
  // A failed ASSERT returns from this helper only; the calling plant carries on, with the failure
  // recorded.
  ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p;
}

// The owner of what stands at `p` (a link itself), or -1 when nothing does.
long owner_of(const fs::path& p) {
  // The -1 lets one comparison before and after a write also notice a file that appeared or
  // vanished.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

// The lock file is the writers' own: nothing planted at its name is followed, opened as a
// FIFO (which would hold the writer) or shared with another file, and a lock file whose mode
// drifted is made private again. Under root, a regular lock file with one link that another
// user left (an identity directory first used by a run under that user) is taken over: given
// to root and made private. Nothing else of another owner is taken, followed or changed.
TEST(IdentityStore, TheWriteLockIsAPrivateFileOfItsOwn) {
  for (const LockPlant& c :
       std::initializer_list<LockPlant>{{"a link to a file elsewhere",
                                         [](const fs::path&lock, const fs::path&elsewhere) {
                                           // The known text makes a write through the link visible
                                           // when the file is read back after the attempt.
                                           test::write_text(elsewhere, "other");
                                           fs::create_symlink(elsewhere, lock);
                                         },
                                         "Too many levels of symbolic links"},
                                        {"a link to nothing",
                                         [](const fs::path&lock, const fs::path&elsewhere) {
                                           // The target is deliberately not created: an open that
                                           // followed the link and created missing files would
                                           // bring it into being.
                                           fs::create_symlink(elsewhere, lock);
                                         },
                                         "Too many levels of symbolic links"},
                                        {"a FIFO",
                                         [](const fs::path&lock, const fs::path&) {
                                           ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                                         },
                                         "is not a regular file"},
                                        {"a second name of another file",
                                         [](const fs::path&lock, const fs::path&elsewhere) {
                                           test::write_text(elsewhere, "other");
                                           // A hard link is a regular file like any other, so only
                                           // the link count gives it away.
                                           fs::create_hard_link(elsewhere, lock);
                                         },
                                         "has 2 links; expected exactly one"},
                                        {"a lock file readable by all",
                                         [](const fs::path&lock, const fs::path&) {
                                           // The mode is set by a separate chmod, so the umask
                                           // cannot make the file private before the test starts.
                                           test::write_text(lock, "");
                                           ::chmod(lock.c_str(), 0644);
                                         },
                                         ""},
                                        {"a lock file of another user",
                                         [](const fs::path&lock, const fs::path&) {
                                           test::write_text(lock, "");
                                           ::chmod(lock.c_str(), 0644);
                                           give_to_other_user(lock);
                                         },
                                         "", true},
                                        {"a FIFO of another user",
                                         [](const fs::path&lock, const fs::path&) {
                                           ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                                           give_to_other_user(lock);
                                         },
                                         "is not a regular file", true},
                                        {"a directory of another user",
                                         [](const fs::path&lock, const fs::path&) {
                                           fs::create_directory(lock);
                                           give_to_other_user(lock);
                                         },
                                         "Is a directory", true},
                                        {"a second name of another user's file",
                                         [](const fs::path&lock, const fs::path&elsewhere) {
                                           test::write_text(elsewhere, "other");
                                           // Owner and link count belong to the file and not to
                                           // its name, so the lock path shows both as soon as the
                                           // second name is made.
                                           give_to_other_user(elsewhere);
                                           fs::create_hard_link(elsewhere, lock);
                                         },
                                         "has 2 links; expected exactly one", true},
                                        {"another user's link to another user's file",
                                         [](const fs::path&lock, const fs::path&elsewhere) {
                                           test::write_text(elsewhere, "other");
                                           give_to_other_user(elsewhere);
                                           fs::create_symlink(elsewhere, lock);
                                           // A link and its target each have an owner of their
                                           // own, so both are given away and both are compared
                                           // later.
                                           give_to_other_user(lock);
                                         },
                                         "Too many levels of symbolic links", true}}) {
    SCOPED_TRACE(c.name);
    // Skips this row only; the rows that need no other user still run.
    if (c.as_root && ::geteuid() != 0) continue;  // only root gives files away
    TempDir tmp;
    const fs::path dir = tmp / "identity";
    fs::create_directories(dir);
    const fs::path lock = dir / kIdentityLock;
    const fs::path elsewhere = tmp / "elsewhere";
    c.plant(lock, elsewhere);
    // Taken after the plant and before the write, so the comparison further down shows changes
    // made by the store and not by the plant.
    const long lock_owner = owner_of(lock);
    const long elsewhere_owner = owner_of(elsewhere);
    auto written = persist_identity(dir, "h", 1, sample_response(), "KEY");
    if (c.error.empty()) {
      EXPECT_TRUE(written) << written.error().to_string();
      EXPECT_EQ(mode_of(lock), 0600);
      // When run as root, a file planted with owner 65534 must now belong to 0.
      EXPECT_EQ(owner_of(lock), static_cast<long>(::geteuid()));
      continue;
    }
    // What stood there, and what a link names, is left to its owner.
    EXPECT_EQ(owner_of(lock), lock_owner);
    EXPECT_EQ(owner_of(elsewhere), elsewhere_owner);
    // The owners are compared before this ASSERT, so a changed owner is reported even if the write
    // wrongly succeeded.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), core::WorkerError::Kind::Io);
    const std::string text = written.error().to_string();
    EXPECT_NE(text.find("identity lock " + lock.string() + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // No key on disk shows that the lock is taken before any identity file is written; a refused
    // lock cannot leave half an identity.
    EXPECT_FALSE(fs::exists(dir / kKeyPem));
    EXPECT_FALSE(fs::exists(dir / kIdentityJson));
    // Rows that created the target must find its text unchanged. In the others it was never
    // created and must still be absent.
    if (fs::is_regular_file(elsewhere)) {
      EXPECT_EQ(test::read_text(elsewhere), "other");
    } else {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
  }
}

// A writer that holds the lock for longer than an enrolment waits (an `enroll` process
// stopped in the middle of its write) fails the enrolment as a failed write does: nothing is
// written, and the lock file stays as it was.
TEST(IdentityStore, AnEnrolmentThatGetsNoLockWithinItsWaitWritesNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "identity";
  fs::create_directories(dir);
  // Holder and waiter live in one process here, so the lock has to exclude a second taker in the
  // same process too. It stays held until the test ends.
  auto held = lock_identity_for_writing(dir);
  ASSERT_TRUE(held) << held.error().error.to_string();
  // The last argument bounds the wait, and the error text repeats it as 200 ms.
  auto written = persist_identity(dir, "h", 1, sample_response(), "KEY", 200ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), core::WorkerError::Kind::Io);
  EXPECT_EQ(written.error().to_string(), "io: identity lock " + (dir / kIdentityLock).string() +
                                             ": held by another writer for 200 ms");
  EXPECT_FALSE(fs::exists(dir / kKeyPem));
  EXPECT_FALSE(fs::exists(dir / kIdentityJson));
  // A zero bound tries without waiting. The refusal shows that the failed enrolment did not
  // release the first holder's lock, and wait_ended marks a lock that was busy.
  auto again = lock_identity_for_writing(dir, 0ms);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().wait_ended);
}

// The wait runs in a blocking job: a caller that goes (its task aborted, a session's end)
// ends it at its next try, long before its bound, without the lock.
TEST(IdentityStore, TheLockWaitEndsWhenItsCallerGoes) {
  TempDir tmp;
  const fs::path dir = tmp / "identity";
  fs::create_directories(dir);
  auto held = lock_identity_for_writing(dir);
  ASSERT_TRUE(held) << held.error().error.to_string();
  // Set in the blocking job and read by the coroutine, which may be on different threads, hence
  // atomic.
  std::atomic<bool> asked{false};
  std::optional<IdentityLockFailure> ended;
  test::run(
      [&]() -> rt::Awaitable<void> {
        // Far beyond the hang bound below: only the stop can end the wait in time.
        auto wait = [&] {
          // Set before the lock is asked for, so the abort comes only once the closure is running.
          // An abort before that could drop the job unstarted and leave `ended` empty.
          asked = true;
          auto lock = lock_identity_for_writing(dir, std::chrono::hours(1));
          if (!lock) ended = std::move(lock.error());
        };
        auto job = rt::spawn(rt::spawn_blocking(std::move(wait)));
        while (!asked.load()) co_await rt::sleep(5ms);
        // Joining waits until the closure has returned. It captures `asked`, `ended` and `dir` by
        // reference, so this keeps them valid while it runs and makes `ended` readable afterwards.
        co_await job.abort_and_join();
      }(),
      2);
  ASSERT_TRUE(ended);
  // The flag is the same as for a wait that ran out of time; only the text tells a stopped wait
  // from an expired one.
  EXPECT_TRUE(ended->wait_ended);
  EXPECT_EQ(ended->error.to_string(), "io: identity lock " + (dir / kIdentityLock).string() +
                                          ": the wait for another writer was stopped");
}

TEST(InstallationId, CreatedOnceWithDirectoryNewlineAndPrivateMode) {
  TempDir tmp;
  const fs::path p = tmp / "a/b/machine-id";
  auto id = installation_id_at(p);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(test::read_text(p), *id + "\n");
  EXPECT_EQ(mode_of(p), 0600);
  // 32 hex digits and 4 hyphens make 36 characters. Index 14 follows 8 digits, a hyphen, 4 digits
  // and a hyphen, and holds the UUID version.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');
  auto again = installation_id_at(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  // The id file is the only entry, so creating it left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

TEST(InstallationId, ContentChecks) {
  struct Case {
    std::string content;
    std::string id;  // empty: refused
  };
  // Surrounding white space is trimmed and upper case is lowered. The refused rows each break one
  // rule: version 3, variant digit c where 8, 9, a or b is required, and a missing hyphen with an
  // extra character that keeps the length at 36. An empty file is an error too, not a reason to
  // create a new id.
  for (const Case& c : std::initializer_list<Case>{
           {"  \n0F1E2D3C-4B5A-4987-A654-3210FEDCBA98\t\n", "0f1e2d3c-4b5a-4987-a654-3210fedcba98"},
           {"0f1e2d3c-4b5a-3987-a654-3210fedcba98", ""},
           {"0f1e2d3c-4b5a-4987-c654-3210fedcba98", ""},
           {"0f1e2d3c4b5a-4987-a654-3210fedcba98x", ""},
           {"", ""}}) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    write_text(tmp / "machine-id", c.content);
    auto id = installation_id_at(tmp / "machine-id");
    if (c.id.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().to_string(), "identity store: " + (tmp / "machine-id").string() +
                                            " does not contain a valid UUIDv4");
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(HealthSetters, EnrollmentTransitions) {
  auto& h = health::HealthStatus::global();
  // Mismatch and count are given values first, so that each transition shows which of them it
  // clears and which it keeps.
  h.set_protocol_mismatch({"a", "b"});
  h.set_controller_count(3);
  // Starting to wait clears the mismatch but keeps the count of 3.
  set_awaiting_enrollment(true);
  EXPECT_EQ(h.mode(), health::HealthMode::AwaitingEnrollment);
  EXPECT_EQ(h.controller_count(), 3u);
  EXPECT_FALSE(h.protocol_mismatch());
  h.set_protocol_mismatch({"a", "b"});
  // Leaving the wait does the opposite: the count drops to 0 and the mismatch stays.
  set_awaiting_enrollment(false);
  EXPECT_EQ(h.mode(), health::HealthMode::Worker);
  EXPECT_EQ(h.controller_count(), 0u);
  EXPECT_TRUE(h.protocol_mismatch());
  h.set_controller_count(2);
  // Requiring an explicit token clears both.
  set_explicit_token_required();
  EXPECT_EQ(h.mode(), health::HealthMode::ExplicitTokenRequired);
  EXPECT_EQ(h.controller_count(), 0u);
  EXPECT_FALSE(h.protocol_mismatch());
  // The status is shared by the whole process, so it is left in Worker mode for whatever test runs
  // next.
  set_awaiting_enrollment(false);
}

}  // namespace
}  // namespace tarn::identity
