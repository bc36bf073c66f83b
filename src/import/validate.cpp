/*
 * Checks import, delete and cancel requests, the first two against the plan that a probe returned
 * and the client sent back. The request validators run the smaller checks in a fixed order and
 * return the first failure, so the order decides which message the client sees. The plan's totals
 * are checked first, then its units, the selection and the mode, and last whether the units match
 * their repositories. The lookup map and sets hold views into the payload's strings, which must
 * stay unchanged while a check runs.
 */
#include "import/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "cache/private_model.hpp"
#include "core/util.hpp"
#include "engine/recipe.hpp"
#include "import/naming.hpp"

namespace tarn::import {

namespace {

using health::CommandError;

constexpr std::string_view kRawPlanInvalid =
    "raw weights require one anonymous expected repository";
constexpr std::string_view kHubPlanInvalid =
    "expected Hugging Face repository plan is inconsistent";
constexpr std::string_view kUnitCountInvalid =
    "expected import units must contain 1 to 2048 entries";
constexpr std::string_view kUnitIdsInvalid =
    "expected import unit ids must be unique lowercase sha256 digests";
constexpr std::string_view kSelectionInvalid =
    "selectedUnitIds must be a non-empty unique subset of the preflight units";
constexpr std::string_view kPartitionInvalid =
    "expected import units do not match their repositories";

std::unexpected<CommandError> bad(std::string_view text) {
  return std::unexpected(CommandError::bad_payload(std::string(text)));
}

bool plan_holds(const ProbeModelFolderResponse& e) {
  if (e.kind == ImportSourceKind::RawWeights) {
    // A raw plan counts one repository but lists none, and its single unit must account for the
    // whole total. The size test stands before units[0], which would be out of range on an empty
    // list.
    return e.repo_count == 1 && e.repositories.empty() && e.units.size() == 1 &&
           e.units[0].kind == ProbeImportUnit::Kind::RawWeights &&
           e.units[0].size_bytes == e.total_bytes;
  }
  if (e.repositories.empty() || e.repositories.size() != e.repo_count) return false;
  std::uint64_t sum = 0;
  for (const ProbeRepository& r : e.repositories) {
    // The sizes come from the request, and the limit on each is tested only further down.
    // Unchecked, 2^64 - 1 and 2 would wrap to 1 and could match a false total.
    if (__builtin_add_overflow(sum, r.size_bytes, &sum)) return false;
  }
  if (sum != e.total_bytes) return false;
  return std::all_of(e.repositories.begin(), e.repositories.end(), [](const ProbeRepository& r) {
    return !core::trim_unicode(r.hf_repo).empty() && engine::is_exact_revision(r.revision) &&
           r.size_bytes <= json::kMaxSafeInteger && !r.unit_ids.empty() &&
           (r.source_relative_path == "." ||
            !core::check_canonical_relative_path(r.source_relative_path, "repository source path"));
  });
}

// The repositories list every unit exactly once, each under its own repository.
bool repositories_partition_units(
    const ProbeModelFolderResponse& e,
    const std::unordered_map<std::string_view, const ProbeImportUnit*>& by_id) {
  std::set<std::string_view> listed;
  std::size_t listings = 0;
  for (const ProbeRepository& r : e.repositories) {
    for (const std::string& id : r.unit_ids) {
      listed.insert(id);
      ++listings;
      const auto unit = by_id.find(id);
      if (unit == by_id.end()) return false;
      const ProbeImportUnit& u = *unit->second;
      if (!u.has_repository() || u.hf_repo != r.hf_repo || u.revision != r.revision) return false;
    }
  }
  // Both counts are needed. For units a and b, the listing a, a has two entries but one distinct
  // id, and a, b, b has two distinct ids but three entries; only one entry each of a and b passes.
  // Unknown ids have already failed in the loop.
  return listed.size() == e.units.size() && listings == e.units.size();
}

}  // namespace

Checked validate_absolute_path(std::string_view path) {
  // Trimming serves only this test. The path is used untrimmed after it, so " /a" fails as not
  // absolute.
  if (core::trim_unicode(path).empty()) return bad("path is required");
  if (!path.starts_with('/')) return bad("path must be absolute");
  std::size_t start = 0;
  // Whole components are compared, so /a..b passes while /a/.. yields "", "a" and ".." and fails.
  // min turns a missing slash into the end of the path, and the step to end + 1 then ends the
  // loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") {
      return std::unexpected(CommandError::message("path traversal ('..') is not allowed"));
    }
    start = end + 1;
  }
  return {};
}

Checked validate_operation_id(std::string_view operation_id) {
  if (core::trim_unicode(operation_id).empty() || operation_id.size() > kMaxOperationIdBytes) {
    return bad("operationId must contain 1 to 128 characters");
  }
  return {};
}

Checked validate_repository_plan(const ProbeModelFolderResponse& expected) {
  if (plan_holds(expected)) return {};
  return bad(expected.kind == ImportSourceKind::RawWeights ? kRawPlanInvalid : kHubPlanInvalid);
}

