/*
 * Checks SHA-256 against two published digests, then checks that a hasher fed in pieces agrees
 * with the one-shot function and can be reused.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

namespace tarn::core {
namespace {

TEST(Sha256, PublishedVectorsInLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesHashLikeTheWholeAndTheHasherStartsOverAfterADigest) {
  Sha256 h;
  h.update(std::string_view("a"));
  const unsigned char bc[] = {'b', 'c'};
  h.update(std::span<const unsigned char>(bc));
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
  // No reset call comes between the two digests, so hex_digest itself has to leave h empty.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc")) << "a digest must not carry into the next";
}

}  // namespace
}  // namespace tarn::core
