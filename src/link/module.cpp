#include "link/module.hpp"

#include <fmt/format.h>

namespace tarn::link {

std::string ModuleError::to_string() const {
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

std::string owns_no_command(std::string_view module, std::string_view command) {
  return fmt::format("{} owns no command {}", module, command);
}

}  // namespace tarn::link
