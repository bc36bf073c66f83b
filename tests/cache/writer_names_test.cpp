// A writer's id names its staging directories in the shared origin: always as one plain path
// component, never one that leads out of the hub, and two ids never share a name.
#include "cache/writer_names.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cache/roots.hpp"

namespace tarn::cache {
namespace {

// An id is kept only if it can stand as a directory name by itself. What fails here is one
// character too long, empty, a dot name, or holds a slash, a NUL or a space. "h.0123" looks
// harmless but is hashed too, since an id kept in that form could equal another id's hashed name.
TEST(WriterNames, AnIdThatCouldLeaveTheHubIsHashedIntoOnePlainComponent) {
  struct Case {
    std::string_view id;
    bool kept;
  };
  // One past the longest id kept; its 64-character prefix is in the table as well, so the limit is
  // checked from both sides.
  const std::string long_id(65, 'a');
  std::set<std::string> parts;
  for (const Case& c : std::initializer_list<Case>{{"node-1", true},
                                                   {"Node_2", true},
                                                   {std::string_view(long_id).substr(0, 64), true},
                                                   {long_id, false},
                                                   {"", false},
                                                   {".", false},
                                                   {"..", false},
                                                   {"../../etc", false},
                                                   {"a/b", false},
                                                   {"h.0123", false},
                                                   {std::string_view("a\0b", 3), false},
                                                   {"node 1", false}}) {
    SCOPED_TRACE(std::string(c.id));
    const std::string part = writer_name_part(c.id);
    EXPECT_TRUE(is_plain_name(part)) << part;
    EXPECT_EQ(part.find('/'), std::string::npos);
    EXPECT_LE(part.size(), 64u);
    if (c.kept) {
      EXPECT_EQ(part, c.id);
    } else {
      EXPECT_TRUE(part.starts_with("h.")) << part;
    }
    // insert reports false for a name already in the set, so a collision between kept and hashed
    // ids fails as well.
    EXPECT_TRUE(parts.insert(part).second) << "two ids share " << part;
  }
}

TEST(WriterNames, OnlyANamedWriterChangesTheName) {
  EXPECT_EQ(writer_staging_path("/o/hub/models--a--b.staging-tmp", std::nullopt),
            std::filesystem::path("/o/hub/models--a--b.staging-tmp"));
  EXPECT_EQ(writer_staging_path("/o/hub/models--a--b.staging-tmp", std::string("node-1")),
            std::filesystem::path("/o/hub/models--a--b.staging-tmp.writer-node-1"));
  // With the unchanged parent /o/hub, the "../y" in the id has added no path component.
  EXPECT_EQ(writer_staging_path("/o/hub/x", std::string("../y")).parent_path(),
            std::filesystem::path("/o/hub"));
}

}  // namespace
}  // namespace tarn::cache
