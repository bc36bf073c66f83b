// Moving a file's bytes chunk by chunk with the cheapest way the kernel allows between two
// filesystems, so that a caller can still check what it must between chunks (cancellation,
// free space, pacing).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "cache/publish.hpp"

namespace tarn::cache {

// Moves up to `len` bytes at the two offsets: copy_file_range (shared extents or an
// in-kernel copy), else sendfile (one memory copy where filesystems differ), else read and
// write through a buffer of its own. A refused way is not asked again, so one copier serves a
// whole tree. 0 at the end of the source; -errno on failure.
class ChunkCopier {
 public:
  explicit ChunkCopier(FsOps& ops) : ops_(ops) {}

  ssize_t copy(int in, int out, off_t& in_off, off_t& out_off, std::size_t len);

 private:
  enum class Way { Range, Sendfile, ReadWrite };
  FsOps& ops_;
  Way way_ = Way::Range;
  std::vector<char> buf_;
};

}  // namespace tarn::cache
