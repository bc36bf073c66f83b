/*
 * Turns one launch attempt's recipe values into a command line and an environment list.
 * build_engine_args drives the rest: mapping_value picks a value for a map entry,
 * json_value_to_arg writes it as text, and later steps edit the two lists built so far. The order
 * matters: the fraction cap runs after the fixed arguments so that it reaches flags from both
 * origins, and the policy step runs after the mapped environment so that it can replace an entry
 * from there. No state is kept between calls, and a value that cannot be used is dropped or left
 * as it was.
 */
#include "engine/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/util.hpp"
#include "engine/process/process_runtime.hpp"

namespace tarn::engine {
namespace {

constexpr std::string_view kArgsLog = "engine::args";
constexpr std::string_view kEnvFlagPrefix = "env:";
// Ends in "=" so that the prefix test in build_engine_args matches this variable alone and not a
// longer name that begins the same way.
constexpr std::string_view kDeviceOrderVariable = "CUDA_DEVICE_ORDER=";
constexpr std::string_view kDeviceOrderEntry = "CUDA_DEVICE_ORDER=PCI_BUS_ID";

// Compares the whole flag, case included, so the caller must cut off any "=value" first.
bool is_memory_fraction_flag(std::string_view arg) {
  return std::ranges::find(kMemoryFractionFlags, arg) != std::end(kMemoryFractionFlags);
}

// Folds A to Z alone and leaves other bytes as they are, so UTF-8 text stays intact and the locale
// plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first of duplicate names wins. The pointer refers into `in` and is valid only while its
// parameters stay unchanged.
const json::Value* recipe_param(const EngineArgsInput& in, std::string_view name) {
  if (!in.recipe_params) return nullptr;
  for (const auto& [key, value] : *in.recipe_params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A name counts as mapped even when its entry takes its value from elsewhere, such as "fixed"; the
// parameter is then not reported.
bool is_mapped(const ArgsMap& map, std::string_view name) {
  return std::ranges::any_of(map, [&](const auto& entry) { return entry.first == name; });
}

// The factor of step 4, when the VRAM class asks for a cap.
std::optional<double> memory_fraction_factor(double reserved, double physical) {
  // Written as !(x > 0) rather than x <= 0 so that NaN is refused too.
  if (!(reserved > 0) || !std::isfinite(reserved)) return std::nullopt;
  if (!(physical > 0) || !std::isfinite(physical)) return std::nullopt;
  // A reservation as large as the whole memory would give a factor of zero or less, so no cap
  // applies then. With 2 of 16 reserved the factor is 14 / 16 = 0.875.
  if (!(reserved < physical)) return std::nullopt;
  return (physical - reserved) / physical;
}

// Handles both spellings, "--flag=0.9" and "--flag" followed by "0.9", at every occurrence. Text
// that scale_memory_fraction refuses stays as it was.
void cap_memory_fractions(std::vector<std::string>& args, double factor) {
  for (std::size_t i = 0; i < args.size();) {
    std::string& arg = args[i];
    const auto eq = arg.find('=');
    if (eq != std::string::npos && eq != 0 && is_memory_fraction_flag(arg.substr(0, eq))) {
      if (auto scaled = scale_memory_fraction(std::string_view(arg).substr(eq + 1), factor))
        arg = arg.substr(0, eq + 1) + *scaled;
      i += 1;
    } else if (is_memory_fraction_flag(arg) && i + 1 < args.size()) {
      if (auto scaled = scale_memory_fraction(args[i + 1], factor)) args[i + 1] = *scaled;
      // Steps over the value as well, so that it is not itself examined as a flag.
      i += 2;
    } else {
      i += 1;
    }
  }
}

void append_fixed_args(std::vector<std::string>& args, std::string_view fixed) {
  while (true) {
    // On the last line nl is npos and substr takes all that remains, so text without a final
    // newline loses nothing.
    const auto nl = fixed.find('\n');
    const std::string_view line = core::trim(fixed.substr(0, nl));
    if (!line.empty() && !line.starts_with('#')) {
      for (auto& word : split_command_words(line)) args.push_back(std::move(word));
    }
    if (nl == std::string_view::npos) break;
    fixed.remove_prefix(nl + 1);
  }
}

// Both lists must match, the runtimes and the engine families; an action with either list empty
// applies to nothing.
bool action_applies(const EnginePolicyAction& action, const EngineArgsInput& in) {
  const std::string runtime = ascii_lower(in.runtime_name);
  if (std::ranges::none_of(action.runtimes,
                           [&](const std::string& r) { return ascii_lower(r) == runtime; }))
    return false;
  return std::ranges::any_of(action.engine_families, [&](const std::string& family) {
    return engine_family_matches(family, in.engine_name, in.docker_image);
  });
}

}  // namespace

std::optional<json::Value> mapping_value(std::string_view key, const ArgMapping& mapping,
                                         const EngineArgsInput& in) {
  // A JSON null in the map counts as no value, like a missing one.
  const auto own_value = [&]() -> std::optional<json::Value> {
    if (!mapping.value || mapping.value->is_null()) return std::nullopt;
    return *mapping.value;
  };
  const std::string_view source = mapping.source;
  if (source == "model.hfRepo") return json::Value(in.hf_repo);
  if (source == "model.localFile") {
    if (!in.local_model_file) return std::nullopt;
    return json::Value(*in.local_model_file);
  }
  if (source == "runtime.port") return json::Value(in.port);
  if (source == "gpu.count") {
    if (in.gpu_count < 2) return std::nullopt;
    return json::Value(static_cast<std::uint64_t>(in.gpu_count));
  }
  if (source == "recipe.params" || source == "default") {
    // A parameter set to null counts as unset: with "default" the mapping's own value takes over,
    // with "recipe.params" nothing is emitted.
    if (const auto* param = recipe_param(in, key); param && !param->is_null()) return *param;
    if (source == "default") return own_value();
    return std::nullopt;
  }
  if (source == "fixed") return own_value();
  return std::nullopt;
}

// Recurses into arrays, so nested ones end up in the same comma list: [1,[2,3]] gives "1,2,3".
std::string json_value_to_arg(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return json::format_f64(v.get_double());
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        out += json_value_to_arg(element);
      }
      return out;
    }
    case boost::json::kind::object:
      break;
  }
  return "[object Object]";
}

