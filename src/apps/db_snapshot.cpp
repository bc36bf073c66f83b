#include "apps/db_snapshot.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "hostfs/path_policy.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSnapshotLog = "appcontainer";

std::string snapshot_os_error(const std::error_code& ec) {
  return core::IoError::from_error_code(ec).to_string();
}

bool has_dotdot(const fs::path& p) {
  for (const auto& c : p) {
    if (c == "..") return true;
  }
  return false;
}

std::expected<void, std::string> rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(snapshot_os_error(ec));
  return {};
}

// The previous release under `name` stopped before the snapshot goes back, read from the
// engine by its id: nothing when the engine shows it stopped (or gone), else why not.
std::optional<std::string> stop_for_the_snapshot(const std::string& name) {
  auto state = look_up_container_again(name);
  if (!state) return state.error();
  if (!state->exists || !state->running) return std::nullopt;
  const std::string what = fmt::format("the previous release {} ({})", name, state->id);
  auto stopped = stop_app_container(name, state->id, StopEnd::kill, what);
  if (stopped) return std::nullopt;
  return stop_failure_text(stopped.error(), what);
}

}  // namespace

std::string database_dir(const manifest::Manifest& m) {
  if (auto pgdata = env_value(m.env, "TARN_PGDATA")) return *pgdata;
  const std::string root = env_value(m.env, "TARN_DATA_ROOT").value_or("/var/lib/tarnwell");
  return (fs::path(root) / "pgdata").string();
}

SnapshotDecision decide_snapshot(const manifest::Manifest& m, const ContainerState& previous,
                                 const ApplyMode& mode) {
  if (!previous.exists) return {SnapshotDecision::None{}};
  if (!mode.update && previous.image == m.image) return {SnapshotDecision::None{}};
  if (env_value(m.env, "DATABASE_URL") || m.secrets_ref.contains("DATABASE_URL")) {
    return {SnapshotDecision::Skip{
        "an external database is configured (DATABASE_URL): its backups are its operator's"}};
  }
  const std::string dir = database_dir(m);
  const fs::path path(dir);
  if (dir.empty() || !dir.starts_with('/') || has_dotdot(path) || m.data_root.empty() ||
      !hostfs::check_path_prefix(path, fs::path(m.data_root))) {
    return {SnapshotDecision::Skip{
        fmt::format("the embedded database {} is not under the bind-mounted data root {}: the "
                    "host cannot copy it",
                    dir, m.data_root)}};
  }
  std::error_code ec;
  if (!fs::exists(path / "PG_VERSION", ec)) {
    return {SnapshotDecision::Skip{fmt::format("no database yet in {}", dir)}};
  }
  return {SnapshotDecision::Database{path}};
}

