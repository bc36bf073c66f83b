/*
 * Sets the four handover variables to bare, padded, blank or malformed text and reads them back
 * through read_handover_env, which must give either all four values or nothing. Each row states
 * its inputs and whether a result is due. The variables are scoped to one row, so rows do not
 * affect each other.
 */
#include "selfupdate/handover_env.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace tarn::selfupdate {
namespace {

struct EnvCase {
  const char* generation;
  const char* token;
  const char* port;
  const char* pid;
  bool present;
};

// The old worker writes the four values bare; an operator or a unit file may pad them.
TEST(HandoverEnv, ValuesAreTrimmedBeforeTheyAreChecked) {
  for (const EnvCase& c : {
           // Surrounding whitespace is dropped, Unicode spaces included, and a leading plus is
           // accepted. "48 701" fails because inner spaces stay, and zero is refused as a port or
           // pid.
           EnvCase{"g7", "tok", "48701", "4242", true},
           EnvCase{"  g7\t", "\ntok ", " 48701 ", "\t4242\n", true},
           EnvCase{"\u00a0g7\u2003", "tok", "48701", "4242", true},
           EnvCase{"g7", "tok", " +48701", "4242 ", true},
           EnvCase{"   ", "tok", "48701", "4242", false},
           EnvCase{"g7", "\t\n", "48701", "4242", false},
           EnvCase{"g7", "tok", "  ", "4242", false},
           EnvCase{"g7", "tok", " 0 ", "4242", false},
           EnvCase{"g7", "tok", "48701", " 0", false},
           EnvCase{"g7", "tok", "48 701", "4242", false},
           EnvCase{"g7", "tok", "48701", "42 42", false},
       }) {
    SCOPED_TRACE(testing::Message() << "[" << c.generation << "] [" << c.token << "] [" << c.port
                                    << "] [" << c.pid << "]");
    test::ScopedEnv generation{kHandoverGenerationVar, std::string(c.generation)};
    test::ScopedEnv token{kHandoverTokenVar, std::string(c.token)};
    test::ScopedEnv port{kHandoverGatewayPortVar, std::string(c.port)};
    test::ScopedEnv pid{kHandoverOldPidVar, std::string(c.pid)};
    auto env = read_handover_env();
    ASSERT_EQ(env.has_value(), c.present);
    if (!env) continue;
    EXPECT_EQ(env->generation, "g7");
    EXPECT_EQ(env->token, "tok");
    EXPECT_EQ(env->gateway_port, 48701);
    EXPECT_EQ(env->old_pid, 4242);
  }
}

}  // namespace
}  // namespace tarn::selfupdate
