/*
 * Formats a refusal: module "a" and command "b" give "a owns no command b".
 */
#include "link/module.hpp"

#include <fmt/format.h>

namespace tarn::link {

std::string owns_no_command(std::string_view module, std::string_view command) {
  return fmt::format("{} owns no command {}", module, command);
}

}  // namespace tarn::link
