/*
 * Carries an import from its plan to an outcome and hands that to the waiting operation.
 * run_model_import wraps run_import_engine, which fills a Road and lets take_road choose the
 * coroutine that fits the source, the mode and the kind of folder. The roads share the Road
 * read-only and collect results in a Lines, which build_import_outcome turns into status and
 * summary. A repository that fails normally becomes a line and the next one still runs, while a
 * cancellation, or an error outside one repository's import, ends the whole operation. Closures
 * given to run_import_job capture by value, so they do not lean on a coroutine's locals.
 */
#include "import/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/compiler.hpp"
#include "import/destination.hpp"
#include "import/fs_text.hpp"
#include "import/hf_import.hpp"
#include "import/private_import.hpp"
#include "import/reconcile.hpp"
#include "import/source.hpp"
#include "import/staging.hpp"
#include "manifest/store.hpp"
#include "staging/inventory.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<ImportOutcome, ModelImportError>;
using Published = std::expected<PublishedRepository, ModelImportError>;
using Finished = std::expected<std::optional<PublishedRepository>, ModelImportError>;

constexpr std::string_view kSourceChanged =
    "model import source changed since the preflight; probe the folder again";

// Collects results while a road runs. A repository adds one entry to one of the two lists, and a
// skipped repository adds none.
struct Lines {
  std::vector<PublishedRepository> published;
  std::vector<FailedRepository> failed;
};

// What a road knows once the preparation is done.
struct Road {
  ImportEngineContext ctx;
  std::shared_ptr<ImportOperation> op;
  ImportPlan plan;
  // Empty when the manifest could not be read; the analysis and the reconciliation then receive a
  // null pointer.
  std::optional<manifest::Manifest> manifest;
  // Canonical path of the primary cache folder. It is set before take_road runs, because dest_of
  // builds every destination from it.
  fs::path primary;
  // The plan's selected unit ids as a set. A repository counts as selected as soon as one of its
  // units is in it.
  SelectedUnitIds selected;

  fs::path dest_of(std::string_view hf_repo) const {
    return cache::hub_dir(primary) / cache::repo_dir_name(hf_repo);
  }
  cache::ActivityReporter reporter(std::string name) const {
    return cache::ActivityReporter::create(ctx.target, plan.operation_id, "model", std::move(name));
  }
};

// One repository's import failure is its line; a cancellation ends the import.
std::expected<void, ModelImportError> add_line(
    std::string_view hf_repo, std::expected<PublishedRepository, ModelImportError> r,
    Lines& lines) {
  if (r) {
    lines.published.push_back(std::move(*r));
    return {};
  }
  // Only this kind passes through. Other kinds are flattened to text in the failed list, so the
  // caller goes on with the next repository.
  if (r.error().kind() == ModelImportError::Kind::Cancelled) return std::unexpected(r.error());
  lines.failed.push_back({std::string(hf_repo), r.error().to_string()});
  return {};
}

// Where a move took the repository from: a raw folder by the plan's path, a repository
// directory by the probe's canonical path.
fs::path repository_source(const ImportPlan& plan, const ProbeRepository& repo,
                           bool private_model) {
  if (private_model) return fs::path(plan.path);
  const fs::path root(plan.expected.canonical_path);
  // The relative path "." stands for the probed folder itself. With root /m, "." gives /m and
  // "a/b" gives /m/a/b.
  return repo.source_relative_path == "." ? root : root / repo.source_relative_path;
}

