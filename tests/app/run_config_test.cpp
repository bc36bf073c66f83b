/*
 * Checks how the worker's run configuration is read from environment variables: defaults, empty
 * and malformed values, and the rules for URLs, discovery, ports and labels. Tests hold an Env
 * while they read, so neither the caller's environment nor an earlier case leaks in. Most rules
 * are tables of input and expected result, with a fresh Env for each row that goes through the
 * environment. URL splitting and label parsing are also called directly as plain functions.
 */
#include "app/run_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::app {
namespace {

// Env clears and restores exactly these names. A variable that a test sets has to be listed here,
// or its value would stay behind for later tests.
constexpr const char* kVars[] = {
    "TARN_CONTROLLER_URLS", "NODE_LABELS",       "DISCOVERY_ENABLED",       "TARN_CLUSTER",
    "TARN_DISCOVERY_PORT",  "NODE_DISPLAY_NAME", "TARN_WORKER_HEALTH_PORT", "TARN_HEALTH_BIND",
    "TARN_SELF_ENROLL_FILE"};

// Clears the run configuration's variables, sets the given ones, restores all at the end.
class Env {
 public:
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> set = {}) {
    for (const char* name : kVars) {
      const char* old = std::getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
      // records "was not set", as distinct from set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    // Runs after the whole list is cleared, so a given value is not wiped by a later turn of the
    // loop above.
    for (auto [name, value] : set) ::setenv(name, value, 1);
  }
  ~Env() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(RunConfig, DefaultsWhenNothingIsSet) {
  Env env;
  RunConfig c = read_run_config_without_node_id();
  EXPECT_TRUE(c.controller_urls.empty());
  EXPECT_TRUE(c.node_labels.empty());
  EXPECT_TRUE(c.discovery_enabled) << "no URLs: discovery on";
  EXPECT_EQ(c.cluster, "default");
  EXPECT_EQ(c.discovery_port, 48700);
  EXPECT_EQ(c.display_name, "");
  EXPECT_EQ(c.health_port, 8001);
  EXPECT_EQ(c.health_bind, "127.0.0.1");
  EXPECT_FALSE(c.self_enroll_file.has_value());
}

TEST(RunConfig, EmptyValuesCountAsUnset) {
  // A URL is given so that the discovery check can tell the cases apart: without one, discovery
  // would be on by default, and an empty switch could not be seen to count as unset.
  Env env({{"TARN_CLUSTER", ""},
           {"TARN_HEALTH_BIND", ""},
           {"DISCOVERY_ENABLED", ""},
           {"TARN_SELF_ENROLL_FILE", ""},
           {"TARN_CONTROLLER_URLS", "wss://a:1"}});
  RunConfig c = read_run_config_without_node_id();
  EXPECT_EQ(c.cluster, "default");
  EXPECT_EQ(c.health_bind, "127.0.0.1");
  EXPECT_FALSE(c.discovery_enabled) << "empty DISCOVERY_ENABLED follows the URL rule";
  EXPECT_FALSE(c.self_enroll_file.has_value());
}

// The spaces around the cluster name survive, unlike those around controller URLs, which are
// trimmed.
TEST(RunConfig, ValuesAreTakenUntrimmed) {
  Env env({{"TARN_CLUSTER", " gpu-farm "},
           {"NODE_DISPLAY_NAME", "rack 4"},
           {"TARN_HEALTH_BIND", "0.0.0.0"},
           {"TARN_SELF_ENROLL_FILE", "/etc/tarnwell/enroll-token"}});
  RunConfig c = read_run_config_without_node_id();
  EXPECT_EQ(c.cluster, " gpu-farm ");
  EXPECT_EQ(c.display_name, "rack 4");
  EXPECT_EQ(c.health_bind, "0.0.0.0");
  EXPECT_EQ(c.self_enroll_file, std::filesystem::path("/etc/tarnwell/enroll-token"));
}

TEST(RunConfig, ControllerUrlsAreSplitTrimmedAndKeptInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> urls;
  };
  // The first text splits into three pieces; the blank middle one is dropped, and b stays ahead of
  // a because nothing is sorted. The pieces are not checked for being URLs, as "x" and "y" show.
  for (const Case& c :
       std::initializer_list<Case>{{" wss://b:1 , ,wss://a:2 ", {"wss://b:1", "wss://a:2"}},
                                   {",,", {}},
                                   {"   ", {}},
                                   {"wss://only", {"wss://only"}},
                                   {"x,,y,", {"x", "y"}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_controller_urls(c.text), c.urls);
  }
}

// A non-empty switch decides alone: exactly "false" turns discovery off, and other text such as
// "False" or " false" leaves it on. With the switch unset, discovery is on only when no URL
// remains after splitting, so " , " counts as none.
TEST(RunConfig, DiscoverySwitchRule) {
  struct Case {
    const char* urls;  // nullptr: unset
    const char* discovery;
    bool enabled;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"wss://a:1, wss://b:2", nullptr, false},
           {nullptr, nullptr, true},
           {" , ", nullptr, true},
           {"wss://a:1", "true", true},
           {"wss://a:1", "yes", true},
           {nullptr, "false", false},
           {"wss://a:1", "False", true},
           {nullptr, "FALSE", true},
           {nullptr, " false", true},
       }) {
    SCOPED_TRACE(std::string(c.urls ? c.urls : "<unset>") + " / " +
                 (c.discovery ? c.discovery : "<unset>"));
    Env env;
    // Set only when non-null, since setenv needs a real string. Env already saved both names, so
    // its destructor undoes these calls at the end of each row.
    if (c.urls) ::setenv("TARN_CONTROLLER_URLS", c.urls, 1);
    if (c.discovery) ::setenv("DISCOVERY_ENABLED", c.discovery, 1);
    EXPECT_EQ(read_run_config_without_node_id().discovery_enabled, c.enabled);
  }
}

