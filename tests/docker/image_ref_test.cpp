/*
 * Checks how image names move between the form a user writes, the qualified form used for pulling
 * and the short tag the engine lists. Parsing and qualification come first, then the mapping to
 * listed tags and back to the accepted spellings, ending with a round trip that ties the two
 * directions together. The last test covers repository names carried as hex after a "tarn/"
 * prefix. The tables hold plain inputs and expected values, and no engine or registry is
 * contacted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "docker/image_ref.hpp"

namespace tarn::docker {
namespace {

// A first component counts as a registry when it has a dot or a port or is localhost; otherwise
// docker.io is added, and library/ too for a single-part name. So acme/app becomes
// docker.io/acme/app, while localhost/app stays as it is.
TEST(ImageReference, GrammarAndQualification) {
  const std::string digest =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string input;
    ImageReference parsed;
    std::pair<std::string, std::string> pull;
  };
  // A colon before a slash is a port, so registry.local:5000/team/app still gets latest. A digest
  // beats a tag: app:1.0@sha256 drops 1.0, and the pull pair carries the digest in the name with
  // an empty tag. "app:" keeps its empty tag and does not fall back to latest.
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
  // Qualifying twice must give the same name as qualifying once.
  EXPECT_EQ(qualify_docker_reference(qualify_docker_reference("ubuntu")),
            "docker.io/library/ubuntu");
}

// The engine lists Docker Hub images without their domain and "library/": a marker kept only
// under the reference as written was never found by the sweep, which reads the listing.
TEST(ImageReference, EngineListedTagsAndTheSpellingsOfAListedName) {
  const std::string digest =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Listed {
    std::string reference;
    std::string listed;
  };
  // library/ is dropped only before a single-part name, so library/a/b:1 keeps it. A reference
  // with just a digest is listed under the tag tarn-digest, but an explicit tag wins, as org/x:3
  // shows.
  for (const Listed& c : std::vector<Listed>{
           {"docker.io/org/x:1", "org/x:1"},
           {"docker.io/library/ubuntu:22.04", "ubuntu:22.04"},
           {"index.docker.io/library/ubuntu", "ubuntu:latest"},
           {"ubuntu", "ubuntu:latest"},
           {"docker.io/library/a/b:1", "library/a/b:1"},
           {"registry.local:5000/team/app:2", "registry.local:5000/team/app:2"},
           {"localhost/app", "localhost/app:latest"},
           {"docker.io/org/x@" + digest, "org/x:tarn-digest"},
           {"org/x:3@" + digest, "org/x:3"},
           {"host:5000/app@" + digest, "host:5000/app:tarn-digest"},
       }) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(engine_listed_tag(c.reference), c.listed);
  }
  struct Spellings {
    std::string listed;
    std::vector<std::string> spellings;
  };
  // The vectors are compared in order, with the listed name first. ubuntu:latest has six
  // spellings: three name forms, each with and without the tag. A name on another registry has
  // only itself.
  for (const Spellings& c : std::vector<Spellings>{
           {"org/x:1", {"org/x:1", "docker.io/org/x:1"}},
           {"ubuntu:latest",
            {"ubuntu:latest", "docker.io/library/ubuntu:latest", "docker.io/library/ubuntu",
             "ubuntu", "library/ubuntu:latest", "library/ubuntu"}},
           {"org/x@" + digest, {"org/x@" + digest, "docker.io/org/x@" + digest}},
           {"registry.local:5000/app:2", {"registry.local:5000/app:2"}},
       }) {
    SCOPED_TRACE(c.listed);
    EXPECT_EQ(reference_spellings(c.listed), c.spellings);
  }
  // Every reference's listed tag spells it back: the sweep finds the markers stagings wrote.
  for (const std::string& reference :
       {std::string("docker.io/org/x:1"), std::string("ubuntu"), std::string("acme/app:2")}) {
    // For example, ubuntu is listed as ubuntu:latest, whose spellings include plain ubuntu again.
    const auto spellings = reference_spellings(engine_listed_tag(reference));
    EXPECT_NE(std::ranges::find(spellings, reference), spellings.end()) << reference;
  }
}

// The part after the prefix must be whole hex pairs in either case, and the decoded bytes must be
// valid UTF-8: c3a9 passes, but c3 or ff alone does not.
TEST(LanRepository, DecodesOnlyWellFormedHex) {
  struct Case {
    std::string name;
    std::optional<std::string> repository;
  };
  // The two long rows mark the length limit: 510 digits decode to 255 bytes and pass, 512 digits
  // would give 256 and are refused. An empty remainder is refused too.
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