TARN_ASIO_FRAME_WARNING_OFF
// A repository an earlier move consumed: its destination must hold it now. When the
// destination is absent the move may have been cut short with the folder still in its
// staging directory: the proof (the persisted root, or the probe's revision) lets it finish.
rt::Awaitable<std::expected<void, ModelImportError>> verify_consumed(const Road& road,
                                                                     ProbeRepository repo,
                                                                     bool private_model,
                                                                     std::string absent_reason,
                                                                     Lines& lines) {
  // The result stays in scope until the coroutine returns, so the check and the completion of the
  // move happen under one acquisition. Failing to get it ends the import instead of adding a line.
  auto locking = acquire_import_target(repo.hf_repo, road.op);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const fs::path dest = road.dest_of(repo.hf_repo);
  auto check = [dest, repo, private_model] {
    auto state = check_import_destination(dest, repo, private_model);
    // A move killed right after its publishing rename left its record behind.
    if (state && std::holds_alternative<DestinationPresent>(*state)) {
      // A staging name that cannot be formed is ignored here, since the state is already decided
      // and only the leftover record is at stake.
      if (auto staging = import_temp_name(dest, repo.revision)) forget_finished_move(*staging);
    }
    return state;
  };
  auto checking = run_import_job(std::move(check), "model import destination check task failed");
  auto state = co_await std::move(checking);
  // An error means the destination could not be examined, and that ends the import; a destination
  // examined and found unsuitable is a failed line further down.
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
    // The last field marks the repository as already present, because this run only confirmed it.
    // The size is the one the check arrived at.
    lines.published.push_back({repo.hf_repo, repo.revision, present->size_bytes, true});
    co_return std::expected<void, ModelImportError>{};
  }
  if (const auto* blocked = std::get_if<DestinationBlocked>(&*state)) {
    lines.failed.push_back({repo.hf_repo, blocked->reason});
    co_return std::expected<void, ModelImportError>{};
  }
  // Begun only after the present and blocked cases have returned, since from here on the
  // destination may change. The guard lives to the end of the coroutine.
  const cache::RepoChangeGuard change = cache::begin_repo_change(repo.hf_repo);
  // Gives one of three results: a repository when the move was completed, an empty optional when
  // there was nothing to complete, or an error. The road is copied in whole, so the job owns its
  // plan, operation and file operations.
  auto finish = [road, repo, private_model, dest,
                 reporter = road.reporter(repo.hf_repo)]() -> Finished {
    const fs::path source = repository_source(road.plan, repo, private_model);
    const std::string& node_id = road.ctx.target.node_id;
    if (!private_model)
      return finish_interrupted_move(repo, source, dest, *road.op, node_id, *road.ctx.ops);
    // The name is rebuilt from the destination and the revision, the same two values
    // import_private used when it started the move. For a private model the revision is the
    // content root.
    auto staging = import_temp_name(dest, repo.revision);
    if (!staging) return std::unexpected(staging.error());
    auto size =
        finish_interrupted_private_move(*road.op, reporter, dest, repo.hf_repo, repo.revision,
                                        node_id, *staging, source, *road.ctx.ops);
    if (!size) return std::unexpected(size.error());
    if (!*size) return std::nullopt;
    // Not marked as already present, because this run finished the move; its line reads
    // "published". The double dereference goes through the expected and then the optional.
    return PublishedRepository{repo.hf_repo, repo.revision, **size, false};
  };
  auto finishing = run_import_job(std::move(finish), "model move completion task failed");
  auto finished = co_await std::move(finishing);
  // The job succeeded but found no interrupted move, so the absence of the destination is final
  // and the caller's reason becomes the line.
  if (finished && !*finished) {
    lines.failed.push_back({repo.hf_repo, std::move(absent_reason)});
    co_return std::expected<void, ModelImportError>{};
  }
  // Repacked as a plain result so that add_line applies its usual rule: a cancellation ends the
  // import, another error becomes this repository's line.
  co_return add_line(repo.hf_repo,
                     finished ? Published(std::move(**finished))
                              : Published(std::unexpect, std::move(finished.error())),
                     lines);
}

// Without a proof the folder an interrupted move left in a staging directory goes back to
// its place, so that the next import starts from it as from any folder.
rt::Awaitable<std::expected<void, ModelImportError>> restore_unproven_move(const Road& road,
                                                                           std::string hf_repo) {
  auto locking = acquire_import_target(hf_repo, road.op);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto restore = [dest = road.dest_of(hf_repo), source = fs::path(road.plan.path),
                  ops = road.ctx.ops]() -> std::expected<void, ModelImportError> {
    // Only an error travels on; the value of a successful restore is dropped, as the caller
    // reports the same line either way.
    auto restored = restore_stranded_private_move(dest, source, *ops);
    if (!restored) return std::unexpected(restored.error());
    return {};
  };
  auto restoring = run_import_job(std::move(restore), "model move restore task failed");
  co_return co_await std::move(restoring);
}

