// The node's hosted application container, brought in line with the host manifest through
// the docker command-line client: checks, image, the previous container set aside, the new
// one created, started and gated on the health probe, the database snapshot and recovery,
// then the proxy. Blocking for minutes: run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "apps/apply_record.hpp"
#include "apps/db_snapshot.hpp"
#include "apps/docker_cli.hpp"
#include "apps/health_probe.hpp"
#include "apps/proxy.hpp"
#include "core/json.hpp"
#include "manifest/manifest.hpp"

namespace tarn::apps {

struct ApplyLimits {
  PullLimits pull;
  ProxyTimings proxy;
};

// The docker create arguments after "create" (secrets as bare "-e NAME": their values go
// to the docker child's environment, never onto its command line), with the apply's token
// as the kApplyTokenLabel label when there is one.
std::vector<std::string> app_create_args(const manifest::Manifest& m,
                                         const std::filesystem::path& runtime_dir,
                                         const ExtraEnv& secrets, const std::string& token = {});

// {ok, note, container, database, proxy}, or the failing step's text. Applies and updates
// run one at a time on a node (this process's and other processes' alike, through the lock
// of `record`, apply_record_path): a second waits for the first. An apply first finishes
// one that a kill cut (its record left behind). Each holds a core::ProcessEndHold: the
// process does not end while one runs. Once the process is ending
// (core::process_shutdown_begun) an apply that has not yet set the previous release aside
// stops with kApplyStoppedError; one that has runs to its end.
std::expected<json::Value, std::string> apply_app_container(
    const manifest::Manifest& m, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& record, ApplyMode mode, const HealthProbe& probe,
    const ApplyLimits& limits = {});

// Always pulls the manifest's image first (its error is the reply), then applies in update
// mode.
std::expected<json::Value, std::string> update_app_container(
    const manifest::Manifest& m, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& record, bool snapshot_database, const HealthProbe& probe,
    const ApplyLimits& limits = {});

}  // namespace tarn::apps
