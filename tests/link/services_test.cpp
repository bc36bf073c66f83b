/*
 * Builds the process's link services and checks their wiring: a bare host gets port 8443, while a
 * URL keeps its host and port but has its path replaced.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "link/services.hpp"

namespace tarn::link {
namespace {

TEST(ProcessLinkServices, WiresIdentityDirectoryAndControllerAddresses) {
  ::setenv("TARN_IDENTITY_DIR", "/tmp/tarn-identity-for-test", 1);
  ::unsetenv("NOTIFY_SOCKET");
  // The directory must be read during this call, as the variable is gone before the checks.
  LinkServices s = process_link_services();
  ::unsetenv("TARN_IDENTITY_DIR");
  EXPECT_EQ(s.identity_dir, "/tmp/tarn-identity-for-test");
  ASSERT_TRUE(s.controller_ws_url);
  EXPECT_EQ(s.controller_ws_url("10.0.0.5"), "wss://10.0.0.5:8443/ws/worker");
  EXPECT_EQ(s.controller_ws_url("https://ctl.example:9443/x"), "wss://ctl.example:9443/ws/worker");
  ASSERT_TRUE(s.notify_systemd_status);
  s.notify_systemd_status("Protocol compatible; worker connected");  // no socket: nothing sent
  EXPECT_TRUE(s.set_release_base_override);
}

}  // namespace
}  // namespace tarn::link