// Describes a raw folder in the form of a probed repository, so that check_import_destination and
// verify_consumed handle both kinds alike. The content root takes the place of the revision, and
// the size is the probe's total, which the destination check compares with the total in the
// private manifest.
ProbeRepository private_plan(const ImportPlan& plan, std::string hf_repo, std::string revision) {
  ProbeRepository r;
  r.hf_repo = std::move(hf_repo);
  r.revision = std::move(revision);
  r.size_bytes = plan.expected.total_bytes;
  // Moved in rather than assigned from the literal: g++ 12 at -O2 took that assignment for an
  // out-of-bounds copy once Asio's functions were no longer inline in this unit.
  r.source_relative_path = std::string(".");
  r.unit_ids = plan.selected_unit_ids;
  r.root_fully_listed = true;
  r.modes = plan.expected.modes;
  return r;
}

// One Hugging Face repository imported; its result becomes its line.
rt::Awaitable<std::expected<void, ModelImportError>> import_into_lines(const Road& road,
                                                                       RepositoryPlan plan,
                                                                       ImportMode mode,
                                                                       Lines& lines) {
  // Copied first, because the plan is moved into the import and the name is still needed for the
  // line.
  const std::string hf_repo = plan.repository.hf_repo;
  HfImportContext hf{road.ctx.target, road.ctx.ops};
  auto importing = import_hf_repository(std::move(plan), mode, road.selected, road.primary, road.op,
                                        std::move(hf));
  auto r = co_await std::move(importing);
  co_return add_line(hf_repo, std::move(r), lines);
}

// A. Everything was moved away by an earlier attempt.
rt::Awaitable<Outcome> consumed_move(const Road& road) {
  const ImportPlan& plan = road.plan;
  std::vector<ProbeRepository> repos;
  const bool raw = plan.expected.kind == ImportSourceKind::RawWeights;
  if (!raw) {
    for (const ProbeRepository& r : plan.expected.repositories) {
      // With the source folder gone, every repository it held is gone too, so each must have been
      // selected. If A and B were probed and only A was selected, the missing B cannot be put down
      // to this move, and the attempt stops before a destination is looked at.
      const bool chosen =
          std::any_of(r.unit_ids.begin(), r.unit_ids.end(),
                      [&](const std::string& id) { return road.selected.contains(id); });
      if (!chosen) {
        co_return std::unexpected(ModelImportError::message(
            "move source is absent while an unselected repository must remain present"));
      }
    }
    repos = plan.expected.repositories;
  } else {
    if (!plan.slug) {
      co_return std::unexpected(
          ModelImportError::message("raw move has no slug to run again with"));
    }
    // The same name import_private forms, so a slug "foo" leads to "tarn/foo" and to the same
    // destination on both roads.
    const std::string hf_repo = fmt::format("tarn/{}", *plan.slug);
    // The root cannot be computed again without the source, so without the persisted one there is
    // nothing to check the destination against. The road then only tries to put a stranded folder
    // back and reports a failed line.
    if (!plan.expected_root_sha256) {
      auto restoring = restore_unproven_move(road, hf_repo);
      // Only a cancellation is passed on. Another restore error leaves the outcome as it is,
      // because the line below already tells the user to verify by hand.
      if (auto restored = co_await std::move(restoring);
          !restored && restored.error().kind() == ModelImportError::Kind::Cancelled) {
        co_return std::unexpected(std::move(restored.error()));
      }
      co_return build_import_outcome(
          plan.operation_id, {},
          {{hf_repo,
            "source was consumed but the expected rootSha256 proof was not persisted; verify the "
            "destination manually before retrying"}});
    }
    repos.push_back(private_plan(plan, hf_repo, *plan.expected_root_sha256));
  }
  Lines lines;
  // The cancellation check sits between repositories, so a cancelled import does not start on the
  // next one. Lines gathered so far are dropped, as the error replaces the outcome.
  for (const ProbeRepository& repo : repos) {
    if (auto live = check_import_cancelled(*road.op); !live)
      co_return std::unexpected(live.error());
    auto verifying = verify_consumed(road, repo, raw,
                                     "destination is absent after the source was consumed", lines);
    auto verified = co_await std::move(verifying);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
  }
  auto outcome =
      build_import_outcome(plan.operation_id, std::move(lines.published), std::move(lines.failed));
  road.reporter(plan.path).begin_phase("verified previously moved repositories");
  co_return outcome;
}

