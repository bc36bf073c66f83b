/*
 * Turns the JSON text of staging commands into typed records. Each reader passes a default-made
 * record and a list of fields bound to its members to one shared template, which gives back either
 * the filled record or the error text. The limits and model-files readers then check the values as
 * well, so their callers get a record only when both steps passed. The purge rule is not part of
 * reading: it is a separate call on a command that has already been read.
 */
#include "staging/payloads.hpp"

#include <algorithm>

#include "core/json_record.hpp"
#include "core/util.hpp"

namespace tarn::staging {

namespace jd = json::jd;
using jd::Field;
using jd::ReadFn;

namespace {

constexpr std::string_view kLimitsInvalid =
    "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
constexpr std::string_view kRepoIdInvalid = "hfRepo must be a complete safe repository id";
constexpr std::string_view kRevisionInvalid =
    "revision must be an exact 40- or 64-character hexadecimal id";

ReadFn<TargetStorage> target_storage_value() {
  return [](jd::Reader& r, TargetStorage& out) -> jd::Done {
    std::size_t i = 0;
    if (auto d = jd::variant_value({"primary", "shared"})(r, i); !d) return d;
    // i is the position of the matched name in the list above: "primary" gives 0, "shared" gives
    // 1. The order of the names and this choice must change together, and a third name would come
    // out as Shared until it gets its own case.
    out = i == 0 ? TargetStorage::Primary : TargetStorage::Shared;
    return {};
  };
}

ReadFn<StageEngine> stage_engine_value() {
  return [](jd::Reader& r, StageEngine& e) {
    return jd::read_fields(r, "struct StageEngine",
                           {jd::required("dockerImage", e.docker_image, jd::string_value()),
                            jd::optional("source", e.source, engine::lan_registry_source_value())});
  };
}

// The record is taken by value and `fields` is called on that local copy, so the field list refers
// to the very object returned at the end. A member that reading does not write keeps the value it
// had in `value`, which for the readers below is the struct's own default.
template <class T>
Read<T> read(std::string_view text, std::string_view expected, T value,
             const std::function<std::vector<Field>(T&)>& fields) {
  if (auto ok = jd::read_text_record(text, expected, fields(value)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return value;
}

}  // namespace

std::string_view display_name(TargetStorage t) {
  return t == TargetStorage::Primary ? "Primary" : "Shared";
}

Read<StageResourcesPayload> read_stage_resources(std::string_view text) {
  return read<StageResourcesPayload>(
      text, "struct StageResourcesPayload", {}, [](StageResourcesPayload& p) {
        // No check on the numbers follows here, unlike in read_stage_limits: a zero limit is an
        // accepted value with the meaning the struct gives it.
        return std::vector<Field>{
            jd::required("model", p.model, engine::model_ref_value()),
            jd::optional("engine", p.engine, stage_engine_value()),
            jd::optional("hfToken", p.hf_token, jd::string_value()),
            jd::optional("sourcePlan", p.source_plan, engine::source_plan_value()),
            jd::defaulted("directDownload", p.direct_download, jd::bool_value()),
            jd::required("targetStorage", p.target_storage, target_storage_value()),
            jd::required("operationId", p.operation_id, jd::string_value()),
            jd::optional("maxBytesPerSecond", p.max_bytes_per_second, jd::u64_value()),
            jd::optional("maxConnections", p.max_connections, jd::u64_value())};
      });
}

Read<StageControlCommand> read_stage_control(std::string_view text) {
  return read<StageControlCommand>(
      text, "struct StageControlCommand", {}, [](StageControlCommand& c) {
        return std::vector<Field>{
            jd::required("operationId", c.operation_id, jd::string_value()),
            jd::required("targetStorage", c.target_storage, target_storage_value()),
            jd::defaulted("purge", c.purge, jd::bool_value()),
            jd::optional("repoId", c.repo_id, jd::string_value())};
      });
}

Read<StageOperationLimits> read_stage_limits(std::string_view text) {
  auto limits = read<StageOperationLimits>(
      text, "struct StageOperationLimits", {}, [](StageOperationLimits& l) {
        return std::vector<Field>{
            jd::required("operationId", l.operation_id, jd::string_value()),
            jd::optional("maxBytesPerSecond", l.max_bytes_per_second, jd::u64_value()),
            jd::required("maxConnections", l.max_connections, jd::u64_value())};
      });
  // An absent maxBytesPerSecond is an empty optional, which does not compare equal to 0, so "no
  // limit" passes while an explicit 0 is refused. With 4 connections, an absent rate is accepted
  // and a rate of 0 is not. A read error skips this test and is returned unchanged below.
  if (limits && (limits->max_bytes_per_second == 0u || limits->max_connections == 0)) {
    return std::unexpected(std::string(kLimitsInvalid));
  }
  return limits;
}

Read<ExtendStageSourcesPayload> read_extend_sources(std::string_view text) {
  return read<ExtendStageSourcesPayload>(
      text, "struct ExtendStageSourcesPayload", {}, [](ExtendStageSourcesPayload& p) {
        return std::vector<Field>{
            jd::required("operationId", p.operation_id, jd::string_value()),
            jd::required("sources", p.sources, jd::seq_value(engine::source_ref_value()))};
      });
}

Read<InferencePressure> read_inference_pressure(std::string_view text) {
  // The mode is not checked against a list, and a floor is not demanded for "throttled", so users
  // of the record must cope with a throttled one that has no floor.
  return read<InferencePressure>(text, "struct InferencePressure", {}, [](InferencePressure& p) {
    return std::vector<Field>{
        jd::required("active", p.active, jd::bool_value()),
        jd::defaulted("mode", p.mode, jd::string_value()),
        jd::optional("floorBytesPerSecond", p.floor_bytes_per_second, jd::u64_value())};
  });
}

Read<DescribeModelFilesPayload> read_describe_model_files(std::string_view text) {
  auto p = read<DescribeModelFilesPayload>(
      text, "struct DescribeModelFilesPayload", {}, [](DescribeModelFilesPayload& d) {
        return std::vector<Field>{jd::required("hfRepo", d.hf_repo, jd::repo_id_value("hfRepo")),
                                  jd::required("revision", d.revision, jd::string_value())};
      });
  // Must come before the checks below, which dereference the record: after a failed read there is
  // none.
  if (!p) return p;
  if (!is_complete_safe_repo_id(p->hf_repo)) return std::unexpected(std::string(kRepoIdInvalid));
  if (!engine::is_exact_revision(p->revision))
    return std::unexpected(std::string(kRevisionInvalid));
  return p;
}

std::optional<std::string> check_purge_target(const StageControlCommand& c) {
  // This test also guards the next line, which dereferences repo_id. Without purge the repository
  // id is not looked at, even when present.
  if (c.purge && !c.repo_id) return "repoId is required when purge is true";
  if (c.purge) return core::check_repo_id_characters(*c.repo_id, "repoId");
  return std::nullopt;
}

// Splits at the first slash only. In "a/b/c" the parts are "a" and "b/c", and the second fails
// because a slash is not among the permitted characters, so exactly one slash can pass.
bool is_complete_safe_repo_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view parts[] = {id.substr(0, slash), id.substr(slash + 1)};
  for (std::string_view part : parts) {
    // The character test below cannot catch these: all_of is true for an empty part, and "." and
    // ".." consist of permitted characters.
    if (part.empty() || part == "." || part == "..") return false;
    const bool safe = std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_';
    });
    if (!safe) return false;
  }
  return true;
}

}  // namespace tarn::staging