// The whole value must be decimal digits, with an optional plus sign, from 0 to 65535. Zero is
// accepted as a port, and "00080" is 80 because leading zeros do not mean octal.
TEST(RunConfig, PortsFallBackSilentlyOnBadValues) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  for (const Case& c : std::initializer_list<Case>{{"70000", 48700},
                                                   {"65536", 48700},
                                                   {"-1", 48700},
                                                   {" 5", 48700},
                                                   {"5 ", 48700},
                                                   {"0x10", 48700},
                                                   {"+", 48700},
                                                   {"", 48700},
                                                   {"+5", 5},
                                                   {"0", 0},
                                                   {"00080", 80},
                                                   {"65535", 65535}}) {
    SCOPED_TRACE(c.value);
    Env env({{"TARN_DISCOVERY_PORT", c.value}, {"TARN_WORKER_HEALTH_PORT", c.value}});
    RunConfig rc = read_run_config_without_node_id();
    EXPECT_EQ(rc.discovery_port, c.port);
    // 48700 in the table stands for "fell back", and the health port has its own default, 8001. A
    // row that gave 48700 as a real value would break this mapping.
    EXPECT_EQ(rc.health_port, c.port == 48700 ? 8001 : c.port);
  }
}

// Labels are all or nothing: one value that is not a string, or text after the object, discards
// the valid pairs too. Blanks around the object are allowed, and the last of two equal keys wins.
TEST(RunConfig, NodeLabelsOnlyFromAnObjectOfStrings) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Labels labels;
  };
  for (const Case& c :
       std::initializer_list<Case>{{R"( {"zone":"b","rack":"4"} )", {{"rack", "4"}, {"zone", "b"}}},
                                   {R"({"a":"1","a":"2"})", {{"a", "2"}}},
                                   {R"({})", {}},
                                   {R"(["a","b"])", {}},
                                   {R"({"gpus":8})", {}},
                                   {R"({"a":"1","b":null})", {}},
                                   {R"({"a":"1")", {}},
                                   {R"({"a":"1"} {"b":"2"})", {}},
                                   {R"({"a":"1"}x)", {}},
                                   {"not json", {}},
                                   {R"("a")", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_node_labels(c.text), c.labels);
    Env env({{"NODE_LABELS", c.text}});
    EXPECT_EQ(read_run_config_without_node_id().node_labels, c.labels);
  }
}

TEST(RunConfig, NodeLabelsIterateInKeyOrder) {
  Env env({{"NODE_LABELS", R"({"zone":"1","alpha":"2","mid":"3"})"}});
  std::vector<std::string> keys;
  // The loop's range reference is bound to a member of the returned temporary, which keeps the
  // whole configuration alive until the loop ends.
  for (const auto& [k, v] : read_run_config_without_node_id().node_labels) keys.push_back(k);
  // The text gives zone, alpha, mid, so keeping the order of the input would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "mid", "zone"}));
}

}  // namespace
}  // namespace tarn::app