// B. The folder must still be what the preflight described.
rt::Awaitable<std::expected<SourceAnalysis, ModelImportError>> reanalyse(const Road& road) {
  road.reporter(road.plan.path).begin_phase("analysing import source");
  auto analyse = [manifest = road.manifest, path = road.plan.path, op = road.op] {
    // The analyser expects a text error from its hook, hence the conversion. The reference is to
    // the closure's own copy of the operation, which lives as long as the analysis call that uses
    // the hook.
    const ImportCancelHook cancel = [&op]() -> std::expected<void, std::string> {
      if (auto live = check_import_cancelled(*op); !live) {
        return std::unexpected(live.error().to_string());
      }
      return {};
    };
    auto a = analyse_import_source(manifest ? &*manifest : nullptr, path, cancel);
    if (!a)
      return std::expected<SourceAnalysis, ModelImportError>(
          std::unexpect, ModelImportError::module(std::move(a.error())));
    return std::expected<SourceAnalysis, ModelImportError>(std::move(*a));
  };
  auto analysing = run_import_job(std::move(analyse), "model import preflight task failed");
  auto fresh = co_await std::move(analysing);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // The whole fresh response is compared with the one in the plan, and a difference ends the
  // import before anything is written to a destination.
  if (fresh->response != road.plan.expected) {
    co_return std::unexpected(ModelImportError::message(std::string(kSourceChanged)));
  }
  // Only selected units need to support the chosen mode. The first one that does not ends the
  // import, with the probe's reason when it gave one and a general sentence otherwise.
  for (const ProbeImportUnit& unit : fresh->response.units) {
    if (!road.selected.contains(unit.id)) continue;
    const ModeAvailability& m = unit.modes.of(road.plan.mode);
    if (m.available) continue;
    co_return std::unexpected(ModelImportError::message(
        m.reason
            ? *m.reason
            : fmt::format("selected import mode {} is unavailable", display_name(road.plan.mode))));
  }
  co_return std::move(*fresh);
}

// C. The Hugging Face repositories, one after another.
rt::Awaitable<Outcome> import_repositories(const Road& road, SourceAnalysis analysis) {
  Lines lines;
  // Taken by mutable reference because a chosen plan is moved out of the analysis and into its
  // import.
  for (RepositoryPlan& plan : analysis.plans) {
    if (auto live = check_import_cancelled(*road.op); !live)
      co_return std::unexpected(live.error());
    // Refers into the plan that is moved away further down, so it must not be used after that
    // point.
    const auto& ids = plan.repository.unit_ids;
    // A repository without a selected unit is passed over in silence and appears in neither list
    // of the outcome.
    if (std::none_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return road.selected.contains(id); })) {
      continue;
    }
    auto importing = import_into_lines(road, std::move(plan), road.plan.mode, lines);
    if (auto kept = co_await std::move(importing); !kept) {
      co_return std::unexpected(std::move(kept.error()));
    }
  }
  co_return build_import_outcome(road.plan.operation_id, std::move(lines.published),
                                 std::move(lines.failed));
}

