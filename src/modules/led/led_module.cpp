/*
 * Turns LED commands into jobs on the hardware lane and builds the JSON that describes the
 * controllers. A command's payload is checked and its GPUs are resolved first, then a job that
 * owns copies of its inputs does the bus work, and its result or error becomes the reply. The
 * sessions and the discovery cache are shared between commands, jobs and reports, and are read
 * under their locks. A refresh fills the cache, and a report answers from it, or starts a
 * background discovery when the cache is empty. A payload with arguments but no intent runs the
 * configured program instead.
 */
#include "modules/led/led_module.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/compiler.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "engine/runtime_kind.hpp"
#include "gpu/pci_bus_id.hpp"
#include "led/batch.hpp"
#include "led/session.hpp"
#include "manifest/store.hpp"
#include "modules/hwctl/write_capability.hpp"

namespace tarn::modules::led {

namespace {

namespace tl = tarn::led;
using link::HandlerResult;
using link::ModuleError;

ModuleError to_module_error(const tl::LedError& e) {
  switch (e.kind) {
    case tl::LedError::Kind::Unavailable:
      return ModuleError::unavailable(e.message);
    case tl::LedError::Kind::BadPayload:
      return ModuleError::bad_payload(e.message);
    case tl::LedError::Kind::Message:
      return ModuleError::message(e.message);
  }
  // Reached only if the kind holds a value outside the cases above; the message is still passed
  // on.
  return ModuleError::message(e.message);
}

HandlerResult from_led(std::expected<json::Value, tl::LedError> r) {
  if (!r) return std::unexpected(to_module_error(r.error()));
  return std::move(*r);
}

// For replies that can do without the GPUs: a missing backend and a failed query both give an
// empty list. Commands that address a GPU use inventory_of, which keeps the error.
tl::GpuList inventory_or_empty(const link::CommandContext& ctx) {
  if (!ctx.gpu) return {};
  auto inv = ctx.gpu->inventory();
  return inv ? std::move(*inv) : tl::GpuList{};
}

tl::Inventory inventory_of(const link::CommandContext& ctx) {
  if (!ctx.gpu) return std::unexpected(std::string("GPU backend unavailable"));
  return ctx.gpu->inventory();
}

// Accepts 1 to 64 characters from a fixed ASCII set, compared by range so that the locale has no
// influence. "--color=#ff0000" passes; a space, a slash or a quote refuses the argument.
bool allowed_arg(const std::string& a) {
  if (a.empty() || a.size() > 64) return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' ||
           c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
  });
}

// A JSON integer can be held as signed or unsigned, so both forms are tried and each is checked
// against the 32-bit range before the cast. 4294967295 is accepted; -1, 4294967296, 2.0 and "2"
// all give nothing, the same as a missing key.
std::optional<std::uint32_t> gpu_index_of(const json::Object& p) {
  const json::Value* v = p.if_contains("gpuIndex");
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->as_uint64() <= 0xFFFFFFFFull) {
    return static_cast<std::uint32_t>(v->as_uint64());
  }
  if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(v->as_int64());
  }
  return std::nullopt;
}

json::Object effect_json(const tl::rgb::EffectDescriptor& d) {
  json::Object o;
  o["id"] = d.id;
  o["label"] = d.label;
  o["colorsMin"] = d.colors_min;
  o["colorsMax"] = d.colors_max;
  o["speed"] = d.speed;
  o["brightness"] = d.brightness;
  o["direction"] = d.direction;
  return o;
}

