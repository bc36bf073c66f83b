#include "apps/app_container.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "manifest/store.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApplyLog = "appcontainer";

constexpr std::string_view kProxyStoppedError = "the worker is shutting down";

// Said by every error that leaves the record in place.
std::string record_stays_note(const fs::path& record) {
  return fmt::format(
      "the record of the apply stays in {}: the next apply finishes it from what docker holds",
      record.string());
}

bool stopping() {
  return core::process_shutdown_begun();
}

std::string trimmed_stderr(const DockerOutput& o) {
  return std::string(core::trim(o.stderr_text));
}

// A bind source that must pass the node path policy.
std::expected<void, std::string> check_bind_source(const std::string& path) {
  const BindSource b = resolve_bind_source(path);
  if (!std::holds_alternative<BindSource::Allowed>(b.value)) {
    return std::unexpected(bind_source_error(b));
  }
  return {};
}

// Secrets reach the docker client through its own environment, where a DOCKER_* variable
// would redirect the client itself (another engine, another configuration). Refused before
// anything changes; the name is named, the value never read.
std::expected<void, std::string> check_secret_names(const manifest::Manifest& m) {
  for (const auto& [name, file] : m.secrets_ref) {
    if (name.starts_with("DOCKER_")) {
      return std::unexpected(fmt::format(
          "refusing secret {}: a DOCKER_ variable would steer the docker client", name));
    }
  }
  return {};
}

// Secrets in key order, values trimmed; a missing claim-code file is left out.
std::expected<ExtraEnv, std::string> read_secrets(const manifest::Manifest& m) {
  ExtraEnv out;
  for (const auto& [name, file] : m.secrets_ref) {
    auto content = core::read_file(file);
    if (!content) {
      if (name == "TARN_CLAIM_CODE" && content.error().os_error() == ENOENT) continue;
      return std::unexpected(
          fmt::format("cannot read secret files: {}", content.error().to_string()));
    }
    out.emplace_back(name, std::string(core::trim(*content)));
  }
  return out;
}

