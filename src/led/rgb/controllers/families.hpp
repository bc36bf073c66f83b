// The constructors of the controller families, as the factory builds them after it has
// confirmed which one answers on a bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "led/rgb/controller.hpp"

namespace tarn::led::rgb {

// Sleeps the calling thread; tests count the pauses instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_thread(std::chrono::milliseconds d);

// ENE: the controller name (0x1000–0x100F up to the first zero byte) and the 64-byte
// configuration table choose the colour bases and the LED count.
RgbControllerPtr make_ene_controller(I2cBusPtr bus, std::uint8_t address, std::string_view name,
                                     std::span<const std::uint8_t> config);
RgbControllerPtr make_aura_controller(I2cBusPtr bus, std::uint8_t address);
// generation 0 (MsiGpu) or 1 (MsiGpuV2).
RgbControllerPtr make_msi_controller(I2cBusPtr bus, std::uint8_t address, int generation,
                                     Sleeper sleep = sleep_thread);

}  // namespace tarn::led::rgb

namespace tarn::led::rgb {

RgbControllerPtr make_gigabyte_fusion_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_gigabyte_fusion2_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_gigabyte_blackwell_controller(I2cBusPtr bus, std::uint8_t address);

RgbControllerPtr make_evga_pascal_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_evga_turing_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_evga_ampere_controller(I2cBusPtr bus, std::uint8_t address);
// Always writes to 0x4A.
RgbControllerPtr make_evga_gp102_controller(I2cBusPtr bus);

RgbControllerPtr make_pny_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_pny_lovelace_controller(I2cBusPtr bus, std::uint8_t address);
// With the flag a fourth zone (0x0F) and 19 LEDs in zone 0x02.
RgbControllerPtr make_pny_epic_x_controller(I2cBusPtr bus, std::uint8_t address, bool fourth_zone);

RgbControllerPtr make_galax_v1_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_galax_v2_controller(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_colorful_controller(I2cBusPtr bus, std::uint8_t address, bool long_packet);

}  // namespace tarn::led::rgb
