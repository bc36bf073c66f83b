#include "apps/app_container.hpp"

#include <system_error>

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

// From setting the previous release aside to removing it: never stopped halfway, and recorded
// (`record`, written before this runs) so that a kill in between is finished by the next apply.
std::expected<Replaced, std::string> replace_container(
    const manifest::Manifest& m, const fs::path& runtime_dir, const fs::path& record_path,
    ApplyRecord record, ApplyMode mode, const ContainerState& previous,
    const SnapshotDecision& decision, const HealthProbe& probe) {
  const std::string& name = m.container_name;
  const std::string old_name = name + "-old";
  const std::string failed_name = name + "-failed";
  auto put_back = [&] {
    restore_previous_container(name, old_name, previous.exists, previous.running);
  };
  if (previous.exists) {
    auto renamed = run_docker({"rename", name, old_name});
    if (!renamed) {
      // Killed past its deadline, the client may have renamed it all the same.
      put_back();
      return std::unexpected(renamed.error());
    }
    if (!renamed->success) {
      return std::unexpected(fmt::format("docker rename failed: {}", trimmed_stderr(*renamed)));
    }
  }

  auto secrets = read_secrets(m);
  if (!secrets) {
    put_back();
    return std::unexpected(secrets.error());
  }
  // The arguments hold the manifest's environment: never logged or quoted.
  auto created = run_docker(app_create_args(m, runtime_dir, *secrets), *secrets);
  if (!created) {
    // A client killed past its deadline may have created N all the same: it is kept as
    // N-failed, so the name is free for the previous container.
    std::string keep;
    if (inspect_container_state(name).exists) keep = keep_failed_container(name, failed_name);
    put_back();
    return std::unexpected(created.error() + keep);
  }
  if (!created->success) {
    put_back();
    return std::unexpected(fmt::format("docker create failed: {}", trimmed_stderr(*created)));
  }

  const bool has_database = std::holds_alternative<SnapshotDecision::Database>(decision.value);
  if (previous.exists && (has_database || m.network_mode == "host" || !m.ports.empty())) {
    (void)run_docker({"stop", old_name});
  }
  auto database = run_database_step(decision, mode, name, previous.exists, previous.running);
  if (!database) return std::unexpected(database.error());
  if (database->snapshot) {
    // Only a snapshot the record names is ever put back by a finishing apply.
    record.snapshot = database->snapshot;
    if (auto written = write_apply_record(record_path, record); !written) {
      (void)run_docker({"rm", "-f", name});
      put_back();
      return std::unexpected(fmt::format(
          "{}; the new container is removed and the previous one is back", written.error()));
    }
  }

  // A new container that did not come up is kept as N-failed; the previous one comes back.
  auto fail_new =
      [&](const std::function<std::string(const std::string& logs, const std::string& keep,
                                          const std::string& recovery)>& text) {
        const std::string logs = container_log_tail(name);
        const std::string keep = keep_failed_container(name, failed_name);
        const RecoveryOutcome recovery = recover_after_failed_update(
            m, name, old_name, previous.exists, previous.running, database->snapshot, probe);
        return std::unexpected(text(logs, keep, recovery_note(recovery)));
      };
  auto started = run_docker({"start", name});
  if (!started) {
    const std::string error = started.error();
    return fail_new([&](const auto&, const auto&, const auto&) { return error; });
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
  if (previous.exists) (void)run_docker({"rm", "-f", old_name});
  return Replaced{std::move(health), std::move(*database)};
}

std::expected<json::Value, std::string> apply_locked(const manifest::Manifest& m,
                                                     const fs::path& runtime_dir,
                                                     const fs::path& record_path, ApplyMode mode,
                                                     const HealthProbe& probe,
                                                     const ApplyLimits& limits) {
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
  bool keep_old = false;
  if (!inspect_container_state(name).exists && inspect_container_state(old_name).exists) {
    keep_old = !ran_ok(run_docker({"rename", old_name, name}));
  }
  if (!keep_old) (void)run_docker({"rm", "-f", old_name});
  (void)run_docker({"rm", "-f", failed_name});
  const ContainerState previous = inspect_container_state(name);
  const SnapshotDecision decision = decide_snapshot(m, previous, mode);

  // The last point where a shutdown may stop the apply: the release in service is untouched.
  if (stopping()) return std::unexpected(std::string(kApplyStoppedError));
  ApplyRecord record;
  record.container = name;
  if (previous.exists) record.previous = ApplyRecord::Previous{previous.id, previous.running};
  if (auto written = write_apply_record(record_path, record); !written) {
    return std::unexpected(written.error());
  }
  auto replaced =
      replace_container(m, runtime_dir, record_path, record, mode, previous, decision, probe);
  // Its end, success or failure with its cleanup and recovery: nothing is left to finish.
  if (auto removed = remove_apply_record(record_path); !removed) {
    log::warn(kApplyLog, "cannot remove the record of the ended apply",
              {{"error", removed.error()}});
  }
  if (!replaced) return std::unexpected(std::move(replaced.error()));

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
  result["note"] = replaced->health.detail;
  result["container"] = container_value(inspect_container_state(name));
  result["database"] = std::move(replaced->database.report);
  result["proxy"] = std::move(proxy_report);
  return json::Value(std::move(result));
}

// The snapshot a cut apply named, when it can still be put back. A recovery cut between
// setting the migrated database aside and moving the snapshot into place is undone first; a
// snapshot already moved into place is not taken for one.
std::optional<DatabaseSnapshot> recorded_snapshot(const ApplyRecord& record) {
  if (!record.snapshot) return std::nullopt;
  const DatabaseSnapshot& s = *record.snapshot;
  const fs::path aside = sibling_path(s.dir, ".after-failed-update");
  std::error_code ec;
  if (!fs::exists(s.dir, ec) && fs::exists(aside, ec) && fs::exists(s.snapshot, ec)) {
    fs::rename(aside, s.dir, ec);
  }
  if (!fs::exists(s.snapshot, ec)) return std::nullopt;
  return s;
}

// Finishes an apply the worker's death cut, as a failed apply is finished: its new
// container kept as N-failed, the previous release put back (started when it ran), the
// database recovered from the snapshot it recorded. The record goes once that is done; while
// the previous release cannot be put back the record stays and the apply fails, so that no
// later step removes the only container of the release that last passed its probe.
std::expected<void, std::string> finish_cut_apply(const manifest::Manifest& m,
                                                  const fs::path& record_path,
                                                  const HealthProbe& probe) {
  auto read = read_apply_record(record_path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  const ApplyRecord& record = **read;
  const std::string& name = record.container;
  const std::string old_name = name + "-old";
  log::warn(kApplyLog, "finishing an application apply that was cut", {{"container", name}});
  const ContainerState current = inspect_container_state(name);
  if (!record.previous) {
    if (current.exists) (void)keep_failed_container(name, name + "-failed");
    return remove_apply_record(record_path);
  }
  const std::string& previous_id = record.previous->id;
  const ContainerState aside = inspect_container_state(old_name);
  const bool previous_aside = aside.exists && aside.id == previous_id;
  if (!previous_aside && !(current.exists && current.id == previous_id)) {
    if (current.exists && !aside.exists) {
      // The cut apply's release had passed its probe and removed the previous one.
      return remove_apply_record(record_path);
    }
    return std::unexpected(fmt::format(
        "cannot find the previous release ({}) of an application apply that was cut, neither "
        "as {} nor as {}; is docker running?",
        previous_id, name, old_name));
  }
  if (previous_aside && current.exists) (void)keep_failed_container(name, name + "-failed");
  (void)recover_after_failed_update(m, name, old_name, true, record.previous->running,
                                    recorded_snapshot(record), probe);
  if (inspect_container_state(name).id != previous_id) {
    return std::unexpected(fmt::format(
        "cannot put the previous release back as {} after an application apply that was cut: "
        "it stays as {}",
        name, old_name));
  }
  return remove_apply_record(record_path);
}

// The record's lock, or the stop asked meanwhile; then a cut apply finished. Two applies at
// once would race on N, N-old and N-failed: the lock makes them one at a time, in this
// process as across processes (each take opens the lock file anew, and flock refuses a
// second open file description of the same process as it refuses another process's).
std::expected<ApplyRecordLock, std::string> begin_apply(const manifest::Manifest& m,
                                                        const fs::path& record_path,
                                                        const HealthProbe& probe) {
  auto record = ApplyRecordLock::take(record_path, stopping);
  if (!record) return std::unexpected(std::move(record.error()));
  // A finish is never stopped halfway, so none begins once the process is ending.
  if (stopping()) return std::unexpected(std::string(kApplyStoppedError));
  if (auto finished = finish_cut_apply(m, record_path, probe); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return std::move(*record);
}

}  // namespace

std::vector<std::string> app_create_args(const manifest::Manifest& m, const fs::path& runtime_dir,
                                         const ExtraEnv& secrets) {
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
  return apply_locked(m, runtime_dir, record_path, mode, probe, limits);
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
                      limits);
}

}  // namespace tarn::apps