// The last log line naming a fatal controller error, with a line break before it.
std::string fatal_line(const std::string& logs) {
  std::string_view rest = logs;
  while (!rest.empty()) {
    const auto nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (line.find("[controller] FATAL:") != std::string_view::npos) {
      return "\n" + std::string(core::trim(line));
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

json::Value container_value(const ContainerState& s) {
  if (!s.exists) return nullptr;
  json::Object o;
  o["exists"] = true;
  o["running"] = s.running;
  o["status"] = s.status;
  o["health"] = json::or_null(s.health);
  o["image"] = json::or_null(s.image);
  return o;
}

// What steps 9 to 15 leave for the result.
struct Replaced {
  ProbeResult health;
  DatabaseStep database;
};

// An apply that did not replace the release: its error, and whether its record has to stay
// for the next apply to finish (the engine did not answer, or the previous release is not
// back under its name).
struct ReplaceFailed {
  std::string text;
  bool record_stays = false;
};

// The previous release under its own name again, read from the engine rather than assumed:
// a client that ended without an answer (the unit's stop signals every process of it, and
// a crash, the OOM killer or a deadline end one too) may have had its request done all the
// same. Whatever else stands under `name` is the failed release: it is stopped, seen through
// (restart policy "no", stop, kill), and kept as N-failed first; while the engine does not
// show it stopped, the previous release is neither renamed back nor started. The previous
// release is started by its id when it had been running, so no other container is ever
// started in its place. Each look-up that got no answer is asked again a few times. A restart
// policy the apply set to "no" while the release was set aside (`restart`) is given back once it
// is under N, before it is started; one that cannot be given back is named in the note, and the
// release is started all the same. The error says why it is not back (the record then stays);
// the note is the failed container's and the policy's.
struct PutBack {
  std::string note;
  std::optional<std::string> error;
};

PutBack put_previous_back(const std::string& name, const ContainerState& previous,
                          const std::optional<std::string>& restart = std::nullopt) {
  const std::string old_name = name + "-old";
  PutBack r;
  auto current = look_up_container_again(name);
  if (!current) {
    r.error = std::move(current.error());
    return r;
  }
  const bool back = previous.exists && current->exists && current->id == previous.id;
  if (current->exists && !back) {
    auto kept = keep_failed_container(name, *current, name + "-failed");
    if (!kept) {
      r.error = std::move(kept.error());
      return r;
    }
    r.note = std::move(*kept);
  }
  if (previous.exists && !back) {
    auto aside = look_up_container_again(old_name);
    if (!aside) {
      r.error = std::move(aside.error());
      return r;
    }
    if (aside->exists && aside->id == previous.id) (void)run_docker({"rename", old_name, name});
  }
  auto now = look_up_container_again(name);
  if (!now) {
    r.error = std::move(now.error());
    return r;
  }
  if (!previous.exists) {
    if (now->exists) r.error = fmt::format("{} is still taken by container {}", name, now->id);
    return r;
  }
  if (!now->exists || now->id != previous.id) {
    r.error = fmt::format("the previous release ({}) is not back as {}", previous.id, name);
    return r;
  }
  if (restart) {
    if (auto why = set_restart_policy(previous.id, *restart)) {
      r.note += fmt::format(
          "\nthe restart policy of the previous release ({0}) could not be set back to {1} ({2}): "
          "docker update --restart {1} {0} gives it back",
          previous.id, *restart, *why);
    }
  }
  if (previous.running && !now->running) {
    if (auto started = run_docker({"start", previous.id}); !ran_ok(started)) {
      r.note +=
          fmt::format("\nthe previous release ({}) is back as {} but did not start: {}",
                      previous.id, name, started ? trimmed_stderr(*started) : started.error());
    }
  }
  return r;
}

// The previous release stopped before the database copy or before the new release takes
// its ports (stop_app_container): the copy and the new release's start never run beside it.
// One that never stops fails the apply, and is put back under N, running.
std::expected<void, StopFailed> stop_previous(const std::string& old_name,
                                              const std::string& previous_id) {
  return stop_app_container(old_name, previous_id, StopEnd::wait,
                            fmt::format("the previous release ({})", previous_id));
}

// The record's mark that its recovery moves the database folders from now on (a record that
// carries it already is not written again).
std::function<std::expected<void, std::string>()> mark_rollback(const fs::path& record_path,
                                                                ApplyRecord& record) {
  return [&record_path, &record]() -> std::expected<void, std::string> {
    if (record.rollback_begun == true) return {};
    record.rollback_begun = true;
    return write_apply_record(record_path, record);
  };
}

// From setting the previous release aside to removing it: never stopped halfway, and recorded
// (`record`, written before this runs) so that a kill in between is finished by the next apply.
// Every failure reads what the engine holds before it acts on it.
std::expected<Replaced, ReplaceFailed> replace_container(
    const manifest::Manifest& m, const fs::path& runtime_dir, const fs::path& record_path,
    ApplyRecord record, ApplyMode mode, const ContainerState& previous,
    const SnapshotDecision& decision, const HealthProbe& probe) {
  const std::string& name = m.container_name;
  const std::string old_name = name + "-old";
  // The restart policy the previous release had, once the record carries it: given back
  // whenever it is put back.
  std::optional<std::string> set_aside;
  // The previous release put back; the record goes only once it is under N again.
  auto fail_back = [&](const std::string& text) {
    PutBack back = put_previous_back(name, previous, set_aside);
    if (back.error) {
      return std::unexpected(ReplaceFailed{
          fmt::format("{}{}\nthe previous release is not back: {}", text, back.note, *back.error),
          true});
    }
    return std::unexpected(ReplaceFailed{text + back.note, false});
  };
  auto failed_run = [](std::string_view what, const std::expected<DockerOutput, std::string>& run) {
    return run ? fmt::format("docker {} failed: {}", what, trimmed_stderr(*run)) : run.error();
  };
  if (previous.exists) {
    auto renamed = run_docker({"rename", name, old_name});
    if (!ran_ok(renamed)) return fail_back(failed_run("rename", renamed));
  }

  auto secrets = read_secrets(m);
  if (!secrets) return fail_back(secrets.error());
  // The arguments hold the manifest's environment: never logged or quoted.
  auto created = run_docker(app_create_args(m, runtime_dir, *secrets, record.token), *secrets);
  // A client that ended without an answer may have created N all the same: it is kept as
  // N-failed, so the name is free for the previous container.
  if (!ran_ok(created)) return fail_back(failed_run("create", created));

  const bool has_database = std::holds_alternative<SnapshotDecision::Database>(decision.value);
  if (previous.exists && (has_database || m.network_mode == "host" || !m.ports.empty())) {
    if (auto stopped = stop_previous(old_name, previous.id); !stopped) {
      if (!stopped.error().answered)
        return std::unexpected(ReplaceFailed{stopped.error().text, true});
      return fail_back(stopped.error().text);
    }
    // Stopped, it is kept so that nothing starts it again by itself (an engine restart, a power
    // loss) beside the new release: restart policy "no" until it is put back or removed. The
    // record names the policy it had first, so that a finish gives it back.
    if (restarts_by_itself(previous.restart_policy)) {
      record.previous->restart = previous.restart_policy;
      auto refused = [&](const std::string& why) {
        (void)run_docker({"rm", "-f", name});
        return fail_back(fmt::format(
            "update refused: the previous release ({}) could not be kept from restarting by "
            "itself while the new release runs: {}; the new container is removed and the "
            "previous one is back",
            previous.id, why));
      };
      if (auto written = write_apply_record(record_path, record); !written) {
        return refused(written.error());
      }
      set_aside = previous.restart_policy;
      if (auto why = set_restart_policy(previous.id, "no")) {
        return refused(fmt::format("its restart policy could not be set to no: {}", *why));
      }
    }
  }
  // The previous release is put back here, after the step removed the new container.
  auto database = run_database_step(decision, mode, name, false, previous.running);
  if (!database) return fail_back(database.error());
  if (database->snapshot) {
    // Only a snapshot the record names is ever put back by a finishing apply.
    record.snapshot = database->snapshot;
    if (auto written = write_apply_record(record_path, record); !written) {
      (void)run_docker({"rm", "-f", name});
      return fail_back(fmt::format("{}; the new container is removed and the previous one is back",
                                   written.error()));
    }
  }

  // A new container that did not come up is kept as N-failed; the previous one comes back.
  auto fail_new =
      [&](const std::function<std::string(const std::string& logs, const std::string& keep,
                                          const std::string& recovery)>& text) {
        const std::string logs = container_log_tail(name);
        PutBack back = put_previous_back(name, previous, set_aside);
        if (back.error) {
          return std::unexpected(
              ReplaceFailed{fmt::format("{}\nthe previous release is not back: {}",
                                        text(logs, back.note, ""), *back.error),
                            true});
        }
        const RecoveryOutcome recovery = recover_after_failed_update(
            m, name, old_name, false, previous.running, database->snapshot, probe,
            RecoveryFacts{.restart_policy = set_aside,
                          .failed_on_migrated = {},
                          .before_folders_move = mark_rollback(record_path, record),
                          .dir_untold = false,
                          .record = record_path});
        // A recovery that could not see the previous release stopped, or could not move the
        // folders, left them as they were: the record keeps the snapshot for the next apply,
        // whose own snapshot would replace it.
        return std::unexpected(
            ReplaceFailed{text(logs, back.note, recovery_note(recovery)), recovery.record_stays});
      };
  auto started = run_docker({"start", name});
  if (!started) {
    const std::string error = started.error();
    return fail_new([&](const auto&, const auto& keep, const auto&) { return error + keep; });
  }
  if (!started->success) {
    const std::string error = trimmed_stderr(*started);
    return fail_new([&](const auto& logs, const auto& keep, const auto& recovery) {
      return fmt::format("docker start failed: {}{}{}\n{}", error, keep, recovery, logs);
    });
  }
  ProbeResult health = probe(m, name);
  if (!health.healthy) {
    return fail_new([&](const auto& logs, const auto& keep, const auto& recovery) {
      return fmt::format(
          "new container failed health check: {}{}{}{}\n--- last lines of the container ---\n{}",
          health.detail, fatal_line(logs), keep, recovery, logs);
    });
  }
  // The mark goes in before the previous release is removed: a finish takes the cut apply's
  // own container for the release that passed only by it.
  record.passed = true;
  if (auto marked = write_apply_record(record_path, record); !marked) {
    const std::string error = marked.error();
    return fail_new([&](const auto& logs, const auto& keep, const auto& recovery) {
      return fmt::format(
          "the new container passed its health check ({}), but the apply cannot record it: "
          "{}{}{}\n--- last lines of the container ---\n{}",
          health.detail, error, keep, recovery, logs);
    });
  }
  if (previous.exists) (void)run_docker({"rm", "-f", old_name});
  return Replaced{std::move(health), std::move(*database)};
}

// `finished` says what the finish of a cut apply did first (empty when there was none): the
// answer's note carries it after the probe's detail.
std::expected<json::Value, std::string> apply_locked(const manifest::Manifest& m,
                                                     const fs::path& runtime_dir,
                                                     const fs::path& record_path, ApplyMode mode,
                                                     const HealthProbe& probe,
                                                     const ApplyLimits& limits,
                                                     const std::string& finished) {
  if (auto valid = manifest::validate_manifest(m); !valid) return std::unexpected(valid.error());
  if (!is_non_blank(m.image)) return std::unexpected("manifest has no app container image");
  if (auto names = check_secret_names(m); !names) return std::unexpected(names.error());
  std::error_code ec;
  fs::create_directories(m.data_root, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot create dataRoot {}: {}", m.data_root,
                                       core::IoError::from_error_code(ec).to_string()));
  }
  if (auto ok = check_bind_source(m.data_root); !ok) return std::unexpected(ok.error());
  for (const auto& disk : m.cache_disks) {
    if (!fs::exists(disk.host_path, ec)) {
      return std::unexpected(
          fmt::format("cache disk path does not exist: {} (is the disk mounted?)", disk.host_path));
    }
    if (auto ok = check_bind_source(disk.host_path); !ok) return std::unexpected(ok.error());
  }
  if (!image_present(m.image)) {
    if (auto pulled = pull_image_capped(m.image, limits.pull); !pulled) {
      return std::unexpected(pulled.error());
    }
  }

  const std::string& name = m.container_name;
  const std::string old_name = name + "-old";
  const std::string failed_name = name + "-failed";
  // An apply that ended between setting the previous release aside and giving it back
  // without leaving its record (a worker of an earlier build killed mid-apply) leaves it only
  // as N-old: it is the release to keep, not a leftover.
  // An engine that does not answer is not "no container": nothing is removed then.
  auto current = look_up_container(name);
  if (!current) return std::unexpected(std::move(current.error()));
  auto aside = look_up_container(old_name);
  if (!aside) return std::unexpected(std::move(aside.error()));
  bool keep_old = false;
  if (!current->exists && aside->exists) {
    keep_old = !ran_ok(run_docker({"rename", old_name, name}));
  }
  if (!keep_old) (void)run_docker({"rm", "-f", old_name});
  (void)run_docker({"rm", "-f", failed_name});
  auto previous = look_up_container(name);
  if (!previous) return std::unexpected(std::move(previous.error()));
  const SnapshotDecision decision = decide_snapshot(m, *previous, mode);

  // The last point where a shutdown may stop the apply: the release in service is untouched.
  if (stopping()) return std::unexpected(std::string(kApplyStoppedError));
  ApplyRecord record;
  record.container = name;
  auto token = new_apply_token();
  if (!token) return std::unexpected(std::move(token.error()));
  record.token = std::move(*token);
  if (previous->exists)
    record.previous = ApplyRecord::Previous{previous->id, previous->running, std::nullopt};
  if (auto written = write_apply_record(record_path, record); !written) {
    return std::unexpected(written.error());
  }
  auto replaced =
      replace_container(m, runtime_dir, record_path, record, mode, *previous, decision, probe);
  if (!replaced && replaced.error().record_stays) {
    return std::unexpected(
        fmt::format("{}\n{}", replaced.error().text, record_stays_note(record_path)));
  }
  // Its end, success or failure with its cleanup and recovery: nothing is left to finish.
  if (auto removed = remove_apply_record(record_path); !removed) {
    log::warn(kApplyLog, "cannot remove the record of the ended apply",
              {{"error", removed.error()}});
  }
  if (!replaced) return std::unexpected(std::move(replaced.error().text));

  json::Value proxy_report = nullptr;
  if (auto plan = plan_proxy_container(m)) {
    // The release is in place; the proxy's readiness wait is not begun at a shutdown.
    if (stopping()) {
      return std::unexpected(fmt::format(
          "the app container is up, but the proxy was not applied: {}", kProxyStoppedError));
    }
    auto applied = apply_proxy(m, *plan, limits.proxy);
    if (!applied) {
      return std::unexpected(fmt::format(
          "the app container is up, but the proxy was not applied: {}", applied.error()));
    }
    proxy_report = std::move(*applied);
  }
  json::Object result;
  result["ok"] = true;
  result["note"] =
      finished.empty() ? replaced->health.detail : replaced->health.detail + "\n" + finished;
  result["container"] = container_value(inspect_container_state(name));
  result["database"] = std::move(replaced->database.report);
  result["proxy"] = std::move(proxy_report);
  return json::Value(std::move(result));
}

// The snapshot a cut apply named, when it can still be put back (a cut recovery already
// undone): a snapshot already moved into place is not taken for one.
std::optional<DatabaseSnapshot> recorded_snapshot(const ApplyRecord& record) {
  if (!record.snapshot) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(record.snapshot->snapshot, ec)) return std::nullopt;
  return record.snapshot;
}

