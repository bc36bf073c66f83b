// Comparing two files' bytes without holding either in memory.
#pragma once

#include <filesystem>

namespace tarn::test {

// Whether two files hold the same bytes (false when either cannot be read). They are compared
// a block at a time, and files of different sizes are not read at all: the sanitizer tree's
// executables are hundreds of megabytes, and reading one whole into a string there costs
// seconds of copying and page faults, which a test that waits for a file to change would pay
// on every look.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tarn::test