// D. A raw weights folder as the private model tarn/<slug>.
rt::Awaitable<Outcome> import_private(const Road& road) {
  const ImportPlan& plan = road.plan;
  if (!plan.slug)
    co_return std::unexpected(ModelImportError::message("raw model import has no slug"));
  const std::string hf_repo = fmt::format("tarn/{}", *plan.slug);
  const fs::path dest = road.dest_of(hf_repo);
  // Both this and the change guard below last until the coroutine returns, so hashing, checking,
  // building and removal of the source all fall within them.
  auto locking = acquire_import_target(hf_repo, road.op);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const cache::RepoChangeGuard change = cache::begin_repo_change(hf_repo);

  const cache::ActivityReporter reporter = road.reporter(hf_repo);
  // Hashing comes before the destination check because the content root serves as the revision,
  // and the check needs to know which revision to expect.
  auto hash = [source = fs::path(plan.path), op = road.op, reporter] {
    return hash_private_model(source, *op, reporter);
  };
  auto hashing = run_import_job(std::move(hash), "private model hash task failed");
  auto digest = co_await std::move(hashing);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  const std::string root = digest->root();
  // Announced while the source is still in place. Once a move has consumed the folder,
  // consumed_move can only work with a root that comes back in the plan.
  reporter.announce_root("private model content proof ready", root);
  // A plan with a persisted root must find the same content again. A difference ends the import
  // before the destination is touched; a plan without one accepts the root just computed.
  if (plan.expected_root_sha256 && *plan.expected_root_sha256 != root) {
    co_return std::unexpected(ModelImportError::mismatch(
        fmt::format("private model content root is {}, expected persisted proof {}", root,
                    *plan.expected_root_sha256)));
  }
  const ProbeRepository expected = private_plan(plan, hf_repo, root);
  auto check = [dest, expected] { return check_import_destination(dest, expected, true); };
  auto checking = run_import_job(std::move(check), "model import destination check task failed");
  auto state = co_await std::move(checking);
  if (!state) co_return std::unexpected(std::move(state.error()));
  Lines lines;
  if (std::holds_alternative<DestinationAbsent>(*state)) {
    auto build = [digest = std::move(*digest), mode = plan.mode, op = road.op, reporter, dest,
                  hf_repo, root, node_id = road.ctx.target.node_id,
                  ops = road.ctx.ops]() -> std::expected<void, ModelImportError> {
      // The destination check reads the lock as ownership and the marker as proof of the content.
      // Removing both before the build keeps leftovers from vouching for a model that is not
      // complete yet.
      cache::remove_repo_lock(dest);
      cache::remove_verification_marker(private_snapshot_dir(dest, root));
      // Formed from the destination and the root, so that verify_consumed can form it again and
      // find a move that was cut short.
      auto staging = import_temp_name(dest, root);
      if (!staging) return std::unexpected(staging.error());
      return materialise_private_model(digest, mode, *op, reporter, dest, hf_repo, root, node_id,
                                       *staging, *ops);
    };
    const std::uint64_t total = digest->total_size;
    auto building = run_import_job(std::move(build), "private model import task failed");
    auto built = co_await std::move(building);
    std::expected<PublishedRepository, ModelImportError> line =
        built ? std::expected<PublishedRepository, ModelImportError>(
                    PublishedRepository{hf_repo, root, total, false})
              : std::expected<PublishedRepository, ModelImportError>(std::unexpect, built.error());
    // A failed build becomes the model's line, while a cancelled one ends the import without an
    // outcome.
    if (auto kept = add_line(hf_repo, std::move(line), lines); !kept) {
      co_return std::unexpected(std::move(kept.error()));
    }
  } else if (std::holds_alternative<DestinationPresent>(*state)) {
    // The destination already holds this content root, so what remains of a move is to remove the
    // source. This must stay behind the check, as the source may be the only copy until then. In
    // the other modes the source is left alone.
    if (plan.mode == ImportMode::Move) {
      auto remove = [source = fs::path(plan.path), op = road.op] {
        return remove_source_after_move(source, *op);
      };
      auto removing = run_import_job(std::move(remove), "private model import task failed");
      auto removed = co_await std::move(removing);
      // A failed removal ends the import rather than becoming a line, so no outcome claims a
      // completed move while the source may remain.
      if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    lines.published.push_back({hf_repo, root, digest->total_size, true});
  } else {
    // Blocked is the one alternative left after absent and present, so the get cannot throw.
    lines.failed.push_back({hf_repo, std::get<DestinationBlocked>(*state).reason});
  }
  co_return build_import_outcome(plan.operation_id, std::move(lines.published),
                                 std::move(lines.failed));
}

// E. A move of Hugging Face repositories, completing what an earlier attempt began.
rt::Awaitable<Outcome> reconcile_and_move(const Road& road) {
  road.reporter(road.plan.path).begin_phase("reconciling residual move source");
  auto reconcile = [plan = road.plan, manifest = road.manifest, op = road.op] {
    auto r = reconcile_move_source(plan, manifest ? &*manifest : nullptr, *op);
    using R = std::expected<std::vector<MoveReconcileItem>, ModelImportError>;
    if (!r) return R(std::unexpect, ModelImportError::module(std::move(r.error())));
    return R(std::move(*r));
  };
  auto reconciling = run_import_job(std::move(reconcile), "model move reconciliation task failed");
  auto items = co_await std::move(reconciling);
  if (!items) co_return std::unexpected(std::move(items.error()));
  Lines lines;
  // Each item is either a repository an earlier attempt moved, which is only verified, or one
  // still to be moved. Both kinds add to the same lines, so a resumed move reports the earlier
  // repositories along with the new ones.
  for (MoveReconcileItem& item : *items) {
    if (auto live = check_import_cancelled(*road.op); !live)
      co_return std::unexpected(live.error());
    if (auto* moved = std::get_if<MoveAlreadyMoved>(&item)) {
      auto verifying =
          verify_consumed(road, moved->repository, false,
                          "destination is absent after the repository was consumed", lines);
      auto verified = co_await std::move(verifying);
      if (!verified) co_return std::unexpected(std::move(verified.error()));
      continue;
    }
    // Relies on the variant having no third alternative, since get throws on a mismatch. A new
    // kind of item needs its own branch above.
    auto importing = import_into_lines(road, std::move(std::get<MoveToMove>(item).plan),
                                       ImportMode::Move, lines);
    if (auto kept = co_await std::move(importing); !kept) {
      co_return std::unexpected(std::move(kept.error()));
    }
  }
  co_return build_import_outcome(road.plan.operation_id, std::move(lines.published),
                                 std::move(lines.failed));
}

rt::Awaitable<Outcome> take_road(const Road& road) {
  std::error_code ec;
  const bool source_exists = fs::exists(fs::path(road.plan.path), ec);
  const ImportMode mode = road.plan.mode;
  const bool raw = road.plan.expected.kind == ImportSourceKind::RawWeights;
  if (!source_exists) {
    // Only a move can account for a missing source. A link or a copy leaves the folder in place,
    // so its absence is an error.
    if (mode != ImportMode::Move) {
      co_return std::unexpected(ModelImportError::message("model import source no longer exists"));
    }
    co_return co_await consumed_move(road);
  }
  // Must come before reanalyse. After a move cut short between two repositories, the folder holds
  // only the second, and comparing it with the preflight would refuse the very retry that should
  // finish the job.
  if (mode == ImportMode::Move && !raw) co_return co_await reconcile_and_move(road);
  auto analysis = co_await reanalyse(road);
  if (!analysis) co_return std::unexpected(std::move(analysis.error()));
  // A raw folder needs the analysis only as a check; import_private hashes the files itself and
  // takes nothing from it. The other road consumes the plans found there.
  if (raw) co_return co_await import_private(road);
  auto importing = import_repositories(road, std::move(*analysis));
  co_return co_await std::move(importing);
}
TARN_ASIO_FRAME_WARNING_ON

std::string published_line(const PublishedRepository& p) {
  return fmt::format("{}@{} — {}", p.hf_repo, p.revision,
                     p.already_present ? "already present" : "published");
}

}  // namespace