Checked validate_import_units(const ProbeModelFolderResponse& expected,
                              const std::vector<std::string>& selected_unit_ids,
                              std::optional<ImportMode> mode) {
  const std::vector<ProbeImportUnit>& units = expected.units;
  if (units.empty() || units.size() > kMaxImportUnits) return bad(kUnitCountInvalid);
  std::unordered_map<std::string_view, const ProbeImportUnit*> by_id;
  for (const ProbeImportUnit& u : units) {
    // emplace refuses an id that is already present, so this line tests form and uniqueness
    // together.
    if (!cache::is_sha256_hex(u.id) || !by_id.emplace(u.id, &u).second) return bad(kUnitIdsInvalid);
  }
  for (const ProbeImportUnit& u : units) {
    if (u.size_bytes > json::kMaxSafeInteger) return bad(kUnitIdsInvalid);
  }
  std::set<std::string_view> selected;
  for (const std::string& id : selected_unit_ids) {
    // An id repeated in the selection fails at the insert, even though the unit exists.
    if (!by_id.contains(id) || !selected.insert(id).second) return bad(kSelectionInvalid);
  }
  // An empty selection never enters the loop above, so it needs its own test.
  if (selected.empty()) return bad(kSelectionInvalid);
  // Deletion passes no mode and so skips both the availability test and the whole-repository rule.
  if (mode) {
    for (const ProbeImportUnit& u : units) {
      // Units left out of the selection may be unavailable in this mode without blocking the
      // request.
      if (!selected.contains(u.id)) continue;
      const ModeAvailability& m = u.modes.of(*mode);
      if (m.available) continue;
      if (m.reason) return bad(*m.reason);
      return bad(fmt::format("selected import mode {} is unavailable", display_name(*mode)));
    }
    if (*mode == ImportMode::Move) {
      for (const ProbeRepository& r : expected.repositories) {
        const auto chosen =
            std::count_if(r.unit_ids.begin(), r.unit_ids.end(),
                          [&](const std::string& id) { return selected.contains(id); });
        // Either none or all of a repository's units may be chosen: 0 of 3 and 3 of 3 pass, 1 of 3
        // is refused.
        if (chosen != 0 && static_cast<std::size_t>(chosen) != r.unit_ids.size()) {
          return bad(fmt::format("move requires every import unit of repository {}", r.hf_repo));
        }
      }
    }
  }
  // A raw plan has no repositories, so the partition test would compare 0 listings with 1 unit and
  // refuse it.
  if (expected.kind == ImportSourceKind::RawWeights) return {};
  if (!repositories_partition_units(expected, by_id)) return bad(kPartitionInvalid);
  return {};
}

Checked validate_import_request(const ImportModelFolderPayload& p) {
  if (auto ok = validate_operation_id(p.operation_id); !ok) return ok;
  if (auto ok = validate_absolute_path(p.path); !ok) return ok;
  if (p.path != p.expected.canonical_path) {
    return bad("path must equal the canonical path returned by the preflight");
  }
  if (auto ok = validate_repository_plan(p.expected); !ok) return ok;
  if (auto ok = validate_import_units(p.expected, p.selected_unit_ids, p.mode); !ok) return ok;
  if (p.expected.kind != ImportSourceKind::RawWeights) {
    // A slug or root digest sent with a repository import is refused, not silently ignored.
    if (p.slug || p.expected_root_sha256) {
      return bad("Hugging Face imports require their probed repository plan and no slug");
    }
    return {};
  }
  if (!p.slug) return bad("slug is required for raw weights");
  // The slug is normalized again and must come out unchanged, so the client is told about a
  // differing name instead of having it altered.
  if (p.slug->size() > kMaxSlugBytes || private_model_slug(*p.slug) != *p.slug) {
    return bad("slug must already be normalized by the private model rule");
  }
  if (p.expected_root_sha256 && !cache::is_sha256_hex(*p.expected_root_sha256)) {
    return bad("expectedRootSha256 must be a lowercase sha256 digest");
  }
  return {};
}

Checked validate_delete_request(const DeleteModelFolderUnitsPayload& p) {
  if (auto ok = validate_absolute_path(p.path); !ok) return ok;
  if (p.path != p.expected.canonical_path) {
    return bad("path must equal the canonical path returned by the cleanup probe");
  }
  // Tested before the plan, so a referenced folder gets the read-only answer even when its plan is
  // wrong too.
  if (p.expected.source_ownership == SourceOwnership::Referenced) {
    return bad(kReferencedReadOnlyText);
  }
  if (auto ok = validate_repository_plan(p.expected); !ok) return ok;
  return validate_import_units(p.expected, p.selected_unit_ids, std::nullopt);
}

// The same id rule as for an import, so an id accepted there is accepted here as well.
Checked validate_cancel_request(const CancelModelImportPayload& p) {
  return validate_operation_id(p.operation_id);
}

}  // namespace tarn::import
