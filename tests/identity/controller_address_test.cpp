/*
 * Table tests that turn a controller address in its various written forms into a host and port, a
 * worker WebSocket URL, or an error with an exact text. parse_controller_authority reports bad
 * input, whereas controller_ws_url answers it with a fixed placeholder URL.
 * validate_controller_url refuses extra paths, queries and fragments. The last test covers the
 * release base override, which is process-wide and is therefore left cleared at the end.
 */
#include <gtest/gtest.h>

#include "identity/controller_address.hpp"

namespace tarn::identity {
namespace {

TEST(ControllerAuthority, Parses) {
  struct Case {
    std::string_view url;
    std::string host;
    std::uint16_t port;
    std::string error;  // empty: parsed
  };
  // Scheme, path and surrounding blanks are dropped, and a missing port becomes 8443. Port 0 is
  // accepted, but 99999 exceeds 16 bits and a sign is not a digit. IPv6 addresses, bare or in
  // brackets, are reported as a bad port.
  for (const Case& c :
       std::initializer_list<Case>{{"wss://ctl.example:9443/ws/worker", "ctl.example", 9443, ""},
                                   {"https://10.0.0.5", "10.0.0.5", 8443, ""},
                                   {"  ctl:1/x  ", "ctl", 1, ""},
                                   {"ws://h:0", "h", 0, ""},
                                   {"wss://:9443", "", 0, "config: no host in wss://:9443"},
                                   {"wss://h:99999", "", 0, "config: bad port in wss://h:99999"},
                                   {"wss://h:+1", "", 0, "config: bad port in wss://h:+1"},
                                   {"fe80::1", "", 0, "config: bad port in fe80::1"},
                                   {"[::1]:8443", "", 0, "config: bad port in [::1]:8443"},
                                   {"", "", 0, "config: no host in "}}) {
    SCOPED_TRACE(c.url);
    auto a = parse_controller_authority(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << a.error().to_string();
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().to_string(), c.error);
    }
  }
}

TEST(ControllerWsUrl, CanonicalOrPlaceholder) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Any path given is replaced by /ws/worker. Input that the parser refuses yields the placeholder
  // instead of an error.
  for (const Case& c :
       std::initializer_list<Case>{{"10.0.0.5", "wss://10.0.0.5:8443/ws/worker"},
                                   {"https://ctl:7000/some/path", "wss://ctl:7000/ws/worker"},
                                   {"", kPlaceholderControllerUrl},
                                   {":9000", kPlaceholderControllerUrl},
                                   {"ctl:70000", kPlaceholderControllerUrl},
                                   {"[::1]:8443", kPlaceholderControllerUrl}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(controller_ws_url(c.in), c.out);
  }
  // The placeholder itself still parses, and its port 0 sets it apart from an address with a
  // usable port.
  EXPECT_EQ(parse_controller_authority(kPlaceholderControllerUrl)->port, 0);
}

TEST(ValidateControllerUrl, AuthorityOnly) {
  const std::string tail =
      " — expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
  struct Case {
    std::string_view url;
    std::string error;
  };
  // Only an empty path, "/" and exactly "/ws/worker" pass; the same path with a slash at its end
  // is refused. A query or fragment is refused even after a bare authority.
  for (const Case& c : std::initializer_list<Case>{
           {"wss://h:1", ""},
           {"wss://h:1/", ""},
           {"wss://h:1/ws/worker", ""},
           {"wss://h:1/api", "config: controller URL wss://h:1/api carries a path (/api)" + tail},
           {"wss://h:1/ws/worker/",
            "config: controller URL wss://h:1/ws/worker/ carries a path (/ws/worker/)" + tail},
           {"wss://h:1?x=1",
            "config: controller URL wss://h:1?x=1 carries a query/fragment" + tail},
           {"wss://h:1/#f",
            "config: controller URL wss://h:1/#f carries a query/fragment" + tail}}) {
    SCOPED_TRACE(c.url);
    auto r = validate_controller_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(ReleaseBaseOverride, TrailingSlashesDroppedAndSlashAloneClears) {
  set_release_base_override("https://rel.example/base//");
  EXPECT_EQ(release_base_override(), "https://rel.example/base");
  // Nothing is left once the slash is dropped, and an empty base counts as no override.
  set_release_base_override("/");
  EXPECT_EQ(release_base_override(), std::nullopt);
  // A value is set first so that the nullopt call has something to clear.
  set_release_base_override("x");
  set_release_base_override(std::nullopt);
  EXPECT_EQ(release_base_override(), std::nullopt);
}

}  // namespace
}  // namespace tarn::identity
