/*
 * Gives literal JSON texts to the staging payload readers and compares the outcome. Each reader
 * yields either a parsed value or an error text. Refused inputs sit in tables that one helper
 * walks, comparing each error text whole, while accepted inputs are checked field by field. The
 * purge rule is a separate check made on an already parsed control.
 */
#include "staging/payloads.hpp"

#include <gtest/gtest.h>

namespace tarn::staging {
namespace {

TEST(StagePayloads, CancelWithOnlyOperationAndStorageReadsWithoutPurge) {
  // The key "extra" is no field of the control: it is passed over, not refused, even with an array
  // as its value.
  auto c = read_stage_control(R"({"operationId":"op","targetStorage":"shared","extra":[1]})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->operation_id, "op");
  EXPECT_EQ(c->target_storage, TargetStorage::Shared);
  EXPECT_FALSE(c->purge);
  EXPECT_FALSE(c->repo_id.has_value());
  EXPECT_FALSE(check_purge_target(*c).has_value());
  // Only the flag changes between the two checks, so the missing repoId is an error just when
  // purge is set.
  c->purge = true;
  EXPECT_EQ(check_purge_target(*c), "repoId is required when purge is true");
}

struct Case {
  std::string name;
  std::string text;
  std::string error;
};

// Reader stays a template parameter because each reader returns a different payload type; only
// has_value() and error() are used on the result. A failed ASSERT leaves this helper alone: the
// remaining cases of that table are skipped, but the calling test goes on to its next table.
template <class Reader>
void expect_refusals(const std::vector<Case>& cases, Reader read) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(StagePayloads, RefusalsCarryTheReaderOrValidationText) {
  const std::string limits_text =
      "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
  // Zero is a valid unsigned number, so it gets past parsing and meets the range rule, whose one
  // text covers both fields. The other three cases fail while the JSON is being read and name the
  // offending value or field.
  const std::vector<Case> limits = {
      {"rate 0", R"({"operationId":"o","maxBytesPerSecond":0,"maxConnections":4})", limits_text},
      {"connections 0", R"({"operationId":"o","maxConnections":0})", limits_text},
      {"negative", R"({"operationId":"o","maxConnections":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"fraction", R"({"operationId":"o","maxConnections":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"repeat", R"({"operationId":"o","maxConnections":1,"maxConnections":2})",
       "duplicate field `maxConnections`"},
  };
  expect_refusals(limits, [](std::string_view t) { return read_stage_limits(t); });
  const std::vector<Case> stage = {
      {"no model", R"({})", "missing field `model`"},
      {"capitalised storage",
       R"({"model":{"hfRepo":"o/m","source":"s","downloadable":true},"targetStorage":"Primary",)"
       R"("operationId":"o"})",
       "unknown variant `Primary`, expected `primary` or `shared`"},
      {"short array", R"([{"hfRepo":"o/m","source":"s","downloadable":true}])",
       "invalid length 1, expected struct StageResourcesPayload with 9 elements"},
      {"nested repeat",
       R"({"model":{"hfRepo":"o/m","hfRepo":"o/n","source":"s","downloadable":true}})",
       "duplicate field `hfRepo`"},
  };
  expect_refusals(stage, [](std::string_view t) { return read_stage_resources(t); });
  const std::vector<Case> describe = {
      {"incomplete repo", R"({"hfRepo":"org","revision":"a"})",
       "hfRepo must be a complete safe repository id"},
      {"dot part", R"({"hfRepo":"org/..","revision":"a"})",
       "hfRepo must be a complete safe repository id"},
      {"control character", R"({"hfRepo":"org/m\u0000","revision":"a"})",
       "hfRepo must not hold control characters"},
      {"short revision", R"({"hfRepo":"org/m","revision":"abc"})",
       "revision must be an exact 40- or 64-character hexadecimal id"},
  };
  expect_refusals(describe, [](std::string_view t) { return read_describe_model_files(t); });
}

TEST(StagePayloads, DefaultsAndNullsReadAsNotGiven) {
  auto l = read_stage_limits(R"({"operationId":"o","maxBytesPerSecond":null,"maxConnections":4})");
  ASSERT_TRUE(l.has_value()) << l.error();
  EXPECT_FALSE(l->max_bytes_per_second.has_value());
  auto p = read_inference_pressure(R"({"active":true})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->mode, "strict");
  EXPECT_FALSE(p->throttled());
  EXPECT_FALSE(p->floor_bytes_per_second.has_value());
  // The positional form: model, engine, three nulls, storage, operation id and two zeros make the
  // nine elements required. A max_connections of 0 is accepted here, while the stage limits refuse
  // it.
  auto s = read_stage_resources(
      R"([{"hfRepo":"o/m","source":"s","downloadable":true},{"dockerImage":"i"},null,null,null,)"
      R"("primary","op",0,0])");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_FALSE(s->direct_download);
  EXPECT_EQ(s->engine->docker_image, "i");
  EXPECT_EQ(s->max_connections, 0u);
  auto e = read_extend_sources(
      R"({"operationId":"o","sources":[{"kind":"peer","baseUrl":"http://p","grant":"g"},)"
      R"({"kind":"upstream","url":"u"}]})");
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_EQ(e->sources.size(), 2u);
  EXPECT_EQ(e->sources[0].base_url, "http://p");
  EXPECT_EQ(e->sources[1].kind, engine::ModelSourceRef::Kind::Upstream);
  // Forty hexadecimal digits in mixed case pass, as do capitals, digits, a dash, a dot and an
  // underscore in the repository id.
  auto d = read_describe_model_files(
      R"({"hfRepo":"Org-1/m.v_2","revision":"0123456789abcdefABCDEF0123456789abcdef01"})");
  EXPECT_TRUE(d.has_value()) << d.error();
}

}  // namespace
}  // namespace tarn::staging