// The folders of the record's snapshot as they stand, each judged by the identity the record noted
// (take_database_snapshot): a folder under D's name is the database only while it is D as the
// update found it, or the copy from before the update once the recovery moved it there (the
// snapshot's name then stands empty); one under S's name only while it is that copy. Where either
// side has no birth time the inode alone tells, and D must also hold PG_VERSION.
//
// Whether D.after-failed-update was set aside by the recovery the record describes: the record's
// mark says so. An older build's record has none (and its recovery wrote nothing to the record),
// so the folders tell what they can. With the snapshot gone, that recovery moved it into D after
// it set the migrated database aside. With all three standing, D was made after that only when it
// was born after that build's last write of the record (older_written, kept when this build writes
// the record again): a birth time is moved by neither a chown nor a rename (a status-change time,
// which the rename of a folder set aside sets, is moved by a recursive chown of the data root for
// any folder). A file system that gives no birth time tells nothing: the state then counts as made
// after it, and nobody can tell which copy D and the folder set aside hold, as when the database
// folder is missing.
std::expected<DatabaseFolders, std::string> folders_of(const ApplyRecord& record) {
  const DatabaseSnapshot& noted = *record.snapshot;
  auto folders = look_at_database_folders(noted);
  if (!folders) return folders;
  if (noted.dir_id) {
    if (folders->snapshot && noted.snapshot_id) {
      folders->snapshot_foreign = !same_folder(*noted.snapshot_id, *folders->snapshot_id);
    }
    if (folders->dir) {
      const FolderIdentity& seen = *folders->dir_id;
      const bool moved_back =
          noted.snapshot_id && !folders->snapshot && same_folder(*noted.snapshot_id, seen);
      const FolderIdentity& matched = moved_back ? *noted.snapshot_id : *noted.dir_id;
      const bool inode_only = !matched.born || !seen.born;
      folders->dir_foreign = !(moved_back || same_folder(*noted.dir_id, seen)) ||
                             (inode_only && !folders->dir_database);
    }
  }
  if (!folders->aside) return folders;
  if (record.rollback_begun) {
    folders->aside_by = *record.rollback_begun ? AsideBy::ours : AsideBy::earlier;
    return folders;
  }
  if (!folders->dir) {
    folders->aside_by = AsideBy::untold;
    return folders;
  }
  if (!folders->snapshot) {
    folders->aside_by = AsideBy::ours;
    return folders;
  }
  const std::optional<FileTime>& born = folders->dir_id->born;
  folders->aside_by = !born || !noted.older_written || *born > *noted.older_written
                          ? AsideBy::untold
                          : AsideBy::earlier;
  return folders;
}