std::expected<DatabaseSnapshot, std::string> take_database_snapshot(const fs::path& dir) {
  const fs::path snapshot = sibling_path(dir, ".pre-update");
  const fs::path partial = sibling_path(snapshot, ".partial");
  for (const auto& p : {snapshot, partial}) {
    if (auto removed = remove_dir_if_present(p); !removed) {
      return std::unexpected(fmt::format("cannot remove {}: {}", p.string(), removed.error()));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  core::SpawnOptions o;
  o.program = "cp";
  o.args = {"-a", "--reflink=auto", dir.string(), partial.string()};
  auto child = core::spawn_child(o);
  if (!child) return std::unexpected(fmt::format("cannot run cp: {}", child.error()));
  auto done = core::collect_child_output(*child, std::chrono::steady_clock::time_point::max());
  if (!done) return std::unexpected(fmt::format("cannot run cp: {}", done.error()));
  if (!done->status || !done->status->exited || done->status->code != 0) {
    (void)remove_dir_if_present(partial);
    return std::unexpected(fmt::format("copy of {} failed: {}", dir.string(),
                                       core::trim(core::utf8_lossy(done->err))));
  }
  if (auto renamed = rename_dir(partial, snapshot); !renamed) {
    return std::unexpected(
        fmt::format("cannot name the snapshot {}: {}", snapshot.string(), renamed.error()));
  }
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  log::info(kSnapshotLog, "database snapshot taken before the update (VER-22)",
            {{"snapshot", snapshot.string()}, {"secs", static_cast<std::uint64_t>(secs)}});
  return DatabaseSnapshot{dir, snapshot};
}

std::expected<DatabaseStep, std::string> run_database_step(const SnapshotDecision& decision,
                                                           const ApplyMode& mode,
                                                           const std::string& name,
                                                           bool previous_existed,
                                                           bool previous_running) {
  auto skipped = [](std::string note) {
    json::Object o;
    o["snapshot"] = "skipped";
    o["note"] = std::move(note);
    return DatabaseStep{json::Value(std::move(o)), std::nullopt};
  };
  if (std::holds_alternative<SnapshotDecision::None>(decision.value)) {
    return DatabaseStep{json::Value(nullptr), std::nullopt};
  }
  if (const auto* skip = std::get_if<SnapshotDecision::Skip>(&decision.value)) {
    log::info(kSnapshotLog, "no database snapshot before this update (VER-22)",
              {{"reason", skip->note}});
    return skipped(skip->note);
  }
  const auto& db = std::get<SnapshotDecision::Database>(decision.value);
  if (mode.update && !mode.snapshot_database) {
    log::info(kSnapshotLog,
              "the release adds no database migration: no snapshot before this update (VER-22)");
    return skipped("the release adds no migration to this database");
  }
  auto taken = take_database_snapshot(db.dir);
  if (!taken) {
    (void)run_docker({"rm", "-f", name});
    restore_previous_container(name, name + "-old", previous_existed, previous_running);
    log::error(kSnapshotLog, "database snapshot failed; update refused (VER-22)",
               {{"error", taken.error()}});
    return std::unexpected(
        fmt::format("update refused: the database could not be snapshotted before the new release "
                    "(VER-22): {}; the previous container is back",
                    taken.error()));
  }
  json::Object o;
  o["snapshot"] = taken->snapshot.string();
  return DatabaseStep{json::Value(std::move(o)), std::move(*taken)};
}

RecoveryOutcome recover_after_failed_update(const manifest::Manifest& m, const std::string& name,
                                            const std::string& old_name, bool previous_existed,
                                            bool previous_running,
                                            const std::optional<DatabaseSnapshot>& snapshot,
                                            const HealthProbe& probe) {
  restore_previous_container(name, old_name, previous_existed, previous_running);
  if (!snapshot) return {};
  const std::string s = snapshot->snapshot.string();
  RecoveryOutcome r;
  if (!previous_running) {
    r = {fmt::format("the previous container is back, stopped as it was; the snapshot stays at {}",
                     s),
         "previous_container_stopped"};
  } else if (const ProbeResult first = probe(m, name); first.healthy) {
    r = {fmt::format("the previous image serves the migrated database ({}); the snapshot stays at "
                     "{}, unused",
                     first.detail, s),
         "previous_image_on_migrated_database"};
  } else if (auto unstopped = stop_for_the_snapshot(name); unstopped) {
    r = {fmt::format("the previous image fails on the migrated database ({}) and the snapshot at "
                     "{} was not moved back: {}; no database folder was moved",
                     first.detail, s, *unstopped),
         "rollback_failed", true};
  } else {
    const fs::path& d = snapshot->dir;
    const fs::path aside = sibling_path(d, ".after-failed-update");
    std::optional<std::string> failure;
    if (auto removed = remove_dir_if_present(aside); !removed) {
      failure = fmt::format("cannot remove {}: {}", aside.string(), removed.error());
    } else if (auto moved = rename_dir(d, aside); !moved) {
      failure = fmt::format("cannot set the migrated database aside: {}", moved.error());
    } else if (auto back = rename_dir(snapshot->snapshot, d); !back) {
      (void)rename_dir(aside, d);
      failure = fmt::format("cannot move the snapshot into place: {}", back.error());
    }
    if (failure) {
      r = {fmt::format("the previous image fails on the migrated database ({}) and the snapshot "
                       "at {} could not be restored: {}",
                       first.detail, s, *failure),
           "rollback_failed"};
    } else {
      (void)run_docker({"start", name});
      const ProbeResult second = probe(m, name);
      if (second.healthy) {
        r = {fmt::format("the previous image failed on the migrated database ({}); the snapshot "
                         "was restored and it serves ({}) — writes since the snapshot are lost, "
                         "the migrated database is kept at {}",
                         first.detail, second.detail, aside.string()),
             "snapshot_restored"};
      } else {
        r = {fmt::format("the previous image fails on the migrated database ({}) and on the "
                         "restored snapshot ({}); the migrated database is kept at {}",
                         first.detail, second.detail, aside.string()),
             "rollback_failed"};
      }
    }
  }
  const log::Level level = r.outcome == "rollback_failed" ? log::Level::Error : log::Level::Warn;
  log::event(level, kSnapshotLog, "update rollback (VER-22)",
             {{"path", r.outcome}, {"detail", r.message}});
  return r;
}

std::string recovery_note(const RecoveryOutcome& r) {
  if (r.outcome.empty()) return {};
  return fmt::format("\ndatabase recovery (VER-22): {} — {}", r.outcome, r.message);
}

}  // namespace tarn::apps
