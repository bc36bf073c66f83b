/*
 * Builds the link's service record by wrapping identity and self-update functions in captureless
 * lambdas; members not set here stay empty until the caller fills them.
 */
#include "link/services.hpp"

#include "identity/controller_address.hpp"
#include "identity/identity.hpp"
#include "selfupdate/handover/systemd.hpp"

namespace tarn::link {

LinkServices process_link_services() {
  LinkServices s;
  // Evaluated once here, unlike the lambdas below, which call through each time.
  s.identity_dir = identity::identity_dir();
  s.notify_systemd_status = [](std::string_view line) {
    (void)selfupdate::notify_systemd_status(line);
  };
  s.set_release_base_override = [](std::optional<std::string> base) {
    identity::set_release_base_override(std::move(base));
  };
  s.controller_ws_url = [](std::string_view address) {
    return identity::controller_ws_url(address);
  };
  return s;
}

}  // namespace tarn::link