// Why the finish may not take the folders as the record's steps left them: a folder under S's name
// that is not the copy, or D missing (with no cut recovery to undo), empty, or none of the
// record's folders; for an older record, which noted no identity, a D without PG_VERSION counts
// as missing. The folder and what stands there; nothing when the finish may go on.
struct UntoldFolder {
  fs::path path;
  std::string found;
  bool missing = false;
};
std::optional<UntoldFolder> untold_folder(const DatabaseSnapshot& noted, const DatabaseFolders& f) {
  if (f.snapshot_foreign) {
    return UntoldFolder{
        noted.snapshot,
        fmt::format("holds a folder that is not the copy from before the update "
                    "({}; the copy was {})",
                    identity_text(*f.snapshot_id), identity_text(*noted.snapshot_id))};
  }
  if (!f.dir) {
    // A recovery cut between its renames: the migrated database set aside, the snapshot not yet
    // in place, which the finish undoes.
    const bool cut_recovery =
        f.aside && f.snapshot && (!noted.dir_id || same_folder(*noted.dir_id, *f.aside_id));
    if (cut_recovery) return std::nullopt;
    return UntoldFolder{noted.dir, "does not stand", true};
  }
  if (noted.dir_id ? f.dir_foreign : !f.dir_database) {
    const std::string what = f.dir_empty     ? std::string("is an empty folder")
                             : !noted.dir_id ? std::string("holds no database (no PG_VERSION)")
                                             : std::string("is another folder");
    const std::string ids =
        noted.dir_id ? fmt::format(" ({}; the update found {})", identity_text(*f.dir_id),
                                   identity_text(*noted.dir_id))
                     : std::string();
    return UntoldFolder{noted.dir, what + ids};
  }
  return std::nullopt;
}

