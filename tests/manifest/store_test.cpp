// The manifest store: path, lock, load with migration, validation, atomic write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "manifest/store.hpp"
#include "manifest/worker_state.hpp"
#include "support/temp_dir.hpp"

namespace tarn::manifest {
namespace {

namespace fs = std::filesystem;

// Runs the manifest store against real files in a temporary directory. Tests start from
// worker_manifest or controller_manifest, both of which pass validation, and alter what they need.
// Writing, loading, locking and validating are separate calls: load_manifest migrates version 1 in
// memory but leaves acceptance to validate_manifest, so a version 3 file loads and is refused
// afterwards. File modes and inode numbers show how a file came to be replaced. The last test
// covers the worker state file that is kept beside the manifest.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // None of the expected modes is 0, so a file that is missing or cannot be examined fails the
  // comparison in the calling test.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type and the set-id and sticky bits, leaving the nine permission bits
  // to compare with values such as 0600.
  return st.st_mode & 0777;
}

// Only data_root is set, since a blank one is refused; the defaults satisfy the other checks.
Manifest worker_manifest() {
  Manifest m;
  m.data_root = "/data";
  return m;
}

// A valid controller needs an image that is not blank, a mode other than worker, and a proxy with
// a nonzero port. The proxy's remaining fields keep defaults that pass validation, so a test can
// break one rule at a time.
Manifest controller_manifest() {
  Manifest m = worker_manifest();
  m.image = "registry/app:1";
  m.mode = "controller";
  ProxyContainer p;
  p.listen_port = 8200;
  m.proxy = p;
  return m;
}

// The variable belongs to the whole process, so it is unset before the last path check and later
// tests do not inherit "rel/m.json". An empty value counts as not set.
TEST(ManifestStore, PathComesFromTheEnvironmentWhenNotEmpty) {
  ::setenv("TARN_MANIFEST_PATH", "", 1);
  EXPECT_EQ(manifest_path(), fs::path("/etc/tarnwell/manifest.json"));
  ::setenv("TARN_MANIFEST_PATH", "rel/m.json", 1);
  EXPECT_EQ(manifest_path(), fs::path("rel/m.json"));
  ::unsetenv("TARN_MANIFEST_PATH");
  EXPECT_EQ(manifest_path(), fs::path("/etc/tarnwell/manifest.json"));
  // The suffix is added to the full file name rather than replacing the extension, and the lock
  // stays in the manifest's directory.
  EXPECT_EQ(manifest_lock_path("rel/m.json"), fs::path("rel/m.json.lock"));
  EXPECT_EQ(manifest_lock_path("m.json"), fs::path("m.json.lock"));
}

// Process id and counter keep names apart between processes and between writes of one process. The
// name stays in the manifest's own directory because a rename works only within one file system.
TEST(ManifestStore, TemporaryNamesCarryPidAndCounter) {
  EXPECT_EQ(manifest_temp_path("/etc/tarnwell/manifest.json", 4242, 0),
            fs::path("/etc/tarnwell/.manifest.json.4242.0.tmp"));
  EXPECT_EQ(manifest_temp_path("/etc/tarnwell/manifest.json", 4242, 1),
            fs::path("/etc/tarnwell/.manifest.json.4242.1.tmp"));
  // A bare file name has no directory part, so the current directory is written out as "./".
  EXPECT_EQ(manifest_temp_path("m.json", 7, 3), fs::path("./.m.json.7.3.tmp"));
}

TEST(ManifestStore, LockFileIsCreatedOwnerOnlyAndSerialisesProcesses) {
  test::TempDir tmp;
  const fs::path m = tmp / "manifest.json";
  {
    // The inner block bounds the lock's lifetime: it is held while the child tries, and dropped at
    // the closing brace, before the second attempt below.
    auto lock = lock_manifest(m);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(mode_of(tmp / "manifest.json.lock"), 0600u);
    // Another process cannot take the file lock while this one holds it.
    const pid_t child = ::fork();
    if (child == 0) {
      // The child opens the file anew on purpose. An flock belongs to the open file description,
      // so a descriptor inherited through fork would share the parent's lock and show no conflict.
      const int fd = ::open((tmp / "manifest.json.lock").c_str(), O_RDWR);
      // LOCK_NB turns waiting into an immediate EWOULDBLOCK, which the child reports as exit
      // status 0. Leaving through _exit skips the destructors copied from the parent, which would
      // otherwise run in the child too.
      const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
      ::_exit(rc != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // WIFEXITED has to come first: a child killed by a signal has no meaningful exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(lock_manifest(m));  // released on drop
}

TEST(ManifestStore, WriteIsOwnerOnlyPrettyWithoutNewlineAndLeavesNoTemporary) {
  test::TempDir tmp;
  const fs::path m = tmp / "manifest.json";
  ASSERT_TRUE(write_manifest(worker_manifest(), m));
  EXPECT_EQ(mode_of(m), 0600u);
  const std::string text = test::read_text(m);
  EXPECT_EQ(text, manifest_to_text(worker_manifest()));
  EXPECT_EQ(text.back(), '}');
  // Any other name fails here, a lock file included, so write_manifest does not leave one behind;
  // taking the lock is a separate call to lock_manifest.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "manifest.json");
  }
  auto back = load_manifest(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, worker_manifest());
}

TEST(ManifestStore, StaleTemporaryMakesTheWriteFailAndKeepsTheManifest) {
  test::TempDir tmp;
  const fs::path m = tmp / "manifest.json";
  ASSERT_TRUE(write_manifest(worker_manifest(), m));
  const std::string before = test::read_text(m);
  // Occupy the next temporary names of this process.
  for (std::uint64_t n = 0; n < 64; ++n) {
    // The counter's current value is not visible here and earlier writes may have advanced it, so
    // a whole range of names is occupied. The range has to reach past the names this process has
    // already used.
    test::write_text(manifest_temp_path(m, ::getpid(), n), "stale");
  }
  Manifest changed = worker_manifest();
  changed.cluster = "other";
  auto w = write_manifest(changed, m);
  ASSERT_FALSE(w);
  // EEXIST shows that the temporary file is created exclusively: an existing one is neither reused
  // nor overwritten.
  EXPECT_EQ(w.error().error.os_error(), EEXIST);
  // in_place is false because the failure came before the manifest was replaced; the comparison
  // below confirms that the old bytes are still there.
  EXPECT_FALSE(w.error().in_place);
  EXPECT_EQ(test::read_text(m), before);
}

// load_manifest returns a structured error that can be asked whether the file was missing.
// read_manifest returns plain text with "cannot read manifest: " in front.
TEST(ManifestStore, LoadErrorsKeepTheirKinds) {
  test::TempDir tmp;
  auto missing = load_manifest(tmp / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_EQ(read_manifest(tmp / "none.json").error(),
            "cannot read manifest: No such file or directory (os error 2)");

  // The byte 0xff cannot occur in UTF-8. The message is about the encoding, not the JSON, so the
  // text is checked before it is parsed.
  test::write_text(tmp / "bad.json", "{\"image\": \xff}");
  EXPECT_EQ(load_manifest(tmp / "bad.json").error().to_string(),
            "stream did not contain valid UTF-8");
  test::write_text(tmp / "typo.json", "{\n  \"image\": \"\",\n  \"dataRooot\": \"/d\"\n}");
  auto typo = read_manifest(tmp / "typo.json");
  ASSERT_FALSE(typo);
  EXPECT_TRUE(typo.error().starts_with("cannot read manifest: unknown field `dataRooot`"));
  // In the third line the misspelt key fills columns 3 to 13, and the error points at its closing
  // quote. The accepted names between start and end are not compared.
  EXPECT_TRUE(typo.error().ends_with(" at line 3 column 13")) << typo.error();
}

struct MigrationCase {
  std::string_view name;
  // Holds the rest of the object, closing brace included, to be appended to the common head.
  std::string_view json;
  std::optional<std::uint16_t> port;  // none: no proxy after migration
  // The keys left in env after migration, joined without a separator; an empty text means that
  // none remain.
  std::string_view env_after;
  std::string_view ports_after;
};

// TARN_PROXY_PUBLIC_PORT is tried before TARN_LISTEN_ADDR: with " 9000 " and ":8443" the result is
// 9000. A value of "0" ends the search with the default 8200, but an unreadable "x" lets it go on,
// here to ports["8200"], giving 8300. TARN_LISTEN_ADDR and the 8200 entry are removed once
// migrated, while the public port variable and unrelated ports stay.
TEST(ManifestStore, VersionOneIsMigratedWhileLoading) {
  test::TempDir tmp;
  const std::string head =
      R"({"schemaVersion":1,"image":"app","mode":"controller","dataRoot":"/d",)";
  for (const MigrationCase& c : std::initializer_list<MigrationCase>{
           {"listen addr", R"("env":{"TARN_LISTEN_ADDR":"0.0.0.0:8443"}})", 8443, "", ""},
           {"public port wins",
            R"("env":{"TARN_LISTEN_ADDR":":8443","TARN_PROXY_PUBLIC_PORT":" 9000 "}})", 9000,
            "TARN_PROXY_PUBLIC_PORT", ""},
           {"zero gives default",
            R"("env":{"TARN_PROXY_PUBLIC_PORT":"0","TARN_LISTEN_ADDR":":8443"}})", 8200,
            "TARN_PROXY_PUBLIC_PORT", ""},
           {"bad value passes on",
            R"("env":{"TARN_PROXY_PUBLIC_PORT":"x"},"ports":{"8200":8300,"9":9}})", 8300,
            "TARN_PROXY_PUBLIC_PORT", "9"},
           {"tcp port", R"("ports":{"8200/tcp":8300}})", 8300, "", ""},
           {"nothing", R"("cluster":"c"})", 8200, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    test::write_text(tmp / "m.json", head + std::string(c.json));
    auto m = load_manifest(tmp / "m.json");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->schema_version, 2u);
    ASSERT_TRUE(m->proxy);
    EXPECT_EQ(m->proxy->listen_port, *c.port);
    EXPECT_EQ(m->proxy->container_name, "tarnwell-proxy");
    EXPECT_EQ(m->proxy->drain_timeout_secs, 900u);
    std::string env;
    for (const auto& [k, v] : m->env) env += k;
    EXPECT_EQ(env, c.env_after);
    std::string ports;
    for (const auto& [k, v] : m->ports) ports += k;
    EXPECT_EQ(ports, c.ports_after);
    // A migrated manifest has to satisfy the version 2 rules as it stands, without further edits.
    EXPECT_TRUE(validate_manifest(*m));
  }
  // A worker manifest, and a controller manifest with a proxy, only change version.
  test::write_text(tmp / "w.json",
                   R"({"schemaVersion":1,"image":"","dataRoot":"/d","ports":{"8200":1}})");
  // With an empty image this is a worker, so no proxy is made and its "8200" port entry stays,
  // unlike in the controller rows.
  auto w = load_manifest(tmp / "w.json");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->schema_version, 2u);
  EXPECT_FALSE(w->proxy);
  EXPECT_EQ(w->ports.size(), 1u);
  // The file itself is not rewritten.
  EXPECT_NE(test::read_text(tmp / "w.json").find("\"schemaVersion\":1"), std::string::npos);
  test::write_text(tmp / "v3.json", R"({"schemaVersion":3,"image":"","dataRoot":"/d"})");
  // Loading does not reject a newer version or lower it to 2. The refusal comes from
  // validate_manifest, so callers need both steps.
  auto v3 = load_manifest(tmp / "v3.json");
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->schema_version, 3u);
  EXPECT_EQ(validate_manifest(*v3).error(),
            "manifest.schemaVersion is 3, this worker reads version 2; regenerate it explicitly "
            "with: tarn install --reset-manifest");
}

// Most rows break one rule of a valid controller manifest. The rows that set two fields show which
// check or which key is reported first.
TEST(ManifestStore, ValidationChecksInOrderAndTheFirstFailureWins) {
  struct Case {
    std::string_view name;
    std::function<void(Manifest&)> change;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"version",
       [](Manifest& m) {
         m.schema_version = 1;
         // The blank data root is a second fault that must not be reported, since the version is
         // checked before it.
         m.data_root = " ";
       },
       "manifest.schemaVersion is 1, this worker reads version 2; regenerate it explicitly with: "
       "tarn install --reset-manifest"},
      {"data root",
       [](Manifest& m) {
         m.data_root = " \t";
         // Emptying the container name as well shows that the data root check comes first.
         m.container_name = "";
       },
       "manifest.dataRoot is empty"},
      {"container", [](Manifest& m) { m.container_name = "  "; },
       "manifest.containerName is empty"},
      {"sessions", [](Manifest& m) { m.peer_serve.max_sessions = 0; },
       "manifest.peerServe.maxSessions must be positive"},
      {"no proxy", [](Manifest& m) { m.proxy.reset(); },
       "a controller manifest declares its proxy container (manifest.proxy, PRX-84)"},
      {"worker with proxy", [](Manifest& m) { m.mode = "worker"; },
       "manifest.proxy belongs to a controller manifest only (an image and a mode other than "
       "worker)"},
      {"same name", [](Manifest& m) { m.proxy->container_name = " tarnwell "; },
       "manifest.proxy.containerName must be set and differ from the app container's"},
      {"blank name", [](Manifest& m) { m.proxy->container_name = " "; },
       "manifest.proxy.containerName must be set and differ from the app container's"},
      {"port", [](Manifest& m) { m.proxy->listen_port = 0; },
       "manifest.proxy.listenPort must be a port in 1..65535"},
      {"drain", [](Manifest& m) { m.proxy->drain_timeout_secs = 0; },
       "manifest.proxy.drainTimeoutSecs must be positive"},
      {"derived env",
       [](Manifest& m) {
         m.proxy->env["TARN_TOKEN"] = "x";
         // TARN_ROLE is the name reported although TARN_TOKEN was inserted first, so insertion
         // order does not decide.
         m.proxy->env["TARN_ROLE"] = "y";
       },
       "manifest.proxy.env cannot set TARN_ROLE: the worker derives it (PRX-84)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manifest for each row keeps one row's change from leaking into the next.
    Manifest m = controller_manifest();
    c.change(m);
    auto v = validate_manifest(m);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
  }
  // Both builders pass unchanged, which ties the errors above to the rows' changes.
  EXPECT_TRUE(validate_manifest(controller_manifest()));
  EXPECT_TRUE(validate_manifest(worker_manifest()));
}

// The first argument is the manifest's path; the value itself goes into worker-state.json in the
// same directory. Surrounding blanks are trimmed, and a blank path is refused.
TEST(ManifestStore, LocalModelsPathIsSavedOnceWhileTheFileIsOwnerOnly) {
  test::TempDir tmp;
  const fs::path m = tmp / "manifest.json";
  const fs::path state = tmp / "worker-state.json";
  EXPECT_EQ(save_local_models_path(m, "  ").error().to_string(), "local models path is empty");
  ASSERT_TRUE(save_local_models_path(m, " /models "));
  EXPECT_EQ(test::read_text(state),
            "{\n  \"version\": 1,\n  \"localModelsPath\": \"/models\"\n}\n");
  EXPECT_EQ(mode_of(state), 0600u);
  struct stat before {};
  ::stat(state.c_str(), &before);
  ASSERT_TRUE(save_local_models_path(m, "/models"));
  struct stat same {};
  ::stat(state.c_str(), &same);
  // Replacing by rename gives the name a new inode, so an equal number shows that saving the same
  // path again left the file in place.
  EXPECT_EQ(before.st_ino, same.st_ino);  // not rewritten
  ::chmod(state.c_str(), 0644);
  // The stored path is the same, but the 0644 mode alone is enough to force a rewrite, which
  // brings the file back to 0600.
  ASSERT_TRUE(save_local_models_path(m, "/models"));
  struct stat after {};
  ::stat(state.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // rewritten by rename
  EXPECT_EQ(mode_of(state), 0600u);
  EXPECT_EQ(read_local_models_path(m).value(), std::optional<std::string>("/models"));
}

}  // namespace
}  // namespace tarn::manifest
