// The error of the RGB layer: four kinds, each shown with its fixed prefix.
#pragma once

#include <expected>
#include <string>

namespace tarn::led::rgb {

class RgbError {
 public:
  enum class Kind { NoController, I2c, InvalidColor, Unsupported };

  static RgbError no_controller(std::string m) { return {Kind::NoController, std::move(m)}; }
  static RgbError i2c(std::string m) { return {Kind::I2c, std::move(m)}; }
  static RgbError invalid_color(std::string m) { return {Kind::InvalidColor, std::move(m)}; }
  static RgbError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The payload without its prefix.
  const std::string& message() const { return message_; }
  // "no controllable RGB controller for {}", "i2c error: {}", "invalid color: {}",
  // "unsupported: {}".
  std::string to_string() const;

 private:
  RgbError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

inline std::string rgb_error_text(const RgbError& e) {
  return e.to_string();
}

using RgbStatus = std::expected<void, RgbError>;

}  // namespace tarn::led::rgb