// Finishes an apply the worker's death cut, as a failed apply is finished: its new
// container kept as N-failed, the previous release put back (started when it ran), the
// database recovered from the snapshot it recorded. It reads the engine before it acts, and
// takes a container for the cut apply's own only by the record's token: a container an
// operator made under one of the names is left alone, and the apply fails naming it. Its own
// container is the release that passed only when the record carries the mark of the passed
// probe; a running one without it is stopped (seen through) and kept as N-failed. Nothing is
// started and no database folder moved while the engine shows its own container running. The
// record goes once the previous release is back under N by its id, or the cut apply had
// passed its probe, or nothing of the release that last passed is left to keep and no
// snapshot is named; otherwise it stays and the apply fails, so that no later step removes
// the only container of that release or the copy from before the update. A database folder
// state its steps cannot produce (judged by the identities the record noted: a missing, empty or
// foreign database folder, a foreign copy), and folders its recovery cannot move, keep the record
// too, with nothing started, moved or removed, and nothing left that restarts by itself on them.
// What it did, for the answer's note (empty without a record).
std::expected<std::string, std::string> finish_cut_apply(const manifest::Manifest& m,
                                                         const fs::path& record_path,
                                                         const HealthProbe& probe) {
  auto read = read_apply_record(record_path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::string();
  ApplyRecord record = std::move(**read);
  // An older build's record is judged by the time of that build's last write of it: kept in the
  // record whenever this build writes it again.
  if (record.snapshot && !record.snapshot->dir_id && !record.snapshot->older_written) {
    struct stat st = {};
    if (::lstat(record_path.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("cannot look at {}: {}", record_path.string(),
                                         core::last_io_error().to_string()));
    }
    record.snapshot->older_written =
        FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  const std::string& name = record.container;
  const std::string old_name = name + "-old";
  const std::string failed_name = name + "-failed";
  log::warn(kApplyLog, "finishing an application apply that was cut", {{"container", name}});
  auto stays = [&](const std::string& why) {
    return std::unexpected(fmt::format("finishing an application apply that was cut: {}\n{}", why,
                                       record_stays_note(record_path)));
  };
  auto done = [&](const std::string& what) -> std::expected<std::string, std::string> {
    if (auto removed = remove_apply_record(record_path); !removed) {
      return std::unexpected(removed.error());
    }
    return fmt::format("an application apply that was cut was finished first: {}", what);
  };
  const std::string previous_id = record.previous ? record.previous->id : std::string();
  auto is_previous = [&](const ContainerState& c) {
    return c.exists && record.previous && c.id == previous_id;
  };
  auto is_own = [&](const ContainerState& c) {
    return c.exists && !record.token.empty() && c.apply_token == record.token;
  };
  const std::array<std::string, 3> names{name, old_name, failed_name};
  std::array<ContainerState, 3> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto state = look_up_container(names[i]);
    if (!state) return stays(state.error());
    if (state->exists && !is_previous(*state) && !is_own(*state)) {
      return stays(fmt::format(
          "container {} ({}) is neither the previous release ({}) nor the cut apply's own, and "
          "is left as it is; remove or rename it, or delete {} once the release is as it should "
          "be",
          names[i], state->id, previous_id.empty() ? "none" : previous_id, record_path.string()));
    }
    found[i] = std::move(*state);
  }
  const ContainerState& current = found[0];
  const ContainerState& aside = found[1];
  // The cut apply's release passed its probe (the record says so) and is in service.
  const bool passed = record.passed && is_own(current) && current.running;
  // Its own container kept as N-failed may still run (an apply cut before its stop was seen
  // through, an engine that restarted it): stopped before anything else is started or moved.
  const ContainerState& failed = found[2];
  if (is_own(failed) && failed.running) {
    if (auto stopped =
            stop_failed_release(failed_name, failed.id,
                                fmt::format("the failed release {} ({})", failed_name, failed.id));
        !stopped) {
      return stays(stopped.error().text);
    }
  }
  // The release that stays in service: the finish moves no database folder then.
  const bool release_stays = passed && !is_previous(current) && !is_previous(aside);
  // Before a refusal on the database folders, nothing is left that restarts by itself on them:
  // the previous release gets restart policy "no" (the policy it had written into the record
  // first, so that it is given back once the release is put back), and so does the cut apply's
  // own release that did not pass. What was done, or could not be, for the refusal's text.
  auto keep_from_restarting = [&]() -> std::string {
    std::string said;
    const ContainerState* prev =
        is_previous(current) ? &current : (is_previous(aside) ? &aside : nullptr);
    if (prev && restarts_by_itself(prev->restart_policy)) {
      const std::string policy = prev->restart_policy;
      if (!record.previous->restart) {
        record.previous->restart = policy;
        if (auto written = write_apply_record(record_path, record); !written) {
          return fmt::format(
              "; the previous release ({}) keeps restart policy {}, since the record cannot keep "
              "it: {}",
              prev->id, policy, written.error());
        }
      }
      if (auto why = set_restart_policy(prev->id, "no")) {
        said += fmt::format(
            "; the restart policy of the previous release ({0}) could not be set to no ({1}): "
            "docker update --restart no {0} does it",
            prev->id, *why);
      } else {
        said += fmt::format(
            "; the previous release ({}) has restart policy no until it is put back (the record "
            "keeps {} to give back)",
            prev->id, *record.previous->restart);
      }
    }
    if (is_own(current) && !record.passed && restarts_by_itself(current.restart_policy)) {
      if (auto why = set_restart_policy(current.id, "no")) {
        said += fmt::format(
            "; the restart policy of the cut apply's own release ({0}) could not be set to no "
            "({1}): docker update --restart no {0} does it",
            current.id, *why);
      } else {
        said += fmt::format("; the cut apply's own release ({}) has restart policy no", current.id);
      }
    }
    return said;
  };
  // A database folder made after the recovery set the migrated one aside (an engine restart that
  // started a release whose image makes a missing database, after a recovery cut between its
  // renames) is no state the record's steps make: which of the three holds the data the
  // application should serve is the operator's call. So is one an older record cannot tell from
  // that. Judged before the record is written again.
  AsideBy aside_by = AsideBy::earlier;
  if (record.snapshot) {
    auto folders = folders_of(record);
    if (!folders) return stays(folders.error());
    aside_by = folders->aside_by;
    const std::string& d = record.snapshot->dir.string();
    if (folders->dir && folders->snapshot && folders->aside && aside_by != AsideBy::earlier) {
      const std::string state =
          aside_by == AsideBy::ours
              ? fmt::format(
                    "a database folder stands at {} again after the recovery set the "
                    "migrated database aside",
                    d)
              : fmt::format(
                    "a database folder stands at {} beside the folder set aside, and "
                    "this record (of a build that left no mark of its recovery) cannot "
                    "tell whether it was made after its recovery set the migrated "
                    "database aside",
                    d);
      const std::string kept = keep_from_restarting();
      return stays(fmt::format(
          "{1}; nothing is started, moved or probed{5}: {2}. Stop what serves {0} (the previous "
          "release is {3}), then move {0} out of the way and apply again (the finish puts the "
          "copy from before the update back in place), or put the copy the application should "
          "serve in place as {0}, move the others out of the way and delete {4}, then apply again",
          d, state, database_folders_text(*record.snapshot, *folders),
          previous_id.empty() ? "none" : previous_id, record_path.string(), kept));
    }
    // A folder the record's steps cannot have put there is never taken for one of its copies: an
    // empty mount point (the database disk not mounted after a power loss), a folder made by hand,
    // one an image initialised. Nothing is started on it, moved or removed.
    if (!release_stays) {
      if (auto untold = untold_folder(*record.snapshot, *folders)) {
        const std::string kept = keep_from_restarting();
        const std::string& sn = record.snapshot->snapshot.string();
        // The record's removal also drops the policy it keeps for the previous release.
        const std::string give_back =
            record.previous && record.previous->restart
                ? fmt::format(
                      " (and give the previous release its restart policy back: docker "
                      "update --restart {} {})",
                      *record.previous->restart, previous_id)
                : std::string();
        const std::string way_out =
            untold->path == record.snapshot->snapshot
                ? fmt::format(
                      "Put the copy from before the update back at {0} and apply again; or, to "
                      "accept the folders as they stand, delete {1} (the next update's snapshot "
                      "then replaces {0}){2}, then apply again",
                      sn, record_path.string(), give_back)
                : fmt::format(
                      "If the database disk mounts at {0}, mount it there again and apply again "
                      "(an empty folder is no database: never make one there); if the copy the "
                      "application should serve was put at {0} by hand, delete {1}, which "
                      "accepts it as it is (the next update's snapshot then replaces {2}){3}, "
                      "then apply again",
                      d, record_path.string(), sn, give_back);
        const std::string subject = untold->path == record.snapshot->snapshot
                                        ? "the snapshot folder"
                                        : "the database folder";
        const std::string none = untold->missing
                                     ? std::string()
                                     : std::string(", none of the folders the apply's steps made");
        // What runs there already (started by the engine on its policy before this refusal) is
        // the operator's to stop before the folder changes.
        std::string running;
        for (const ContainerState* c : {&current, &aside}) {
          if (c->exists && c->running && (is_previous(*c) || is_own(*c))) {
            running += fmt::format(" Stop {} ({}) first: it runs.", c == &current ? name : old_name,
                                   c->id);
          }
        }
        return stays(
            fmt::format("{} {} {}{}: nothing is started, moved or probed{}. The folders: {}.{} {}",
                        subject, untold->path.string(), untold->found, none, kept,
                        database_folders_text(*record.snapshot, *folders), running, way_out));
      }
    }
  }
  // An older build's record has no restart policy: that build never changed the policy, so the
  // one the previous release has is its own, recorded before any folder moves so that the
  // recovery keeps it from restarting while they do. The mark of the recovery is left out: only
  // a recovery of this build writes it, and what the folders tell is asked of them again.
  if (record.previous && !record.previous->restart) {
    const ContainerState* prev =
        is_previous(current) ? &current : (is_previous(aside) ? &aside : nullptr);
    if (prev && restarts_by_itself(prev->restart_policy)) {
      record.previous->restart = prev->restart_policy;
      if (auto written = write_apply_record(record_path, record); !written) {
        return stays(written.error());
      }
    }
  }
  const bool policy_recorded = record.previous && record.previous->restart.has_value();
  // A recovery cut between its two renames is undone before anything is started or renamed:
  // the previous release never starts on a missing database folder (an image that creates a
  // missing database would make an empty one, taken then for the release's data).
  bool recovery_undone = false;
  if (record.snapshot) {
    auto undone = undo_cut_recovery(*record.snapshot, previous_id, policy_recorded);
    if (!undone) return stays(undone.error());
    recovery_undone = *undone;
  }
  if (!record.previous) {
    if (passed) return done("its release had passed its probe and stays in service");
    // A first install: its own container under N is kept as N-failed.
    PutBack cleared = put_previous_back(name, ContainerState{});
    if (cleared.error) return stays(*cleared.error);
    return done("its release, the first on the node, had not passed its probe" + cleared.note);
  }
  if (!is_previous(current) && !is_previous(aside)) {
    // The cut apply's release passed its probe and removed the previous one.
    if (passed) return done("its release had passed its probe and stays in service");
    // Never probed to the end, or stopped since: not taken for a release that passed.
    if (is_own(current)) {
      auto kept = keep_failed_container(name, current, failed_name);
      if (!kept) return stays(kept.error());
    }
    if (record.snapshot) {
      // The next snapshot would delete it: the operator decides which copy the node keeps. The
      // record cannot tell a release that passed under a build that did not record it from one
      // cut during its probe, where taking it for passed would lose the only copy from before
      // the update.
      auto folders = folders_of(record);
      if (!folders) return stays(folders.error());
      const std::string own =
          is_own(current) ? fmt::format("is kept, stopped, as {}", failed_name) : "is not left";
      const std::string probe_text =
          record.passed ? std::string("recorded a passed probe, but it no longer ran")
                        : std::string(
                              "did not record a passed probe (a build before this one may have "
                              "passed it without recording it)");
      return stays(fmt::format(
          "its previous release ({}) is not left, and its own release {}: it {}. What is left of "
          "the database: {}. Move the copy the next release needs into place as {}, delete the "
          "others and {}, then apply again",
          previous_id, own, probe_text, database_folders_text(*record.snapshot, *folders),
          record.snapshot->dir.string(), record_path.string()));
    }
    log::warn(kApplyLog,
              "dropping the record of a cut application apply: neither its previous release nor "
              "a release that passed its probe is left",
              {{"previous", previous_id}, {"container", name}, {"record", record_path.string()}});
    return done(
        "neither its previous release nor a release that passed its probe is left, and its record "
        "is dropped");
  }
  // The previous image is known to fail on the migrated database after an undone recovery, or
  // once the record carries the mark of a recovery that began to move the folders and the
  // snapshot still waits to go back (folders that could not be moved): it is put back stopped,
  // its policy kept at "no", and the recovery puts the snapshot back before it starts it, with
  // no start and probe on the migrated database again.
  const bool folders_began = record.rollback_begun.value_or(false) && recorded_snapshot(record);
  const bool known_failed = recovery_undone || folders_began;
  const ContainerState previous{
      .id = previous_id, .exists = true, .running = record.previous->running && !known_failed};
  PutBack back =
      put_previous_back(name, previous, known_failed ? std::nullopt : record.previous->restart);
  if (back.error) return stays(*back.error);
  if (!back.note.empty()) {
    log::warn(kApplyLog, "the previous release of a cut application apply is back",
              {{"note", std::string(core::trim(back.note))}});
  }
  RecoveryFacts facts{.restart_policy = record.previous->restart,
                      .failed_on_migrated = {},
                      .before_folders_move = mark_rollback(record_path, record),
                      .dir_untold = false,
                      .record = record_path};
  if (recovery_undone) {
    facts.failed_on_migrated = "it failed on it before the recovery that was cut";
    // The folder it moved back is the migrated database by the record's own mark, or by the
    // identity the record noted of it.
    facts.dir_untold = aside_by != AsideBy::ours && !record.snapshot->dir_id;
  } else if (folders_began) {
    facts.failed_on_migrated = "it failed on it before the recovery began to move the folders";
  }
  const RecoveryOutcome recovery = recover_after_failed_update(
      m, name, old_name, false, record.previous->running, recorded_snapshot(record), probe, facts);
  if (recovery.record_stays) return stays(std::string(core::trim(recovery_note(recovery))));
  return done(fmt::format("its previous release ({}) is back as {}{}{}", previous_id, name,
                          back.note, recovery_note(recovery)));
}

// The record's lock, or the stop asked meanwhile; then a cut apply finished. Two applies at
// once would race on N, N-old and N-failed: the lock makes them one at a time, in this
// process as across processes (each take opens the lock file anew, and flock refuses a
// second open file description of the same process as it refuses another process's).
struct BegunApply {
  ApplyRecordLock lock;
  std::string finished;  // what the finish of a cut apply did, or empty
};

std::expected<BegunApply, std::string> begin_apply(const manifest::Manifest& m,
                                                   const fs::path& record_path,
                                                   const HealthProbe& probe) {
  auto record = ApplyRecordLock::take(record_path, stopping);
  if (!record) return std::unexpected(std::move(record.error()));
  // A finish is never stopped halfway, so none begins once the process is ending.
  if (stopping()) return std::unexpected(std::string(kApplyStoppedError));
  auto finished = finish_cut_apply(m, record_path, probe);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return BegunApply{std::move(*record), std::move(*finished)};
}

}  // namespace

