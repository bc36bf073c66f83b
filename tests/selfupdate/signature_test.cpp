/*
 * Tests the check that ties a downloaded worker build to a release signature. Signatures come from
 * the real minisign tool with the build tree's test key, and the tests then change one part at a
 * time: the artifact, the key, the signature's lines or its trusted comment. The cryptographic
 * check comes first, and only a signature that passes it has its comment read for the release name
 * and build id and compared with a reference build. The last tests cover reading an artifact from
 * disk together with its BLAKE2b digest, and show that verification gives the same answers with
 * that form.
 */
#include "selfupdate/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "identity/pem.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
// A second well-formed commit, for a build that has the same time as kBuild but other contents.
constexpr std::string_view kOtherCommit = "fedcba9876543210fedcba9876543210fedcba98";
// A build id is a 14-digit time, a dash and 40 lower-case hex digits.
const std::string kBuild = "20261212101010-" + std::string(kCommit);
const std::string kWorker = "tarnwell-worker";

// Used to put altered bytes back into a signature or key text, so that the base64 stays valid and
// only the contents are wrong.
std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL: 73 bytes
  // need 4 * 25 + 1 = 101. The returned length leaves out the NUL, so the resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A newline at the end adds no empty last line: "a\nb\n" gives two lines. The tests rely on this
// when they expect a signature file to have four.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // Without a further newline `nl` is npos, and substr cuts the huge length down to what is
    // left.
    lines.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Holds the same artifact twice, as a file for the minisign tool to sign and as a string for the
// verifier, so the two have to stay equal.
class SignatureTest : public ::testing::Test {
 protected:
  SignatureTest() : key_(test::build_tree_release_key()) {
    test::write_text(artifact_path(), artifact_);
  }
  std::filesystem::path artifact_path() const { return dir_ / "tarnwell-worker.incoming"; }
  std::string sign(const std::string& comment, bool legacy = false) {
    return test::minisign_sign(key_, artifact_path(), comment, legacy);
  }
  // The empty default reference sets no lower bound on the build, so tests that are not about
  // downgrades can leave it out.
  std::expected<SignedRelease, std::string> verify(const std::string& sig,
                                                   std::string_view expected = "tarnwell-worker",
                                                   std::string_view reference = "") {
    return verify_release_signature(key_.public_text, artifact_, sig, expected, reference);
  }

  test::TempDir dir_;
  test::MinisignKey key_;
  // The literal is split because "E" is a hex digit and would be taken into the \x7f escape. The
  // 24 is the length of the joined literal, newline included.
  std::string artifact_ = std::string(
                              "\x7f"
                              "ELF worker build bytes\n",
                              24) +
                          std::string(5000, 'x');
};

TEST_F(SignatureTest, TheTestBuildEmbedsTheMinisignMadeKey) {
  ASSERT_FALSE(key_.public_text.empty());
  // 56 base64 characters are 42 bytes: a 2-byte algorithm, an 8-byte key id and the 32-byte
  // Ed25519 key.
  EXPECT_EQ(key_.public_text.size(), 56u);
  EXPECT_EQ(embedded_update_public_key(), key_.public_text);
}

// Searches the two built binaries for the key text. The test key may be only in the binary made
// for tests, since a worker that carried it would accept builds signed with it.
TEST_F(SignatureTest, OnlyTheTestOnlyWorkerCarriesTheTestKey) {
  const std::filesystem::path bin = TARN_BINARY_DIR;
  const std::string shipped = test::read_text(bin / "tarnwell-worker");
  const std::string testkey = test::read_text(bin / "tarnwell-worker-testkey");
  // An empty string would pass the "not found" check below, so both files must have been read
  // first.
  ASSERT_FALSE(shipped.empty());
  ASSERT_FALSE(testkey.empty());
  EXPECT_NE(testkey.find(key_.public_text), std::string::npos);
  EXPECT_EQ(shipped.find(key_.public_text), std::string::npos);
}