// Values the discovery did not find are left out of the object rather than written as null, so a
// reader must test for the key.
json::Object row_json(const tl::rgb::CardDiagnostic& row) {
  json::Object o;
  o["pciBdf"] = row.pci;
  o["code"] = tl::rgb::discovery_code_json(row.code);
  o["detail"] = row.message;
  if (row.i2c_bus) o["i2cBus"] = *row.i2c_bus;
  if (row.driver_key) o["vendor"] = *row.driver_key;
  if (row.driver_name) o["chip"] = *row.driver_name;
  if (row.restore_capability) {
    o["restoreCapability"] = tl::rgb::restore_capability_text(*row.restore_capability);
  }
  if (!row.effects.empty()) {
    json::Array effects;
    for (const auto& d : row.effects) effects.emplace_back(effect_json(d));
    o["effects"] = std::move(effects);
  }
  if (row.matched_by) o["matchedBy"] = tl::rgb::matched_by_text(*row.matched_by);
  if (row.identified_by) o["identifiedBy"] = tl::rgb::identified_by_text(*row.identified_by);
  if (row.detail) o["debug"] = tl::rgb::card_detail_json(row);
  return o;
}

}  // namespace

json::Array controllable_gpu_indices(const tl::rgb::RgbDiscovery& d, const tl::GpuList& inventory) {
  json::Array out;
  for (auto i : tl::rgb::controllable_gpu_index_list(d, inventory)) out.emplace_back(i);
  return out;
}

json::Array active_locate_gpus(const tl::LedState& state) {
  json::Array out;
  // The guard lives until the function returns, so the list is one consistent view of the
  // sessions.
  auto s = state.sessions->lock();
  for (const auto& [index, entry] : s->locates) out.emplace_back(index);  // map: ascending
  return out;
}

json::Array last_effects_json(const tl::LedState& state) {
  json::Array out;
  auto s = state.sessions->lock();
  for (const auto& [index, request] : s->last_effects) {
    json::Object o;
    o["gpuIndex"] = index;
    o["effect"] = tl::effect_request_json(request);
    out.emplace_back(std::move(o));
  }
  return out;
}

// Gives one row per inventory GPU, in inventory order, whether or not a controller was found for
// it. Diagnostics whose PCI id matches no inventory GPU do not appear.
json::Array gpu_led_diagnostics(const tl::rgb::RgbDiscovery& d, const tl::GpuList& inventory) {
  json::Array out;
  for (const auto& g : inventory) {
    json::Object o;
    // The id is normalised before the search because the rows are matched by exact comparison.
    auto bdf = gpu::normalize_pci_bus_id(g.pci_bus_id);
    if (!bdf) {
      o["gpuIndex"] = g.index;
      o["code"] = "no_pci_bus_id";
      o["detail"] = "GPU inventory has no usable PCI bus id";
    } else {
      auto row = std::find_if(d.diagnostics.begin(), d.diagnostics.end(),
                              [&](const auto& r) { return r.pci == *bdf; });
      if (row == d.diagnostics.end()) {
        o["gpuIndex"] = g.index;
        o["pciBdf"] = *bdf;
        o["code"] = "no_i2c_adapter";
        o["detail"] = "no GPU-owned i2c adapter was found in sysfs";
      } else {
        o = row_json(*row);
        // Discovery rows are identified by PCI id alone. The index is added after the assignment,
        // which replaces the whole object and would drop a key set earlier.
        o["gpuIndex"] = g.index;
      }
    }
    out.emplace_back(std::move(o));
  }
  return out;
}

