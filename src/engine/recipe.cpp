/*
 * Turns the JSON text of a launch recipe into typed records and checks what the field types alone
 * cannot express. The small reader functions each describe one record as a list of fields bound to
 * its members, and they nest into the field list of the whole payload. read_checked_recipe drives
 * the full path: payload, failure patterns, then the args map, which arrives as JSON text inside a
 * string and is parsed in a second pass. The source plan is only read on that path;
 * validate_source_plan is a separate call. Faults come back as values holding text, and nothing
 * here keeps state between calls.
 */
#include "engine/recipe.hpp"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::engine {

namespace jd = json::jd;
using jd::Done;
using jd::Field;
using jd::Reader;
using jd::ReadFn;

namespace {

// The position of a name is the numeric value of its FailureClass enumerator: to_string indexes
// this array and parse_failure_class casts the index back. "engine_arg" at index 1 is therefore
// the class with value 1. A new class needs its name at the matching position and the array size
// raised.
constexpr std::array<std::string_view, 11> kFailureClassNames = {
    "oom",          "engine_arg", "unsupported_quant",
    "model_load",   "image_pull", "driver_mismatch",
    "boot_timeout", "preflight",  "runtime_timeout",
    "no_progress",  "unknown"};

// Limits a pattern's class to the names above but keeps it as text; parse_failure_class does the
// conversion to the enum.
ReadFn<std::string> failure_class_value() {
  return jd::variant_text_value({kFailureClassNames.begin(), kFailureClassNames.end()});
}

// JSON text carried inside a string: an object in its place is a type error.
ReadFn<std::string> json_text_value() {
  return jd::string_value();
}

// The fields shared by engine descriptions come from engine_fields; only the type of the source
// differs, so it is passed in from here.
ReadFn<LaunchEngine> launch_engine_value() {
  return jd::record_value<LaunchEngine>("struct LaunchEngine", [](LaunchEngine& e) {
    return engine_fields(e, jd::optional("source", e.source, lan_registry_source_value()));
  });
}

ReadFn<ModelFileIntegrity> integrity_value() {
  return [](Reader& r, ModelFileIntegrity& out) -> Done {
    return jd::read_tagged(
        r, "internally tagged enum ModelFileIntegrity", "algorithm", {"sha256", "git-blob-sha1"},
        [&out](std::size_t v) {
          // The index is the position in the tag list above, so the list has to stay in enumerator
          // order: "sha256" gives 0 and "git-blob-sha1" gives 1. The digest is taken as plain text
          // here, and its length and digits are checked in source_plan_fault.
          out.algorithm = static_cast<ModelFileIntegrity::Algorithm>(v);
          return std::vector<Field>{jd::required("digest", out.digest, jd::string_value())};
        });
  };
}

ReadFn<ModelSourcePlanFile> plan_file_value() {
  return jd::record_value<ModelSourcePlanFile>(
      "struct ModelSourcePlanFile", [](ModelSourcePlanFile& f) {
        return std::vector<Field>{
            jd::required("relPath", f.rel_path, jd::string_value()),
            jd::required("sizeBytes", f.size_bytes, jd::u64_value()),
            jd::required("integrity", f.integrity, integrity_value()),
            jd::required("sources", f.sources, jd::seq_value(source_ref_value()))};
      });
}

ReadFn<VramClass> vram_value() {
  return jd::record_value<VramClass>("struct VramClass", [](VramClass& v) {
    return std::vector<Field>{
        jd::required("physical_per_gpu_gb", v.physical_per_gpu_gb, jd::f64_value()),
        jd::required("reserved_per_gpu_gb", v.reserved_per_gpu_gb, jd::f64_value())};
  });
}

// The fields write straight into the members of p, so p has to stay alive and in place until the
// read has finished.
std::vector<Field> recipe_fields(LaunchRecipePayload& p) {
  return {jd::required("name", p.name, jd::string_value()),
          jd::required("gpuIds", p.gpu_ids, jd::seq_value(jd::u64_value())),
          jd::required("engine", p.engine, launch_engine_value()),
          jd::required("model", p.model, model_ref_value()),
          jd::optional("recipeParams", p.recipe_params, jd::map_value(jd::json_value())),
          jd::optional("fixedArgs", p.fixed_args, jd::string_value()),
          jd::optional("engineActions", p.engine_actions, jd::seq_value(policy_action_value())),
          jd::optional("vram", p.vram, vram_value()),
          jd::optional("hfToken", p.hf_token, jd::string_value()),
          jd::optional("sourcePlan", p.source_plan, source_plan_value())};
}

// True for an empty string as well, so callers check the length along with it.
bool is_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Returns the first fault found, or nothing when the plan holds. Faults of the plan as a whole
// come before those of single files, so a plan without a revision is reported as such even when it
// also has no files.
std::optional<std::string> source_plan_fault(const ModelRef& model, const ModelSourcePlan& plan) {
  const std::optional<std::string> revision = effective_revision(model);
  if (!revision) return "a per-file source plan requires an exact model revision";
  if (plan.files.empty()) return "source plan contains no files";
  if (!is_exact_revision(*revision)) {
    return "source plan revision must be a 40- or 64-character hexadecimal value";
  }
  // Holds views into the paths of the plan, which is not changed while the set lives.
  std::unordered_set<std::string_view> seen;
  for (const ModelSourcePlanFile& f : plan.files) {
    // Comes before the duplicate test because that test compares exact text: two spellings of one
    // path would otherwise count as two files.
    if (auto bad = core::check_canonical_relative_path(f.rel_path, "source plan file path")) {
      return bad;
    }
    if (!seen.insert(f.rel_path).second)
      return fmt::format("source plan repeats file {}", f.rel_path);
    if (f.sources.empty()) return fmt::format("source plan file {} has no sources", f.rel_path);
    // Two hexadecimal digits per byte: a SHA-256 digest of 32 bytes takes 64 characters, a SHA-1
    // digest of 20 bytes takes 40. Upper and lower case both pass.
    const std::size_t want =
        f.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256 ? 64 : 40;
    if (f.integrity.digest.size() != want || !is_hex(f.integrity.digest)) {
      return fmt::format("source plan file {} has an invalid {} digest", f.rel_path,
                         to_string(f.integrity.algorithm));
    }
  }
  return std::nullopt;
}

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator.
std::string_view to_string(FailureClass c) {
  return kFailureClassNames[static_cast<std::size_t>(c)];
}

// Matches the exact text, case included. A name outside the table gives no value rather than the
// "unknown" class, which is returned only for the text "unknown" itself.
std::optional<FailureClass> parse_failure_class(std::string_view text) {
  for (std::size_t i = 0; i < kFailureClassNames.size(); ++i) {
    if (kFailureClassNames[i] == text) return static_cast<FailureClass>(i);
  }
  return std::nullopt;
}

std::string_view to_string(ModelFileIntegrity::Algorithm a) {
  return a == ModelFileIntegrity::Algorithm::Sha256 ? "sha256" : "git-blob-sha1";
}

// argsMap and healthCheck stay undecoded text at this stage, so malformed JSON inside them does
// not fail the payload read; parse_args_map and parse_health_check decode them later. The caller
// supplies the source field because its type depends on the kind of description.
std::vector<Field> engine_fields(EngineDescription& e, Field source) {
  return {
      jd::optional("name", e.name, jd::string_value()),
      jd::required("dockerImage", e.docker_image, jd::string_value()),
      jd::optional("argsMap", e.args_map, json_text_value()),
      jd::optional("processCommand", e.process_command, jd::string_value()),
      jd::optional("healthCheck", e.health_check, json_text_value()),
      jd::defaulted("failurePatterns", e.failure_patterns, jd::seq_value(failure_pattern_value())),
      std::move(source)};
}

ReadFn<health::FailurePattern> failure_pattern_value() {
  return jd::record_value<health::FailurePattern>(
      "struct FailurePattern", [](health::FailurePattern& p) {
        return std::vector<Field>{
            jd::required("id", p.id, jd::string_value()),
            jd::required("failure_class", p.failure_class, failure_class_value()),
            jd::required("pattern", p.pattern, jd::string_value())};
      });
}

// With a single tag in the list the variant index carries no information and is ignored.
ReadFn<EnginePolicyAction> policy_action_value() {
  return [](Reader& r, EnginePolicyAction& out) -> Done {
    return jd::read_tagged(
        r, "internally tagged enum EnginePolicyAction", "type", {"cuda_device_order"},
        [&out](std::size_t) {
          return std::vector<Field>{
              jd::required("value", out.value, jd::variant_text_value({"pci_bus_id"})),
              jd::required("engine_families", out.engine_families,
                           jd::seq_value(jd::string_value())),
              jd::required("runtimes", out.runtimes,
                           jd::seq_value(jd::variant_text_value({"docker", "process"})))};
        });
  };
}

jd::ReadFn<LanRegistrySource> lan_registry_source_value() {
  return jd::record_value<LanRegistrySource>("struct LanRegistrySource", [](LanRegistrySource& s) {
    return std::vector<Field>{jd::required("host", s.host, jd::string_value()),
                              jd::required("port", s.port, jd::u16_value()),
                              jd::required("grant", s.grant, jd::string_value()),
                              jd::required("servingNodeId", s.serving_node_id, jd::string_value())};
  });
}

// The manifest is kept as a raw JSON value because its shape is not fixed here; effective_revision
// looks into it for a fallback revision.
jd::ReadFn<ModelRef> model_ref_value() {
  return jd::record_value<ModelRef>("struct ModelRef", [](ModelRef& m) {
    return std::vector<Field>{jd::required("hfRepo", m.hf_repo, jd::repo_id_value("hfRepo")),
                              jd::required("source", m.source, jd::string_value()),
                              jd::optional("manifest", m.manifest, jd::json_value()),
                              jd::required("downloadable", m.downloadable, jd::bool_value()),
                              jd::optional("revision", m.revision, jd::string_value()),
                              jd::optional("ggufFile", m.gguf_file, jd::string_value())};
  });
}

jd::ReadFn<ModelSourcePlan> source_plan_value() {
  return jd::record_value<ModelSourcePlan>("struct ModelSourcePlan", [](ModelSourcePlan& p) {
    return std::vector<Field>{jd::required("files", p.files, jd::seq_value(plan_file_value()))};
  });
}

jd::ReadFn<ModelSourceRef> source_ref_value() {
  return [](Reader& r, ModelSourceRef& out) -> Done {
    return jd::read_tagged(
        r, "internally tagged enum ModelSourceRef", "kind", {"origin", "peer", "upstream"},
        [&out](std::size_t v) {
          // The tag list has to follow the enumerator order of Kind, as the index is cast
          // directly: "peer" is 1 and selects the baseUrl and grant fields.
          out.kind = static_cast<ModelSourceRef::Kind>(v);
          switch (out.kind) {
            case ModelSourceRef::Kind::Peer:
              return std::vector<Field>{jd::required("baseUrl", out.base_url, jd::string_value()),
                                        jd::required("grant", out.grant, jd::string_value()),
                                        jd::optional("source", out.source, jd::string_value())};
            case ModelSourceRef::Kind::Upstream:
              return std::vector<Field>{jd::required("url", out.url, jd::string_value())};
            // An origin source carries nothing beyond its tag, so it leaves the switch for the
            // empty field list.
            case ModelSourceRef::Kind::Origin:
              break;
          }
          return std::vector<Field>{};
        });
  };
}

std::expected<LaunchRecipePayload, std::string> read_launch_recipe(std::string_view text) {
  LaunchRecipePayload p;
  if (auto ok = jd::read_text_record(text, "struct LaunchRecipePayload", recipe_fields(p)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return p;
}

// The flag in the rejection separates the causes: true for a payload that cannot be read or has
// bad failure patterns, false for an args map that cannot be used.
std::expected<CheckedRecipe, RecipeRejection> read_checked_recipe(std::string_view text) {
  auto payload = read_launch_recipe(text);
  if (!payload) return std::unexpected(RecipeRejection{true, std::move(payload.error())});
  if (auto bad = health::validate_failure_patterns(payload->engine.failure_patterns)) {
    return std::unexpected(RecipeRejection{true, std::move(*bad)});
  }
  std::optional<ArgsMap> args;
  if (payload->engine.args_map) {
    // The parse error is dropped, so a malformed map gets the same answer as an absent one. A map
    // that parses but is empty still counts as configured, since the test below asks only whether
    // a map was obtained.
    if (auto parsed = parse_args_map(*payload->engine.args_map)) args = std::move(*parsed);
  }
  if (!args) {
    return std::unexpected(
        RecipeRejection{false, fmt::format("Engine \"{}\" is missing args_map configuration.",
                                           payload->engine.name.value_or(""))});
  }
  return CheckedRecipe{std::move(*payload), std::move(*args)};
}

// Reads an object whose values each describe one argument mapping, keyed by the object's own keys.
std::expected<ArgsMap, std::string> parse_args_map(std::string_view text) {
  ArgsMap out;
  const ReadFn<ArgMapping> mapping =
      jd::record_value<ArgMapping>("struct ArgMapping", [](ArgMapping& m) {
        return std::vector<Field>{
            jd::required("flag", m.flag, jd::string_value()),
            jd::required("source", m.source, jd::string_value()),
            jd::optional("value", m.value, jd::json_value()),
            jd::optional("negative_flag", m.negative_flag, jd::string_value())};
      });
  Reader r(text);
  auto done = jd::map_value(mapping)(r, out);
  // Text left over after the object is an error too. It is checked only after a successful read,
  // so that an earlier error is the one reported.
  if (done) done = r.end();
  if (!done) return std::unexpected(done.error().text(false));
  return out;
}

// Gives no value for any fault, without saying which; readiness_path then falls back to the
// default.
std::optional<HealthCheckConfig> parse_health_check(std::string_view text) {
  HealthCheckConfig c;
  Reader r(text);
  auto done = jd::read_struct(r, "struct HealthCheckConfig",
                              {jd::required("path", c.path, jd::string_value()),
                               jd::required("port_source", c.port_source, jd::string_value()),
                               jd::optional("port", c.port, jd::u16_value())},
                              false);
  if (done) done = r.end();
  if (!done) return std::nullopt;
  return c;
}

// Accepts the lengths of a SHA-1 (40) or SHA-256 (64) in hexadecimal; branch names, tags and
// shortened commit ids fail.
bool is_exact_revision(std::string_view revision) {
  return (revision.size() == 40 || revision.size() == 64) && is_hex(revision);
}

// Uses only the path, yet the whole config has to parse: a health check with a path but no
// port_source yields the default path.
std::string readiness_path(const LaunchEngine& engine) {
  if (engine.health_check) {
    if (auto c = parse_health_check(*engine.health_check)) return c->path;
  }
  return std::string(kDefaultHealthPath);
}

// An explicit revision wins over the manifest, even an empty one, which a source plan then refuses
// as not exact. Otherwise the manifest's root_sha256 stands in, provided the manifest is an object
// and that entry is a string.
std::optional<std::string> effective_revision(const ModelRef& model) {
  if (model.revision) return model.revision;
  if (model.manifest && model.manifest->is_object()) {
    if (const auto* root = model.manifest->get_object().if_contains("root_sha256");
        root && root->is_string()) {
      return std::string(root->get_string());
    }
  }
  return std::nullopt;
}

// No value means the plan is good; otherwise the fault is wrapped in a message naming the model's
// repository.
std::optional<std::string> validate_source_plan(const ModelRef& model,
                                                const ModelSourcePlan& plan) {
  auto fault = source_plan_fault(model, plan);
  if (!fault) return std::nullopt;
  return fmt::format("Model \"{}\" immutable source plan failed: {}", model.hf_repo, *fault);
}

}  // namespace tarn::engine