std::vector<std::string> app_create_args(const manifest::Manifest& m, const fs::path& runtime_dir,
                                         const ExtraEnv& secrets, const std::string& token) {
  std::vector<std::string> a{"create", "--name", m.container_name};
  if (!m.restart_policy.empty() && m.restart_policy != "no") {
    a.insert(a.end(), {"--restart", m.restart_policy});
  }
  a.insert(a.end(), {"--network", m.network_mode});
  if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&m.gpus.value)) {
    // The client reads --gpus as comma-separated fields: unquoted, "device=0,2" would be
    // device 0 plus a bare count of 2. The quotes keep the list one field.
    if (list->size() == 1) {
      a.insert(a.end(), {"--gpus", fmt::format("device={}", list->front())});
    } else if (list->size() > 1) {
      a.insert(a.end(), {"--gpus", fmt::format("\"device={}\"", fmt::join(*list, ","))});
    }
  } else if (const auto& text = std::get<std::string>(m.gpus.value); text != "none") {
    a.insert(a.end(), {"--gpus", text});
  }
  a.insert(a.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
  a.insert(a.end(), {"-v", fmt::format("{0}:{0}", runtime_dir.string())});
  a.insert(a.end(), {"-v", fmt::format("{0}:{0}", m.data_root)});
  for (const auto& disk : m.cache_disks) {
    const std::string suffix = disk.read_only ? ":ro" : "";
    if (disk.container_path && is_non_blank(*disk.container_path)) {
      a.insert(a.end(),
               {"-v", fmt::format("{}:{}{}", disk.host_path, *disk.container_path, suffix)});
    } else {
      a.insert(a.end(), {"-v", fmt::format("{0}:{0}{1}", disk.host_path, suffix)});
    }
  }
  for (const auto& [k, v] : m.env) a.insert(a.end(), {"-e", fmt::format("{}={}", k, v)});
  // Only the name: docker takes the value from its own environment, where the apply puts it.
  for (const auto& [k, v] : secrets) a.insert(a.end(), {"-e", k});
  if (m.network_mode != "host") {
    // `ports` maps the container side ("8080/tcp") to the host port.
    for (const auto& [container_side, host_port] : m.ports) {
      a.insert(a.end(), {"-p", fmt::format("{}:{}", host_port, container_side)});
    }
  }
  if (!token.empty()) a.insert(a.end(), {"--label", fmt::format("{}={}", kApplyTokenLabel, token)});
  a.push_back(m.image);
  return a;
}

std::expected<json::Value, std::string> apply_app_container(
    const manifest::Manifest& m, const fs::path& runtime_dir, const fs::path& record_path,
    ApplyMode mode, const HealthProbe& probe, const ApplyLimits& limits) {
  // Taken before the apply first asks whether the process is ending.
  const core::ProcessEndHold hold;
  auto held = begin_apply(m, record_path, probe);
  if (!held) return std::unexpected(std::move(held.error()));
  return apply_locked(m, runtime_dir, record_path, mode, probe, limits, held->finished);
}

std::expected<json::Value, std::string> update_app_container(
    const manifest::Manifest& m, const fs::path& runtime_dir, const fs::path& record_path,
    bool snapshot_database, const HealthProbe& probe, const ApplyLimits& limits) {
  const core::ProcessEndHold hold;
  if (auto names = check_secret_names(m); !names) return std::unexpected(names.error());
  auto held = begin_apply(m, record_path, probe);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto pulled = pull_image_capped(m.image, limits.pull); !pulled) {
    return std::unexpected(pulled.error());
  }
  return apply_locked(m, runtime_dir, record_path, ApplyMode{true, snapshot_database}, probe,
                      limits, held->finished);
}

}  // namespace tarn::apps