// Surrounding blanks and newlines are dropped, and a setting with nothing else in it counts as no
// key rather than as a malformed one.
TEST_F(SignatureTest, KeySettingIsTrimmedAndBlankMeansNone) {
  struct Case {
    std::string setting;
    std::optional<std::string> key;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"  " + key_.public_text + " \n", key_.public_text},
                                   {"\t" + key_.public_text, key_.public_text},
                                   {"", std::nullopt},
                                   {"   ", std::nullopt},
                                   {" \t\n ", std::nullopt}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(normalize_update_public_key(c.setting), c.key);
  }
  // The trimmed setting verifies.
  const auto key = normalize_update_public_key("  " + key_.public_text + "  ");
  ASSERT_TRUE(key);
  auto ok = verify_release_signature(*key, artifact_, sign(kWorker + "@" + kBuild), kWorker, "");
  ASSERT_TRUE(ok) << ok.error();
}

// A prehashed signature covers the BLAKE2b-512 digest of the file and a legacy one the file's
// bytes, so the verifier needs a path for each.
TEST_F(SignatureTest, PrehashedAndLegacySignaturesPass) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = sign(kWorker + "@" + kBuild, legacy);
    ASSERT_FALSE(sig.empty());
    // minisign writes "ED" for prehashed and "Ed" for legacy signatures.
    const auto raw = identity::decode_base64_strict(lines_of(sig).at(1));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->substr(0, 2), legacy ? "Ed" : "ED");
    auto r = verify(sig, kWorker, kBuild);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (SignedRelease{kWorker, kBuild}));
  }
}

// The comment has to read release@build. The name is compared with the expected one, and then the
// build must not be older than the reference. These signatures are all genuine, so each error
// comes from the comment's contents.
TEST_F(SignatureTest, TrustedCommentRules) {
  struct Case {
    std::string comment;
    std::string expected_release;
    std::string reference;
    std::string error;  // empty: passes
    std::string build = {};
  };
  // One second before the time in kBuild, the smallest step that counts as older.
  const std::string old_time = "20261212101009";
  const std::string dirty = kBuild + "-dirty";
  // The malformed ids each break one part: an upper-case digit, 39 or 41 commit digits, a 13-digit
  // time, a doubled "-dirty". Only the time decides on a downgrade, so another commit with the
  // same time passes, and so does a dirty build of the same commit.
  const std::vector<Case> cases = {
      {kWorker + "@" + dirty, kWorker, kBuild, "", dirty},
      {"tarnwell-worker " + kBuild, kWorker, "",
       "signature is not bound to a release (trusted comment tarnwell-worker " + kBuild + ")"},
      {kWorker + "@20261212101010-0123456789ABCDEF0123456789abcdef01234567", kWorker, "",
       "signature binds no build id (trusted comment "
       "tarnwell-worker@20261212101010-0123456789ABCDEF0123456789abcdef01234567)"},
      {kWorker + "@20261212101010-" + std::string(kCommit.substr(1)), kWorker, "",
       "signature binds no build id (trusted comment tarnwell-worker@20261212101010-" +
           std::string(kCommit.substr(1)) + ")"},
      {kWorker + "@20261212101010-" + std::string(kCommit) + "8", kWorker, "",
       "signature binds no build id (trusted comment tarnwell-worker@20261212101010-" +
           std::string(kCommit) + "8)"},
      {kWorker + "@2026121210101-" + std::string(kCommit), kWorker, "",
       "signature binds no build id (trusted comment tarnwell-worker@2026121210101-" +
           std::string(kCommit) + ")"},
      {kWorker + "@" + dirty + "-dirty", kWorker, "",
       "signature binds no build id (trusted comment tarnwell-worker@" + dirty + "-dirty)"},
      {kWorker + "@" + kBuild, "tarnwell-bench", "",
       "signature is for tarnwell-worker, not tarnwell-bench"},
      {kWorker + "@" + old_time + "-" + std::string(kCommit), kWorker, kBuild,
       "downgrade refused: signed tarnwell-worker build " + old_time + "-" + std::string(kCommit) +
           " is older than " + kBuild},
      {kWorker + "@" + old_time + "-" + std::string(kCommit) + "-dirty", kWorker, kBuild,
       "downgrade refused: signed tarnwell-worker build " + old_time + "-" + std::string(kCommit) +
           "-dirty is older than " + kBuild},
      // Same build time, another commit: not a downgrade.
      {kWorker + "@20261212101010-" + std::string(kOtherCommit), kWorker, kBuild, "",
       "20261212101010-" + std::string(kOtherCommit)},
      // An empty or short reference admits every build.
      {kWorker + "@" + old_time + "-" + std::string(kCommit), kWorker, "", "",
       old_time + "-" + std::string(kCommit)},
      {kWorker + "@" + old_time + "-" + std::string(kCommit), kWorker, "2026", "",
       old_time + "-" + std::string(kCommit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const std::string sig = sign(c.comment);
    // An empty text means that minisign itself failed, which would otherwise look like a
    // verification error.
    ASSERT_FALSE(sig.empty());
    auto r = verify(sig, c.expected_release, c.reference);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->release, kWorker);
      EXPECT_EQ(r->build, c.build);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(SignatureTest, AnotherKeyOrAChangedByteFailsBeforeTheCommentIsRead) {
  // A valid key pair that is not the one the verifier is given, so its signatures are well formed
  // but have to be refused.
  const auto other = test::make_minisign_key(dir_.path());
  ASSERT_FALSE(other.public_text.empty());
  // A comment that would fail later on is never looked at.
  for (const std::string& comment : {kWorker + "@" + kBuild, std::string("no release here")}) {
    SCOPED_TRACE(comment);
    for (bool legacy : {false, true}) {
      const std::string by_other = test::minisign_sign(other, artifact_path(), comment, legacy);
      ASSERT_FALSE(by_other.empty());
      auto r = verify(by_other, kWorker, kBuild);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "signature verification failed");

      const std::string good = sign(comment, legacy);
      std::string changed = artifact_;
      // Flips one bit in the padding, turning an "x" into a "y"; the length stays the same.
      changed[changed.size() / 2] ^= 0x01;
      auto c = verify_release_signature(key_.public_text, changed, good, kWorker, kBuild);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), "signature verification failed");
    }
  }
  // A trusted comment changed after signing breaks the global signature.
  auto lines = lines_of(sign(kWorker + "@" + kBuild));
  // Only the comment line is replaced, so the signature over the artifact still holds. The fourth
  // line, which signs the comment as well, is what has to catch the change.
  lines[2] = "trusted comment: " + kWorker + "@20991231235959-" + std::string(kCommit);
  const std::string forged = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n";
  auto f = verify(forged, kWorker, kBuild);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "signature verification failed");
}

