// The refusals of the LED work, in the three kinds the command module turns into its own
// errors: an unavailable capability, a bad payload, a plain message.
#pragma once

#include <string>

namespace tarn::led {

struct LedError {
  enum class Kind { Unavailable, BadPayload, Message };
  Kind kind;
  std::string message;

  static LedError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static LedError bad_payload(std::string m) { return {Kind::BadPayload, std::move(m)}; }
  static LedError plain(std::string m) { return {Kind::Message, std::move(m)}; }
  // As the controller receives it: "capability unavailable: …", "bad payload: …", or the
  // message itself.
  std::string to_string() const;
  bool operator==(const LedError&) const = default;
};

}  // namespace tarn::led
