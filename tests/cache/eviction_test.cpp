// Eviction advice: the request's payload, the evicted entry and the census refusal.
#include "cache/eviction.hpp"

#include <gtest/gtest.h>

namespace tarn::cache {
namespace {

// The two entries differ in whether a revision is set, so that one payload shows both forms: the
// first has 40 characters, the second std::nullopt.
std::vector<EvictionCandidate> two_candidates() {
  return {{"org/a", std::string(40, 'a'), 1.5, 100, true},
          {"org/b", std::nullopt, 2.0, 200, false}};
}

TEST(EvictionAdvice, RequestPayloadKeysAndAbsentRevision) {
  // The comparison is on the written text, so key order and number format count as well. An absent
  // revision drops its key instead of writing null.
  EXPECT_EQ(json::write(eviction_advice_request_json("n-1-1", "0", 3.25, two_candidates())),
            R"({"requestId":"n-1-1","diskId":"0","neededGb":3.25,"candidates":[)"
            R"({"hfRepo":"org/a","revision":")" +
                std::string(40, 'a') +
                R"(","sizeGb":1.5,"lastUsedAt":100,"owned":true},)"
                R"({"hfRepo":"org/b","sizeGb":2.0,"lastUsedAt":200,"owned":false}]})");
  EXPECT_EQ(json::write(evicted_entry_to_json({"/c/hub/models--a--b", 1.25})),
            R"({"path":"/c/hub/models--a--b","freedGb":1.25})");
  std::expected<int, std::string> failed = std::unexpected(std::string("docker down"));
  EXPECT_EQ(census_unavailable_error(failed).error(),
            "workload census unavailable, nothing deleted: docker down");
  // A success passes through with its value unchanged; a failure gets the prefix checked above.
  EXPECT_EQ(*census_unavailable_error(std::expected<int, std::string>(4)), 4);
}

}  // namespace
}  // namespace tarn::cache