// A text that cannot be parsed gets an error of its own, apart from a failed check, and the
// message tells a bad signature from a bad embedded key.
TEST_F(SignatureTest, MalformedSignatureAndKeyTexts) {
  const auto lines = lines_of(sign(kWorker + "@" + kBuild));
  ASSERT_EQ(lines.size(), 4u);
  auto raw = identity::decode_base64_strict(lines[1]);
  ASSERT_TRUE(raw);
  std::string other_alg = *raw;
  // The first two bytes name the algorithm, so this leaves the length and the encoding right and
  // makes only the algorithm unknown.
  other_alg[0] = 'X';
  const auto join = [](std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  constexpr std::string_view kEncoding =
      "invalid signature format: Invalid encoding in minisign data";
  struct Case {
    std::string name;
    std::string signature;
    std::string error;
  };
  // The lengths are each one byte short: 73 of the 74 signature bytes and 63 of the 64 global
  // ones. Cutting 8 characters off the third line removes "trusted " and leaves "comment: ".
  const std::vector<Case> cases = {
      {"three lines", join({lines[0], lines[1], lines[2]}), std::string(kEncoding)},
      {"bad base64", join({lines[0], "!!!" + lines[1].substr(3), lines[2], lines[3]}),
       std::string(kEncoding)},
      {"short signature", join({lines[0], base64(raw->substr(0, 73)), lines[2], lines[3]}),
       std::string(kEncoding)},
      {"no trusted prefix", join({lines[0], lines[1], lines[2].substr(8), lines[3]}),
       std::string(kEncoding)},
      {"short global", join({lines[0], lines[1], lines[2], base64(std::string(63, 'g'))}),
       std::string(kEncoding)},
      {"other algorithm", join({lines[0], base64(other_alg), lines[2], lines[3]}),
       "invalid signature format: This signature algorithm is not supported by this "
       "implementation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.signature);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  auto key_raw = identity::decode_base64_strict(key_.public_text);
  ASSERT_TRUE(key_raw);
  std::string other_key_alg = *key_raw;
  other_key_alg[1] = 'x';
  const std::string good = join({lines[0], lines[1], lines[2], lines[3]});
  // Case is used again for key texts: here its `signature` field holds the public key, and the
  // signature is the good one throughout. The short key has 41 of its 42 bytes.
  for (const Case& c :
       std::vector<Case>{{"not base64", "not a key",
                          "embedded public key invalid: Invalid encoding in minisign data"},
                         {"short key", base64(key_raw->substr(0, 41)),
                          "embedded public key invalid: Invalid encoding in minisign data"},
                         {"other key algorithm", base64(other_key_alg),
                          "embedded public key invalid: This signature algorithm is not supported "
                          "by this implementation"}}) {
    SCOPED_TRACE(c.name);
    auto r = verify_release_signature(c.signature, artifact_, good, kWorker, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tarn::selfupdate

namespace tarn::selfupdate {
namespace {

// Works out the digest without the code under test, so that the two can be compared.
std::string openssl_blake2b512(std::string_view bytes) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_blake2b512(), nullptr);
  out.resize(len);
  return out;
}

// Sizes around the reader's 4 MiB hand-over step, checked against OpenSSL's BLAKE2b.
TEST_F(SignatureTest, ReadArtifactDigestsExactlyTheBytesRead) {
  // Nothing, a single byte, exactly one step, and 9 MiB + 3, which is two full steps and a
  // remainder of 1 MiB + 3.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4} << 20, (std::size_t{9} << 20) + 3}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Neighbouring bytes always differ, so a dropped or shifted byte shows in the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    const auto path = dir_ / "artifact.bin";
    test::write_text(path, bytes);
    auto read = read_release_artifact(path, std::size_t{16} << 20);
    ASSERT_TRUE(read) << read.error().to_string();
    // A plain comparison, so that a failure does not print megabytes of binary data as EXPECT_EQ
    // would.
    EXPECT_TRUE(read->bytes == bytes);
    EXPECT_EQ(read->blake2b512, openssl_blake2b512(bytes));
  }
}

TEST_F(SignatureTest, ReadArtifactRefusesWhatReadNamedFileRefuses) {
  test::write_text(dir_ / "over", std::string(17, 'x'));
  test::write_text(dir_ / "exact", std::string(16, 'x'));
  // Nobody ever writes to this FIFO. A reader that opened it in the ordinary blocking way would
  // hang here instead of reporting the file type.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The limit is inclusive: 16 bytes pass at a limit of 16, and the 17-byte file in the table is
  // refused.
  EXPECT_EQ(read_release_artifact(dir_ / "exact", 16).value().bytes, std::string(16, 'x'));
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  for (const Case& c :
       std::initializer_list<Case>{{dir_ / "over", "larger than the limit of 16 bytes"},
                                   {dir_ / "fifo", "not a regular file (a FIFO)"},
                                   {dir_.path(), "not a regular file (a directory)"},
                                   {dir_ / "absent", "No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(c.path.string());
    auto r = read_release_artifact(c.path, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Passes the read artifact, with its bytes and digest, to the verifier in place of a plain string.
// Both signature formats are run, as one depends on the digest and the other on the bytes.
TEST_F(SignatureTest, ReadArtifactVerifiesLikeItsBytes) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = sign(kWorker + "@" + kBuild, legacy);
    auto read = read_release_artifact(artifact_path(), std::size_t{1} << 20);
    ASSERT_TRUE(read);
    auto ok = verify_release_signature(key_.public_text, *read, sig, kWorker, kBuild);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (SignedRelease{kWorker, kBuild}));
    // The signature is checked against what was read: a changed byte fails either way.
    ReleaseArtifact changed = *read;
    changed.bytes[10] ^= 0x01;
    // The digest is worked out again so that it matches the changed bytes. The prehashed check
    // then fails on the new digest and the legacy one on the new bytes, not on a mismatch between
    // the two fields.
    changed.blake2b512 = openssl_blake2b512(changed.bytes);
    auto bad = verify_release_signature(key_.public_text, changed, sig, kWorker, kBuild);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "signature verification failed");
  }
}

}  // namespace
}  // namespace tarn::selfupdate
