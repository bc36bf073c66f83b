/*
 * Runs the command-line parsers and the reader of the handover environment variables over tables
 * of inputs, mostly one row per rule or edge case. Error messages are compared as whole strings,
 * so a change of wording in the parsers has to be made here too. Each table loop sets a scoped
 * trace with its input, which a failed check prints to identify the row. The handover test changes
 * the environment of the whole process and clears its variables at the end.
 */
#include "app/cli.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selfupdate/handover_env.hpp"

namespace tarn::app {
namespace {

using Strings = std::vector<std::string>;

TEST(FindOption, NextArgumentOrJoinedValueWhicheverComesFirst) {
  struct Case {
    Strings args;
    // nullopt means no value was found, which differs from the empty string that `--controller=`
    // gives.
    std::optional<std::string> found;
  };
  // A separate value is taken as it stands, even if it looks like an option. Names must match
  // exactly and in case, so `--controllers=x` is no match.
  for (const Case& c : std::initializer_list<Case>{
           {{"--controller", "wss://a:1"}, "wss://a:1"},
           {{"--controller=wss://a:1"}, "wss://a:1"},
           {{"--controller="}, ""},
           {{"x", "--controller"}, std::nullopt},
           // The first match ends the search, even when it has no value.
           {{"--controller", "--controller=wss://b:2"}, "--controller=wss://b:2"},
           {{"--controller=wss://a:1", "--controller", "wss://b:2"}, "wss://a:1"},
           {{"--controllers=x", "--controller-x", "--Controller", "y"}, std::nullopt},
           {{}, std::nullopt},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(find_option(c.args, "--controller"), c.found);
  }
}

TEST(EnrollOptions, ControllerIsRequiredAndTokenIsReadLazily) {
  // A bare `--controller` with nothing after it gives the same error as leaving the option out.
  for (const Strings& args :
       std::initializer_list<Strings>{{}, {"--controller"}, {"--token", "t"}}) {
    auto r = parse_enroll_options(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "config: enroll needs --controller wss://host:port");
  }
  auto r = parse_enroll_options(Strings{"--controller", "wss://h:1", "--token=tarnenr1__x"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->controller, "wss://h:1");
  // The token comes from a call with a result of its own, apart from the result of the parse.
  EXPECT_EQ(r->read_token().value(), "tarnenr1__x");
}

TEST(EnrollToken, BothFormsOfTokenAndEmptyTokens) {
  const std::string missing =
      "config: enroll needs --token-stdin (or --token for interactive compatibility)";
  struct Case {
    Strings args;
    std::string token;  // empty: the missing-token error
  };
  for (const Case& c : std::initializer_list<Case>{{{"--token", "abc"}, "abc"},
                                                   {{"--token=abc"}, "abc"},
                                                   {{"--token="}, ""},
                                                   {{"--token", ""}, ""},
                                                   {{"--token"}, ""},
                                                   {{}, ""}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = read_enroll_token(c.args);
    // An empty token counts as a missing one, whether written `--token=` or as an empty argument,
    // and so does `--token` at the end of the list.
    if (c.token.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), missing);
    } else {
      EXPECT_EQ(r.value(), c.token);
    }
  }
}

TEST(InstallManifestOptions, ExactOptionsInAnyOrder) {
  const std::string usage =
      "config: unknown install-manifest option '{}' (expected: --from <file> [--own-env K1,K2] "
      "[--reset])";
  // Fills the rejected option into a copy of the usage text, so `usage` keeps its placeholder for
  // the next row.
  auto bad = [&](std::string_view opt) {
    std::string s = usage;
    s.replace(s.find("{}"), 2, opt);
    return s;
  };
  struct Case {
    Strings args;
    std::string error;  // empty: accepted
    std::string from;
    bool reset;
    Strings own_env;
  };
  // A repeated option replaces the earlier value instead of adding to it: own-env A and then C
  // leaves only C. A last option without a value also replaces it, so a trailing `--from` brings
  // back the missing-manifest error and a trailing `--own-env` empties the list. Empty keys are
  // dropped, so `,A,,B,` gives A and B. Unlike find_option, this parser rejects the joined form
  // `--from=a.json`.
  for (const Case& c : std::initializer_list<Case>{
           {{"--from", "a.json"}, "", "a.json", false, {}},
           {{"--from", "a.json", "--from", "b.json"}, "", "b.json", false, {}},
           {{"--reset", "--own-env", ",A,,B,", "--from", "m"}, "", "m", true, {"A", "B"}},
           {{"--own-env", "A", "--own-env", "C", "--from", "m"}, "", "m", false, {"C"}},
           {{"--from", "m", "--own-env", "A", "--own-env"}, "", "m", false, {}},
           {{"--own-env", " A ,B"}, "config: install-manifest needs --from <rendered manifest>"},
           {{"--from", "a", "--from"}, "config: install-manifest needs --from <rendered manifest>"},
           {{}, "config: install-manifest needs --from <rendered manifest>"},
           {{"--from=a.json"}, bad("--from=a.json")},
           {{"--from", "a", "--force"}, bad("--force")},
           {{"--Reset", "--from", "a"}, bad("--Reset")},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse_install_manifest_options(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
      // An error leaves no options to look at, so the field checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->from, c.from);
    EXPECT_EQ(r->reset, c.reset);
    EXPECT_EQ(r->own_env, c.own_env);
  }
  // Keys are not trimmed.
  auto spaced = parse_install_manifest_options(Strings{"--from", "m", "--own-env", " A ,B"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(spaced->own_env, (Strings{" A ", "B"}));
}

TEST(HandoverEnv, AllFourVariablesValidOrNothing) {
  struct Case {
    const char* generation;
    const char* token;
    const char* port;
    const char* pid;
    bool present;
  };
  // The port must lie in 1 to 65535, so 0 and 65536 fail, while a leading plus is accepted. The
  // pid must be positive, free of trailing characters and in range, which 99999999999 is not. One
  // bad variable is enough to lose the whole result.
  for (const Case& c : std::initializer_list<Case>{
           {"g7", "tok", "48701", "4242", true},
           {"g7", "tok", "+48701", "4242", true},
           {nullptr, "tok", "48701", "4242", false},
           {"g7", nullptr, "48701", "4242", false},
           {"g7", "tok", nullptr, "4242", false},
           {"g7", "tok", "48701", nullptr, false},
           {"g7", "", "48701", "4242", false},
           {"g7", "tok", "0", "4242", false},
           {"g7", "tok", "65536", "4242", false},
           {"g7", "tok", "port", "4242", false},
           {"g7", "tok", "48701", "0", false},
           {"g7", "tok", "48701", "-5", false},
           {"g7", "tok", "48701", "12x", false},
           {"g7", "tok", "48701", "99999999999", false},
       }) {
    SCOPED_TRACE(testing::Message() << (c.port ? c.port : "-") << " " << (c.pid ? c.pid : "-"));
    // A null value unsets the variable, while an empty string sets it to nothing; the table has
    // rows for both. As each row sets or unsets all four, nothing carries over from the row
    // before.
    auto set = [](const char* name, const char* v) {
      if (v) {
        ::setenv(name, v, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set(selfupdate::kHandoverGenerationVar, c.generation);
    set(selfupdate::kHandoverTokenVar, c.token);
    set(selfupdate::kHandoverGatewayPortVar, c.port);
    set(selfupdate::kHandoverOldPidVar, c.pid);
    auto env = selfupdate::read_handover_env();
    EXPECT_EQ(env.has_value(), c.present);
    if (env) {
      EXPECT_EQ(env->generation, "g7");
      EXPECT_EQ(env->token, "tok");
      EXPECT_EQ(env->gateway_port, 48701);
      EXPECT_EQ(env->old_pid, 4242);
    }
  }
  // Without this, later tests in the same process, and any children they start with its
  // environment, would see the last row's values.
  for (const char* v : {selfupdate::kHandoverGenerationVar, selfupdate::kHandoverTokenVar,
                        selfupdate::kHandoverGatewayPortVar, selfupdate::kHandoverOldPidVar}) {
    ::unsetenv(v);
  }
}

}  // namespace
}  // namespace tarn::app
