// The records of a recipe launch (`cmd:launch_recipe`) and of the models and sources that the
// staging commands share with it, read strictly from the controller's JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "health/failure_classifier.hpp"

namespace tarn::engine {

// The readiness path of an engine without a usable health configuration.
inline constexpr std::string_view kDefaultHealthPath = "/health";

enum class FailureClass {
  Oom,
  EngineArg,
  UnsupportedQuant,
  ModelLoad,
  ImagePull,
  DriverMismatch,
  BootTimeout,
  Preflight,
  RuntimeTimeout,
  NoProgress,
  Unknown,
};
std::string_view to_string(FailureClass c);
std::optional<FailureClass> parse_failure_class(std::string_view text);

struct LanRegistrySource {
  std::string host;
  std::uint16_t port = 0;
  std::string grant;
  std::string serving_node_id;
};

struct ArgMapping {
  std::string flag;
  // One of the known sources ("model.hfRepo", "fixed", ...); any other text emits nothing.
  std::string source;
  std::optional<json::Value> value;
  std::optional<std::string> negative_flag;
};
// Parameter name → mapping, in the order the recipe wrote them.
using ArgsMap = std::vector<std::pair<std::string, ArgMapping>>;

struct HealthCheckConfig {
  std::string path;
  std::string port_source;
  std::optional<std::uint16_t> port;
};

// What every engine record carries before its "source": the launch recipe's engine and the
// benchmark's engine payload are read with one field list, so they cannot drift apart.
struct EngineDescription {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;
  // failure_class holds the checked text of a FailureClass.
  std::vector<health::FailurePattern> failure_patterns;
};

struct LaunchEngine : EngineDescription {
  std::optional<LanRegistrySource> source;
};

struct ModelRef {
  std::string hf_repo;
  std::string source;
  // The weights manifest as sent ({version, files, total_size, root_sha256}).
  std::optional<json::Value> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;
};

struct ModelFileIntegrity {
  enum class Algorithm { Sha256, GitBlobSha1 };
  Algorithm algorithm = Algorithm::Sha256;
  std::string digest;
};
std::string_view to_string(ModelFileIntegrity::Algorithm a);

struct ModelSourceRef {
  enum class Kind { Origin, Peer, Upstream };
  Kind kind = Kind::Origin;
  std::string base_url;               // peer
  std::string grant;                  // peer
  std::optional<std::string> source;  // peer: the serving node id
  std::string url;                    // upstream
};

struct ModelSourcePlanFile {
  std::string rel_path;
  std::uint64_t size_bytes = 0;
  ModelFileIntegrity integrity;
  std::vector<ModelSourceRef> sources;
};

struct ModelSourcePlan {
  std::vector<ModelSourcePlanFile> files;
};

struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
};

// The one policy action: "cuda_device_order" with value "pci_bus_id".
struct EnginePolicyAction {
  std::string value;
  std::vector<std::string> engine_families;
  // Each "docker" or "process".
  std::vector<std::string> runtimes;
};

struct LaunchRecipePayload {
  std::string name;
  std::vector<std::uint64_t> gpu_ids;
  LaunchEngine engine;
  ModelRef model;
  std::optional<std::vector<std::pair<std::string, json::Value>>> recipe_params;
  std::optional<std::string> fixed_args;
  std::optional<std::vector<EnginePolicyAction>> engine_actions;
  std::optional<VramClass> vram;
  std::optional<std::string> hf_token;
  std::optional<ModelSourcePlan> source_plan;
};

// The members of an engine record in wire order: "name", "dockerImage", "argsMap",
// "processCommand", "healthCheck", "failurePatterns", then `source` (each record reads its
// "source" its own way).
std::vector<json::jd::Field> engine_fields(EngineDescription& e, json::jd::Field source);

// Readers of the shared records, for the staging payloads that embed them.
json::jd::ReadFn<health::FailurePattern> failure_pattern_value();
json::jd::ReadFn<EnginePolicyAction> policy_action_value();
json::jd::ReadFn<ModelRef> model_ref_value();
json::jd::ReadFn<ModelSourcePlan> source_plan_value();
json::jd::ReadFn<ModelSourceRef> source_ref_value();
json::jd::ReadFn<LanRegistrySource> lan_registry_source_value();

// The payload read from its JSON text; the error is the reader's message.
std::expected<LaunchRecipePayload, std::string> read_launch_recipe(std::string_view text);

// Why a recipe is refused before any work: a bad payload (the reader's or the failure-pattern
// message, shown after "bad payload: ") or a plain message.
struct RecipeRejection {
  bool bad_payload = true;
  std::string text;
};
struct CheckedRecipe {
  LaunchRecipePayload payload;
  ArgsMap args_map;
};
// Reads the payload, checks its failure patterns, then its argsMap
// ("Engine \"{}\" is missing args_map configuration.").
std::expected<CheckedRecipe, RecipeRejection> read_checked_recipe(std::string_view text);

// The argsMap text: a JSON object of ArgMapping values, key order kept.
std::expected<ArgsMap, std::string> parse_args_map(std::string_view text);
// The healthCheck text; nothing when it is not an object holding path and port_source.
std::optional<HealthCheckConfig> parse_health_check(std::string_view text);
// The path polled for readiness: the health configuration's, else "/health".
std::string readiness_path(const LaunchEngine& engine);

// Exactly 40 or 64 hexadecimal digits of either letter case.
bool is_exact_revision(std::string_view revision);

// The model's exact revision: its `revision`, else its manifest's root_sha256.
std::optional<std::string> effective_revision(const ModelRef& model);

// Checks a per-file source plan before anything is transferred; the failure text is
// "Model \"{hfRepo}\" immutable source plan failed: {why}".
std::optional<std::string> validate_source_plan(const ModelRef& model, const ModelSourcePlan& plan);

}  // namespace tarn::engine
