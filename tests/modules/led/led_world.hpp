// A machine with three simulated ASUS cards (ENE controllers, one bus each), a scripted GPU
// inventory, a temp manifest and the LED module on its own LED state.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "led/state.hpp"
#include "modules/led/led_module.hpp"
#include "modules/pcie/scripted_gpu.hpp"
#include "support/i2c_sim/sim_i2c.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

// Index 2 gives "00000000:02:00.0" here but "0000:02:00.0" from card_bdf: one card, with a longer
// domain in the inventory than in sysfs. The fixed 0 before the index keeps the bus number two
// digits wide up to index 9.
inline gpu::GpuInventoryEntry inventory_gpu(std::uint32_t index) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = "RTX 3090";
  e.pci_bus_id = fmt::format("00000000:0{}:00.0", index);
  e.gpu_uuid = fmt::format("GPU-{}", index);
  return e;
}

inline std::string card_bdf(std::uint32_t index) {
  return fmt::format("0000:0{}:00.0", index);
}

struct LedWorld {
  TempDir dir;
  FakeSysfs sys{dir / "sys"};
  // Slot i belongs to card i, so the default cards 1 to 3 leave slot 0 without a device, and a
  // card index above 3 would run past the array.
  SimI2c bus[4];
  led::LedState state;
  std::shared_ptr<ScriptedGpu> gpu = std::make_shared<ScriptedGpu>();
  link::CommandContext ctx;
  std::unique_ptr<modules::led::LedModule> module;
  std::vector<std::pair<std::string, std::string>> reports;

  explicit LedWorld(std::vector<std::uint32_t> cards = {1, 2, 3}) {
    std::map<std::uint32_t, SimI2c*> buses;
    std::vector<gpu::GpuInventoryEntry> inventory;
    for (auto i : cards) {
      sys.add_pci(card_bdf(i), {"0x10de", "0x2204", "0x1043", "0x87af"});
      sys.add_adapter(i, card_bdf(i));
      bus[i].add<EneDevice>(0x67, "OTHER", 1);
      buses[i] = &bus[i];
      inventory.push_back(inventory_gpu(i));
    }
    // The platform gets pointers into bus, so the devices are added first and the buses must
    // outlive the state.
    state = led::LedState::make(sys.platform(buses));
    gpu->inventory_result = inventory;
    write_text(dir / "manifest.json", R"({"image":"w","dataRoot":"/d"})");
    ctx.manifest_path = dir / "manifest.json";
    ctx.gpu = gpu;
    module = std::make_unique<modules::led::LedModule>(state, deps());
  }

  // A background discovery a report started still uses the simulated buses.
  ~LedWorld() {
    // Waits at most 6000 times 10 ms, a minute, and not at all when discovery_pending is null.
    for (int i = 0; i < 6000 && state.discovery_pending && state.discovery_pending->load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A copy would keep pointers to the first world's buses and reported cards.
  LedWorld(const LedWorld&) = delete;
  LedWorld& operator=(const LedWorld&) = delete;

  modules::led::LedModuleDeps deps() {
    modules::led::LedModuleDeps d;
    d.runtime_kind = [] { return std::string("docker"); };
    d.is_root = [] { return true; };
    // Captures this, so the returned deps must not be used once the world is gone.
    d.reporting.report = [this](const std::string& n, const std::string& m, const json::Value&) {
      reports.emplace_back(n, m);
      return true;
    };
    d.reporting.reported = &reported;
    return d;
  }

  link::HandlerResult send(std::string_view command, std::string_view payload) {
    // The parse result is dereferenced unchecked, so the payload must be valid JSON.
    return run(module->handle(command, *json::parse(payload), ctx));
  }
  link::HandlerResult host_led(std::string_view payload) { return send("cmd:host_led", payload); }

  led::rgb::ReportedRgbCards reported;
};

}  // namespace tarn::test