std::string_view wire_name(ImportStatus s) {
  switch (s) {
    case ImportStatus::Completed:
      return "completed";
    case ImportStatus::Partial:
      return "partial";
    case ImportStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return "failed";
}

ImportOutcome build_import_outcome(std::string operation_id,
                                   std::vector<PublishedRepository> published,
                                   std::vector<FailedRepository> failed) {
  ImportOutcome o;
  o.operation_id = std::move(operation_id);
  std::vector<std::string> lines;
  // Published lines come before failed ones in the summary, whatever order the repositories were
  // handled in.
  for (const auto& p : published) lines.push_back(published_line(p));
  for (const auto& f : failed) lines.push_back(fmt::format("{} — failed: {}", f.hf_repo, f.reason));
  o.summary = fmt::format("{}", fmt::join(lines, "; "));
  // Two published and one failed give Partial, none published and one failed give Failed. With
  // both lists empty the status is Completed and the summary is empty.
  o.status = failed.empty()      ? ImportStatus::Completed
             : published.empty() ? ImportStatus::Failed
                                 : ImportStatus::Partial;
  // Moved last, because the summary and the status above still read both lists.
  o.published = std::move(published);
  o.failed = std::move(failed);
  return o;
}

json::Value to_json(const ImportOutcome& o) {
  json::Object out;
  out["operationId"] = o.operation_id;
  out["status"] = wire_name(o.status);
  json::Array published;
  for (const auto& p : o.published) {
    json::Object row;
    row["hfRepo"] = p.hf_repo;
    row["revision"] = p.revision;
    row["sizeBytes"] = p.size_bytes;
    // The flag travels as a word, so a client can tell a repository that this run published from
    // one it merely found in place.
    row["outcome"] = p.already_present ? "already_present" : "published";
    published.push_back(std::move(row));
  }
  // Set even when empty, so a reader finds an array under this key and under "failed" in every
  // outcome.
  out["published"] = std::move(published);
  json::Array failed;
  for (const auto& f : o.failed) {
    json::Object row;
    row["hfRepo"] = f.hf_repo;
    row["reason"] = f.reason;
    failed.push_back(std::move(row));
  }
  out["failed"] = std::move(failed);
  out["summary"] = o.summary;
  return out;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<ImportOutcome, ModelImportError>> run_import_engine(
    ImportEngineContext ctx, std::shared_ptr<ImportOperation> op) {
  // Comes before the first directory is created, so an operation cancelled before it starts leaves
  // the disk as it was.
  if (auto live = check_import_cancelled(*op); !live) co_return std::unexpected(live.error());
  // Lives in this coroutine's frame until take_road has been awaited, which is what lets the roads
  // take it by reference. The members not named here are filled in below, before that call.
  Road road{.ctx = std::move(ctx), .op = op, .plan = op->plan()};
  // A manifest that cannot be read does not stop the import; the cache roots are then worked out
  // from a null pointer.
  if (auto m = manifest::read_manifest(road.ctx.manifest_path)) road.manifest = std::move(*m);
  road.selected =
      SelectedUnitIds(road.plan.selected_unit_ids.begin(), road.plan.selected_unit_ids.end());
  const cache::CacheRoots roots =
      cache::cache_roots_for_manifest(road.manifest ? &*road.manifest : nullptr);
  const fs::path primary_root(roots.primary.host_path);
  std::error_code ec;
  // Must precede canonical, which fails on a path that does not exist. Creating the hub directory
  // creates missing parents too, and a directory already there is no error.
  fs::create_directories(cache::hub_dir(primary_root), ec);
  if (ec) {
    co_return std::unexpected(
        ModelImportError::io(fmt::format("cannot create primary model hub: {}", os_text(ec)),
                             core::IoError::from_error_code(ec)));
  }
  road.primary = fs::canonical(primary_root, ec);
  if (ec) {
    co_return std::unexpected(
        ModelImportError::io(fmt::format("cannot resolve primary cache folder: {}", os_text(ec)),
                             core::IoError::from_error_code(ec)));
  }
  auto outcome = co_await take_road(road);
  // No event goes out when the engine itself failed. An outcome with status Failed is still a
  // value here, so it is announced like the others.
  if (!outcome) co_return outcome;
  auto announcing =
      staging::publish_models_event("imported", road.ctx.manifest_path, road.ctx.target);
  co_await std::move(announcing);
  co_return outcome;
}

rt::Awaitable<void> run_model_import(std::string operation_id, ImportEngineContext ctx,
                                     std::shared_ptr<ImportOperation> op,
                                     std::shared_ptr<ImportOperationRegistry> registry) {
  // Copied before the context is moved into the engine, because clearing the activity needs it
  // afterwards.
  const core::EventTarget target = ctx.target;
  auto running = run_import_engine(std::move(ctx), op);
  auto outcome = co_await std::move(running);
  // An outcome is stored as JSON and an error as a shared constant object, so several waiters can
  // hold the same error.
  ImportResult result =
      outcome ? ImportResult(to_json(*outcome))
              : ImportResult(std::unexpect,
                             std::make_shared<const ModelImportError>(std::move(outcome.error())));
  // The activity is cleared before finish wakes the waiters, so they do not see leftover progress
  // of an operation that has ended. The registry entry goes last, which means a lookup in between
  // still finds the operation with its result.
  cache::clear_operation_activity(target, operation_id);
  op->finish(std::move(result));
  // The registry may be null. The pointer is passed along with the id to identify which
  // operation's entry is meant.
  if (registry) registry->remove(operation_id, op.get());
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::import