// The whole text must be a number, so "0.9x" is refused. Example: "0.95" with factor 0.875 is
// 0.83125, which rounds to "0.831".
std::optional<std::string> scale_memory_fraction(std::string_view text, double factor) {
  // A leading "+" reads like any other decimal number; std::from_chars takes none.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // std::from_chars also reads "nan", which would pass both range comparisons; the finite test
  // stops it.
  if (!std::isfinite(value) || value <= 0 || value > 1) return std::nullopt;
  // Three decimals, halves away from zero; then the shortest plain decimal text.
  const double scaled = std::round(value * factor * 1000.0) / 1000.0;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, scaled, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A colon starts a tag only after the last slash; before it, it belongs to a registry port.
// "host:5000/team/app:v1" gives "host:5000/team/app", while "host:5000/app" stays whole. The
// result is a view into the argument.
std::string_view image_repository(std::string_view docker_image) {
  std::string_view repo = docker_image.substr(0, docker_image.find('@'));
  const auto colon = repo.rfind(':');
  const auto slash = repo.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash))
    repo = repo.substr(0, colon);
  return repo;
}

// Tries "*", the engine name, the whole repository and then its single path segments. The
// repository "host/team/app" is matched by "team" or "app", but not by "team/app".
bool engine_family_matches(std::string_view family, std::string_view engine_name,
                           std::string_view docker_image) {
  const std::string f = ascii_lower(family);
  if (f == "*") return true;
  if (!engine_name.empty() && f == ascii_lower(engine_name)) return true;
  const std::string repo = ascii_lower(image_repository(docker_image));
  if (f == repo) return true;
  std::string_view rest = repo;
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == f) return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

