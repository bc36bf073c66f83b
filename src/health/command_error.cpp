/*
 * Builds the text of a command error: two kinds gain a prefix, the others pass through, and the
 * domain stays out.
 */
#include "health/command_error.hpp"

#include <fmt/format.h>

namespace tarn::health {

std::string CommandError::to_string() const {
  switch (kind_) {
    case Kind::Unavailable:
      return fmt::format("capability unavailable: {}", message_);
    case Kind::BadPayload:
      return fmt::format("bad payload: {}", message_);
    case Kind::Failed:
    case Kind::Message:
      return message_;
  }
  return message_;
}

}  // namespace tarn::health