namespace {

struct LedProgram {
  std::string binary;
  std::vector<std::string> args;
};

// Blocking (the manifest): the program and its arguments, or the refusal.
std::expected<LedProgram, tl::LedError> led_program_of(const json::Value& payload,
                                                       const std::filesystem::path& manifest) {
  // The payload must be an object here, since as_object is called without a check; the command
  // handler passes one.
  auto m = manifest::read_manifest(manifest);
  if (!m) return std::unexpected(tl::LedError::plain(m.error()));
  std::vector<std::string> args;
  if (const json::Value* a = payload.as_object().if_contains("args"); a && a->is_array()) {
    for (const auto& e : a->as_array()) {
      // Entries that are not strings are skipped, so ["a", 5, "b"] runs the program with two
      // arguments. A missing or non-array "args" means no arguments.
      if (e.is_string()) args.emplace_back(e.as_string());
    }
  }
  if (!m->led_binary || core::trim(*m->led_binary).empty()) {
    return std::unexpected(tl::LedError::unavailable("no ledBinary configured in the manifest"));
  }
  // One refused argument refuses the whole call, and nothing is started. A missing program is
  // reported before this, whatever the arguments are.
  if (!std::all_of(args.begin(), args.end(), allowed_arg)) {
    return std::unexpected(
        tl::LedError::bad_payload("led argument contains characters that are not allowed"));
  }
  return LedProgram{*m->led_binary, std::move(args)};
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<json::Value, tl::LedError>> run_led_program(
    json::Value payload, std::filesystem::path manifest) {
  auto read = [payload = std::move(payload), manifest = std::move(manifest)] {
    return led_program_of(payload, manifest);
  };
  auto program = co_await rt::spawn_blocking(std::move(read));
  if (!program) co_return std::unexpected(std::move(program.error()));
  // No time limit, and no thread held while the program runs: its exit is awaited on its
  // pidfd. An aborted command stops waiting; the program runs on alone to its end.
  auto started = core::run_captured_async(std::move(program->binary), std::move(program->args));
  auto run = co_await std::move(started);
  if (!run) {
    co_return std::unexpected(
        tl::LedError::plain(fmt::format("failed to exec led binary: {}", run.error().to_string())));
  }
  json::Object o;
  // A run without an exit code compares unequal to 0, so "ok" is false and "code" is null. A
  // non-zero exit is still a normal reply with its output, not an error.
  o["ok"] = run->exit_code == 0;
  o["code"] = run->exit_code ? json::Value(*run->exit_code) : json::Value(nullptr);
  // Program output can hold arbitrary bytes, while JSON strings must be valid UTF-8.
  o["stdout"] = core::lossy_utf8(run->out);
  o["stderr"] = core::lossy_utf8(run->err);
  co_return json::Value(std::move(o));
}
TARN_ASIO_FRAME_WARNING_ON

LedModule::LedModule(tl::LedState state, LedModuleDeps deps)
    : state_(std::move(state)), deps_(std::move(deps)) {
  // Only missing callbacks are filled in, so the rest of the class can call both without testing
  // them.
  if (!deps_.runtime_kind)
    deps_.runtime_kind = [] { return std::string(engine::engine_runtime_kind()); };
  if (!deps_.is_root) deps_.is_root = [] { return hwctl::is_effective_root(); };
}

const std::vector<std::string_view>& LedModule::commands() const {
  static const std::vector<std::string_view> kCommands{kHostLed, kHostLedRefresh};
  return kCommands;
}

link::ModuleStatus LedModule::status(const link::CommandContext& ctx) const {
  // The runtime decides first: in the process runtime neither root nor a configured program makes
  // the module available.
  if (deps_.runtime_kind() == "process") {
    return {kName, false, "i2c controls unavailable in process runtime"};
  }
  const bool root = deps_.is_root();
  auto m = manifest::read_manifest(ctx.manifest_path);
  if (root)
    return {kName, true, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)"};
  // Reached only without root. A manifest that cannot be read counts the same as one without a
  // program.
  if (m && m->led_binary && !core::trim(*m->led_binary).empty()) {
    return {kName, true, "manifest ledBinary fallback (native i2c locate unavailable)"};
  }
  return {kName, false, "unavailable: no native i2c RGB locate and no ledBinary configured"};
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> LedModule::handle(std::string_view command, json::Value payload,
                                               const link::CommandContext& ctx) {
  // The copy holds the same pointers to the sessions and the cache as the module, so a job that
  // outlives this call still works on the shared data without touching the module or the context.
  const tl::LedState state = state_;
  const std::filesystem::path manifest = ctx.manifest_path;
  if (command == kHostLedRefresh) {
    tl::GpuList inventory = inventory_or_empty(ctx);
    tl::LedStartupDeps deps{manifest, deps_.reporting};
    // The I2C transactions and the program below are calls whose end the worker does not
    // control: the jobs run detached, own copies of what they read and write only the LED
    // state, which has its own locks.
    auto refresh = [state, inventory, deps]() {
      // The preset needs the discovery result, so both run in one job, in this order.
      auto d = tl::discover_rgb_controllers_locked(state, deps.reporting);
      tl::apply_default_led_preset_after_discovery(state, inventory, d, deps.manifest);
      return d;
    };
    tl::rgb::RgbDiscovery discovery;
    try {
      discovery = co_await rt::spawn_blocking_detached(&state.hardware_lane, std::move(refresh));
    } catch (const std::exception&) {
      // An aborted command leaves the cache as it was.
      if (rt::detail::is_cancellation(std::current_exception())) throw;
      // Any other failure counts as a discovery that found nothing: the empty result replaces the
      // cached one, and the reply still has "ok" set to true.
      discovery = {};
    }
    *state.discovery_cache->lock() = discovery;
    json::Object o;
    o["ok"] = true;
    o["controllableGpus"] = controllable_gpu_indices(discovery, inventory);
    o["activeLocateGpus"] = active_locate_gpus(state);
    o["gpuDiagnostics"] = gpu_led_diagnostics(discovery, inventory);
    co_return json::Value(std::move(o));
  }
  if (command != kHostLed) {
    co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
  }
  // The reference below may bind to this object, so it has to be a named local that lives across
  // the awaits. A payload that is not an object is then handled as one without keys.
  const json::Object empty;
  const json::Object& p = payload.is_object() ? payload.as_object() : empty;
  // The presence of "intent" decides, not its type: a payload with both keys, even with a number
  // as the intent, never runs the program.
  if (!p.contains("intent") && p.contains("args")) {
    auto program = run_led_program(json::Value(p), manifest);
    auto r = co_await std::move(program);
    co_return from_led(std::move(r));
  }
  const json::Value* intent_value = p.if_contains("intent");
  std::optional<std::string> intent;
  if (intent_value && intent_value->is_string()) intent = std::string(intent_value->as_string());

  // Handled before the single-GPU checks because a batch brings its own list of indices. All
  // parsing and target resolution is done before the job is queued, so a bad request never reaches
  // the hardware lane.
  if (intent == "effect_batch") {
    auto indices = tl::read_gpu_indices(p);
    if (!indices) co_return std::unexpected(to_module_error(indices.error()));
    auto request = tl::parse_effect_request(p);
    if (!request) co_return std::unexpected(to_module_error(request.error()));
    auto inventory = inventory_of(ctx);
    if (!inventory) co_return std::unexpected(ModuleError::message(inventory.error()));
    auto targets = tl::resolve_led_targets(*inventory, *indices);
    if (!targets) co_return std::unexpected(to_module_error(targets.error()));
    auto batch = [state, targets = std::move(*targets), request = std::move(*request), manifest] {
      return tl::apply_led_effect_batch(state, targets, request, manifest);
    };
    try {
      json::Value reply =
          co_await rt::spawn_blocking_detached(&state.hardware_lane, std::move(batch));
      co_return reply;
    } catch (const std::exception& e) {
      // An exception thrown by the job becomes an error reply here instead of leaving the handler.
      co_return std::unexpected(
          ModuleError::message(fmt::format("effect batch task failed: {}", e.what())));
    }
  }

  const auto gpu = gpu_index_of(p);
  if (!gpu) co_return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndex"));
  // An empty optional differs from every string, so a missing or non-string intent is refused here
  // too. Past this point the intent has a value and can be dereferenced.
  if (intent != "locate" && intent != "clear" && intent != "effect") {
    co_return std::unexpected(ModuleError::bad_payload(fmt::format(
        "intent must be \"locate\", \"clear\" or \"effect\", got {}", core::debug_option(intent))));
  }
  // The test covers all three intents, so a top-level "color" key also refuses "clear" and
  // "effect".
  if (p.contains("color")) {
    co_return std::unexpected(
        ModuleError::bad_payload("locate color is fixed to static 80%-white"));
  }
  std::optional<tl::EffectRequest> request;
  if (intent == "effect") {
    auto r = tl::parse_effect_request(p);
    if (!r) co_return std::unexpected(to_module_error(r.error()));
    request = std::move(*r);
  }
  // A failed inventory is passed in and comes back as the error. The target is resolved for
  // "clear" as well, although that job uses only the index, so an index that does not resolve is
  // refused before a job starts.
  auto target = tl::resolve_led_target(inventory_of(ctx), *gpu);
  if (!target) co_return std::unexpected(to_module_error(target.error()));
  const std::uint32_t index = *gpu;
  auto task = [state, index, target = std::move(*target), request, manifest,
               which = *intent]() -> std::expected<json::Value, tl::LedError> {
    if (which == "locate") return tl::locate_gpu_led(state, index, target);
    if (which == "clear") return tl::clear_gpu_led_task(state, index);
    // Only "effect" gets this far, and for that intent the request was parsed above, so it holds a
    // value.
    return tl::apply_led_effect(state, index, target, *request, manifest);
  };
  try {
    auto r = co_await rt::spawn_blocking_detached(&state.hardware_lane, std::move(task));
    co_return from_led(std::move(r));
  } catch (const std::exception& e) {
    co_return std::unexpected(
        ModuleError::message(fmt::format("{} task failed: {}", *intent, e.what())));
  }
}

TARN_ASIO_FRAME_WARNING_ON

std::optional<json::Value> LedModule::report(const link::CommandContext& ctx) const {
  std::optional<tl::rgb::RgbDiscovery> cached;
  {
    // The cache is copied in its own block so that the lock is released before the inventory call
    // and the formatting.
    auto c = state_.discovery_cache->lock();
    cached = *c;
  }
  json::Object o;
  if (cached) {
    const tl::GpuList inventory = inventory_or_empty(ctx);
    o["controllableGpus"] = controllable_gpu_indices(*cached, inventory);
    o["activeLocateGpus"] = active_locate_gpus(state_);
    o["lastEffects"] = last_effects_json(state_);
    o["gpuDiagnostics"] = gpu_led_diagnostics(*cached, inventory);
    return json::Value(std::move(o));
  }
  // The state as it stands before the discovery starts: the discovery applies the default
  // preset, and a reply must not depend on how far that thread got meanwhile.
  o["activeLocateGpus"] = active_locate_gpus(state_);
  o["lastEffects"] = last_effects_json(state_);
  o["discoveryPending"] = true;
  // The exchange returns the previous value, so of several reports arriving together only the one
  // that sees false posts the job; the others just answer that discovery is pending.
  if (!state_.discovery_pending->exchange(true)) {
    // On the buses' lane, like the start-up preset: I2C traffic may not return.
    rt::Runtime::current().post_detached(
        [state = state_, inventory = inventory_or_empty(ctx),
         deps = tl::LedStartupDeps{ctx.manifest_path, deps_.reporting}] {
          // Nothing waits for this job, so an exception has no caller to reach and is logged here.
          try {
            tl::run_background_led_discovery(state, inventory, deps);
          } catch (const std::exception& e) {
            log::warn("led", "background LED discovery failed",
                      {{"error", std::string_view(e.what())}});
          }
        },
        &state_.hardware_lane);
  }
  // This reply has no "controllableGpus" or "gpuDiagnostics", as nothing has been discovered yet;
  // "discoveryPending" tells the reader why.
  return json::Value(std::move(o));
}

}  // namespace tarn::modules::led
