/*
 * Pins the rules that turn log text into a failure class, the id of the pattern that matched and
 * an excerpt of the matching line. classify_failure goes through the given patterns in list order
 * and passes over unusable ones; a built-in out-of-memory rule also applies, even with an empty
 * list. validate_failure_patterns covers the same limits but reports the first problem as text
 * instead of skipping it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "health/failure_classifier.hpp"

namespace tarn::health {
namespace {

TEST(FailureClassifier, BuiltinOomRuleNeedsWordBoundaries) {
  struct Case {
    std::string_view log;
    std::optional<std::string_view> excerpt;
  };
  // The underscore in "oom_kill_process" counts as part of the word, and "bloom" has letters in
  // front, so neither holds "oom" as a word. "OutOfMemoryError" lacks the spaces between the
  // words.
  for (const Case& c : std::initializer_list<Case>{
           {"loading\nCUDA error: out of memory\nbye", "CUDA error: out of memory"},
           {"x\r\n  Out Of GPU Memory on device 0\r\n", "Out Of GPU Memory on device 0"},
           {"kernel: OOM killer invoked", "kernel: OOM killer invoked"},
           {"torch.OutOfMemoryError: boom", std::nullopt},
           {"oom_kill_process", std::nullopt},
           {"bloom filter", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.log);
    auto m = classify_failure({}, c.log);
    EXPECT_EQ(m.has_value(), c.excerpt.has_value());
    if (m && c.excerpt) {
      EXPECT_EQ(m->excerpt, *c.excerpt);
      EXPECT_EQ(m->failure_class, "oom");
      // The built-in rule belongs to no listed pattern, so the match carries a class but no id.
      EXPECT_FALSE(m->pattern_id);
    }
  }
}

TEST(FailureClassifier, ListOrderDecidesNotPositionInLog) {
  // Pattern "b" matches on the second line and "a" only near the end of the log, yet "a" wins
  // because it stands first in the list.
  std::vector<FailurePattern> ps = {{"a", "weights missing", "model_load"},
                                    {"b", "cuda oom", "oom"}};
  std::string log = "start\ncuda OOM here\n";
  for (int i = 3; i <= 8; ++i) log += "line " + std::to_string(i) + "\n";
  log += "   Weights Missing for layer 7  \nend";
  auto m = classify_failure(ps, log);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (FailureMatch{"Weights Missing for layer 7", "a", "model_load"}));
}

TEST(FailureClassifier, RecipeOomPatternKeepsItsIdAndSkipsUnusablePatterns) {
  // The log does contain "boom", so the first entry would match if its invalid id did not rule it
  // out. The "mem" entry comes before the built-in rule, which would have matched the same line
  // without an id.
  std::vector<FailurePattern> ps = {
      {"Bad", "boom", "engine_arg"},                  // invalid id
      {"long", std::string(513, 'x'), "engine_arg"},  // too long
      {"broken", "(", "engine_arg"},                  // does not compile
      {"mem", "out of memory", "oom"},
  };
  auto m = classify_failure(ps, "a\n   boom   \nCUDA out of memory\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (FailureMatch{"CUDA out of memory", "mem", "oom"}));
}

TEST(FailureClassifier, OnlyTheFirst32PatternsAreTried) {
  std::vector<FailurePattern> ps;
  for (int i = 0; i < 32; ++i) ps.push_back({"p" + std::to_string(i), "never-here", "unknown"});
  ps.push_back({"late", "boom", "engine_arg"});
  EXPECT_FALSE(classify_failure(ps, "boom"));
  // Removing one filler moves "late" from place 33 to place 32, the last one that is tried.
  ps.erase(ps.begin());
  auto m = classify_failure(ps, "x\n   boom   \ny");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (FailureMatch{"boom", "late", "engine_arg"}));
}

TEST(FailureClassifier, ExcerptIsTheTrimmedLineCutTo300Characters) {
  const std::string line(1000, 'z');
  // Offset 500 lies well inside the long line, but the excerpt starts at the beginning of that
  // line and not at the match.
  EXPECT_EQ(build_failure_excerpt("a\n" + line + "\nb", 500), std::string(300, 'z'));
  // Characters, not bytes: 400 two-byte letters give 300 letters (600 bytes).
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(build_failure_excerpt(wide, 0).size(), 600u);
  EXPECT_EQ(build_failure_excerpt("x\n\t boom \r\ny", 4), "boom");
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(build_failure_excerpt("\xC2\xA0oom\xE3\x80\x80", 2), "oom");
  // Offset 9 is the length of the text, one past its last character, and must still find the line.
  EXPECT_EQ(build_failure_excerpt("only line", 9), "only line");
}

TEST(FailurePatternId, Table) {
  // An id has 1 to 64 characters and starts with a lowercase ASCII letter or a digit; dots,
  // underscores and hyphens may follow.
  for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {"a-b.c_d", true},
           {"0abc", true},
           {std::string(64, 'a'), true},
           {"-abc", false},
           {"Abc", false},
           {"a b", false},
           {"", false},
           {std::string(65, 'a'), false},
           {"caf\xC3\xA9", false},
       }) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_valid_failure_pattern_id(id), ok);
  }
}

TEST(ValidateFailurePatterns, FirstProblemWins) {
  struct Case {
    std::vector<FailurePattern> patterns;
    std::optional<std::string> error;
  };
  // Each entry also has a bad id, a broken expression and a repeated id, so the expected message
  // proves that the count is checked first.
  std::vector<FailurePattern> many(33, {"Bad Id", "(", "oom"});
  for (const Case& c : std::initializer_list<Case>{
           {{}, std::nullopt},
           {{{"a", "x+", "oom"}, {"b", "(?i)y", "model_load"}}, std::nullopt},
           {many, "failurePatterns exceeds 32 entries"},
           {{{"ok", "x", "oom"}, {"Bad", "x", "oom"}}, "failurePatterns[1] has an invalid id"},
           {{{"x", "a", "oom"}, {"x", "b", "oom"}}, "failurePatterns[1] duplicates id x"},
           {{{"x", "", "oom"}}, "failurePatterns[0] has an invalid length"},
           {{{"x", std::string(513, 'a'), "oom"}}, "failurePatterns[0] has an invalid length"},
           {{{"x", std::string(512, 'a'), "oom"}}, std::nullopt},
       }) {
    EXPECT_EQ(validate_failure_patterns(c.patterns), c.error);
  }
  auto e = validate_failure_patterns(std::vector<FailurePattern>{{"x", "(", "oom"}});
  ASSERT_TRUE(e);
  // Compares just the beginning, because the rest is the wording of the underlying regex error.
  EXPECT_TRUE(e->starts_with("failurePatterns[0] is invalid: ")) << *e;
}

TEST(ValidateFailurePatterns, CompiledSizeLimitRefusesHugePrograms) {
  // The text is short, but the nested repeats stand for 100 * 100 * 100 = 1'000'000 copies of "a",
  // so a limit on the pattern's length alone would let it through.
  auto e = validate_failure_patterns(
      std::vector<FailurePattern>{{"big", "(((a{100}){100}){100})", "unknown"}});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->starts_with("failurePatterns[0] is invalid: ")) << *e;
}

TEST(FailureClassifier, PatternsAreCaseInsensitive) {
  auto m = classify_failure(std::vector<FailurePattern>{{"u", "ILLEGAL ARGUMENT", "engine_arg"}},
                            "error: illegal argument --foo");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pattern_id, "u");
}

}  // namespace
}  // namespace tarn::health
