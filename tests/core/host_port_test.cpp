/*
 * Checks how a host and port are read from an address that may carry a web scheme, blanks or a
 * path, and how a web scheme is stripped. The tests are tables of inputs run through one function
 * each, with refusals compared by their full error text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/host_port.hpp"

namespace tarn::core {
namespace {

TEST(HostPort, TheGivenDefaultPortStandsWhenTheAddressNamesNone) {
  struct Case {
    std::string_view url;
    std::uint16_t default_port;
    HostPort want;
  };
  // A port in the address wins over the default, so 7000 beats 48700. Leading zeros do not matter:
  // 00080 is 80.
  for (const Case& c : std::initializer_list<Case>{
           {"ctl.lan", 48700, {"ctl.lan", 48700}},
           {"https://ctl.lan/ws/worker", 1, {"ctl.lan", 1}},
           {" ws://10.1.2.3:7000/x ", 48700, {"10.1.2.3", 7000}},
           {"http://h:00080", 9, {"h", 80}},
       }) {
    SCOPED_TRACE(c.url);
    auto got = parse_host_port(c.url, c.default_port);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HostPort, RefusesAMissingHostOrAPortThatIsNotPlainDigits) {
  struct Case {
    std::string_view url;
    std::string error;
  };
  // A colon with nothing after it is an error and does not fall back to the default port. 65536 is
  // one more than 16 bits can hold.
  for (const Case& c : std::initializer_list<Case>{
           {"http://", "config: no host in http://"},
           {"/ws/worker", "config: no host in /ws/worker"},
           {"h:", "config: bad port in h:"},
           {"h: 1", "config: bad port in h: 1"},
           {"h:65536", "config: bad port in h:65536"},
       }) {
    SCOPED_TRACE(c.url);
    auto got = parse_host_port(c.url, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(HostPort, StripWebSchemeDropsOnlyALeadingWebScheme) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"wss://a:1/p", "a:1/p"},
           {"https://a", "a"},
           {"ws://a", "a"},
           {"http://a", "a"},
           {"ftp://a", "ftp://a"},
           {"a/https://b", "a/https://b"},
           {"WSS://a", "WSS://a"},
       }) {
    EXPECT_EQ(strip_web_scheme(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarn::core
