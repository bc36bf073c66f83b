#include <gtest/gtest.h>

#include "docker/image_ref.hpp"

namespace tarn::docker {
namespace {

TEST(ImageReference, GrammarAndQualification) {
  const std::string digest =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string input;
    ImageReference parsed;
    std::pair<std::string, std::string> pull;
  };
  for (const Case& c : std::vector<Case>{
           {"ubuntu",
            {"docker.io/library/ubuntu", "latest", false},
            {"docker.io/library/ubuntu", "latest"}},
           {"ubuntu:22.04",
            {"docker.io/library/ubuntu", "22.04", false},
            {"docker.io/library/ubuntu", "22.04"}},
           {"docker.io/library/ubuntu:22.04",
            {"docker.io/library/ubuntu", "22.04", false},
            {"docker.io/library/ubuntu", "22.04"}},
           {"acme/app:1", {"docker.io/acme/app", "1", false}, {"docker.io/acme/app", "1"}},
           {"registry.local:5000/team/app",
            {"registry.local:5000/team/app", "latest", false},
            {"registry.local:5000/team/app", "latest"}},
           {"registry.local:5000/team/app:2.1",
            {"registry.local:5000/team/app", "2.1", false},
            {"registry.local:5000/team/app", "2.1"}},
           {"localhost/app", {"localhost/app", "latest", false}, {"localhost/app", "latest"}},
           {"localhost", {"localhost", "latest", false}, {"localhost", "latest"}},
           {"app@" + digest,
            {"docker.io/library/app", digest, true},
            {"docker.io/library/app@" + digest, ""}},
           {"app:1.0@" + digest,
            {"docker.io/library/app", digest, true},
            {"docker.io/library/app@" + digest, ""}},
           {"host:5000/app@" + digest,
            {"host:5000/app", digest, true},
            {"host:5000/app@" + digest, ""}},
           {"app:", {"docker.io/library/app", "", false}, {"docker.io/library/app", ""}},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_image_reference(c.input), c.parsed);
    EXPECT_EQ(canonical_image_reference(c.input), c.pull);
  }
  EXPECT_EQ(qualify_docker_reference(qualify_docker_reference("ubuntu")),
            "docker.io/library/ubuntu");
}

TEST(LanRepository, DecodesOnlyWellFormedHex) {
  struct Case {
    std::string name;
    std::optional<std::string> repository;
  };
  for (const Case& c : std::vector<Case>{
           {"tarn/6c6f63616c2f617070", "local/app"},
           {"tarn/6C6F63616C2F617070", "local/app"},
           {"tarn/c3a9", "\xC3\xA9"},
           {"tarn/61", "a"},
           {"tarn/", std::nullopt},
           {"tarn/616", std::nullopt},
           {"tarn/zz", std::nullopt},
           {"tarn/c3", std::nullopt},
           {"tarn/ff", std::nullopt},
           {"other/61", std::nullopt},
           {"tarn/" + std::string(510, '6'), std::string(255, 'f')},
           {"tarn/" + std::string(512, '6'), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_lan_repository(c.name), c.repository);
  }
}

}  // namespace
}  // namespace tarn::docker
