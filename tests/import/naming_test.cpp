/*
 * Checks how import units get their ids and private models their slugs. For ids, the expected
 * bytes are built by hand, hashed by the openssl command and compared with import_unit_id, so a
 * change of layout or hash shows up against an independent tool, which must be installed. The slug
 * test is a table of names and results.
 */
#include "import/naming.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarn::import {
namespace {

// The identity's input written out by hand: tag, zero byte, then per field an 8-byte
// big-endian length and the bytes.
std::string identity_bytes(std::initializer_list<std::string_view> fields) {
  std::string bytes = "tarnwell-model-import-unit-v1";
  bytes.push_back('\0');
  for (std::string_view f : fields) {
    // Highest byte first: the 10 letters of "repository" are preceded by seven zero bytes and
    // 0x0a.
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(f.size()) >> shift) & 0xff));
    }
    bytes.append(f);
  }
  return bytes;
}

// What the openssl command prints for the bytes.
std::string openssl_sha256(const std::string& bytes) {
  test::TempDir dir;
  const auto file = dir / "input.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  auto run = core::run_captured("openssl", {"dgst", "-sha256", "-r", file.string()});
  EXPECT_TRUE(run && run->exit_code == 0);
  if (!run) return {};
  // With -r the digest comes first on the line, followed by a space and the file name.
  return run->out.substr(0, run->out.find(' '));
}

TEST(ImportUnitId, EqualsOpensslOverTheSameBytes) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string_view kind, first, second, third;
  };
  // Unused fields are passed as empty strings and still add their eight zero length bytes.
  for (const Case& c :
       std::initializer_list<Case>{{"repository", "org/model", rev, ""},
                                   {"gguf_quant", "org/model", rev, "model-q4_k_m.gguf"},
                                   {"raw_weights", "/srv/models/r\xc3\xa9sum\xc3\xa9", "", ""}}) {
    SCOPED_TRACE(c.kind);
    const std::string id = import_unit_id(c.kind, c.first, c.second, c.third);
    EXPECT_EQ(id, openssl_sha256(identity_bytes({c.kind, c.first, c.second, c.third})));
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ImportUnitId, LengthPrefixesKeepFieldsApart) {
  // Simply joined, both sides would read "org/mabc"; only the lengths tell them apart.
  EXPECT_NE(import_unit_id("repository", "org/m", "abc", ""),
            import_unit_id("repository", "org/mabc", "", ""));
  EXPECT_NE(import_unit_id("repository", "org/m", "abc", ""),
            import_unit_id("repository", "org/m", "", "abc"));
}

TEST(PrivateModelSlug, NormalizesTheLastComponent) {
  struct Case {
    std::string_view in, out;
  };
  const std::string hundred(100, 'a');
  const std::string sixty_four(64, 'a');
  // Cutting at 64 characters leaves 63 letters and a trailing dash, which must go too, so the
  // result has 63.
  const std::string cut_at_dash = std::string(63, 'b') + "-c";
  const std::string cut_result(63, 'b');
  // Repeats of one separator shrink to one, as in "a--b", while the mixed run in "a._.b" stays.
  // The Kelvin sign lowercases to a plain k; its literal is split so that the hex escape does not
  // swallow the following e.
  for (const Case& c : std::initializer_list<Case>{
           {"My Model (v2)", "my-model-v2"},
           {"..hidden..file_", "hidden.file"},
           {hundred, sixty_four},
           {"___", "model"},
           {"", "model"},
           {"/srv/models/Llama-3_8B", "llama-3_8b"},
           {"C:\\weights\\Mistral.v0.3", "mistral.v0.3"},
           {"a--b", "a-b"},
           {"a._.b", "a._.b"},
           {"caf\xc3\xa9 au lait", "caf-au-lait"},
           {"\xe2\x84\xaa"
            "elvin",
            "kelvin"},
           {cut_at_dash, cut_result},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(private_model_slug(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarn::import