EngineArgs build_engine_args(const EngineArgsInput& in) {
  EngineArgs out;
  // Held back until the base entries are in place, so that a mapped variable of the same name
  // comes after the base one.
  std::vector<std::pair<std::string, std::string>> mapped_env;

  // 1. Mapped arguments.
  for (const auto& [key, mapping] : in.args_map) {
    auto value = mapping_value(key, mapping, in);
    if (!value) continue;
    // Tested before the boolean cases, so a boolean meant for a variable is written out as "true"
    // or "false".
    if (mapping.flag.starts_with(kEnvFlagPrefix)) {
      mapped_env.emplace_back(mapping.flag.substr(kEnvFlagPrefix.size()),
                              json_value_to_arg(*value));
    } else if (value->is_bool() && value->get_bool()) {
      out.args.push_back(mapping.flag);
    } else if (value->is_bool()) {
      // False emits nothing when the mapping has no negative flag.
      if (mapping.negative_flag) out.args.push_back(*mapping.negative_flag);
    } else {
      out.args.push_back(mapping.flag);
      out.args.push_back(json_value_to_arg(*value));
    }
  }

  // 2. Parameters no mapping names are reported, never emitted.
  if (in.recipe_params) {
    json::Array unmapped;
    for (const auto& [key, value] : *in.recipe_params) {
      if (!value.is_null() && !is_mapped(in.args_map, key)) unmapped.emplace_back(key);
    }
    if (!unmapped.empty()) {
      log::warn(kArgsLog, kUnmappedParamsWarning,
                {{"params", json::write(json::Value(std::move(unmapped)))}});
    }
  }

  // 3. Fixed arguments.
  if (in.fixed_args) append_fixed_args(out.args, *in.fixed_args);

  // 4. The VRAM class caps memory fractions.
  if (auto factor = memory_fraction_factor(in.reserved_per_gpu_gb, in.physical_per_gpu_gb))
    cap_memory_fractions(out.args, *factor);

  // 5-6. Base, then mapped environment.
  out.env.push_back("HF_HOME=" + in.models_dir);
  // Both switches keep the Hugging Face libraries from downloading, so the model must already be
  // in the models directory.
  out.env.emplace_back("HF_HUB_OFFLINE=1");
  out.env.emplace_back("TRANSFORMERS_OFFLINE=1");
  for (const auto& [name, text] : mapped_env) out.env.push_back(name + "=" + text);

  // 7. Policy actions.
  if (in.engine_actions) {
    for (const auto& action : *in.engine_actions) {
      if (!action_applies(action, in)) continue;
      // Removes mapped entries for the variable too, so exactly one remains however many actions
      // apply.
      std::erase_if(out.env,
                    [](const std::string& e) { return e.starts_with(kDeviceOrderVariable); });
      out.env.emplace_back(kDeviceOrderEntry);
    }
  }

  // 8. GPU overhead of one engine family. Full Unicode lower-casing maps no character
  // outside ASCII onto the letters of "ollama", so folding ASCII decides the same.
  if (in.reserved_per_gpu_gb > 0 &&
      ascii_lower(fmt::format("{} {}", in.engine_name, in.docker_image)).find("ollama") !=
          std::string::npos) {
    // Binary gigabytes to bytes: 1.5 becomes 1610612736, printed without exponent or fraction.
    const double bytes = std::round(in.reserved_per_gpu_gb * 1024.0 * 1024.0 * 1024.0);
    out.env.push_back(fmt::format("OLLAMA_GPU_OVERHEAD={:.0f}", bytes));
  }
  return out;
}

}  // namespace tarn::engine
