#include "cache/chunk_copier.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/copy.hpp"

namespace tarn::cache {

namespace {

// Whether a byte move refused these two files as such (another way may still work), rather
// than failing on the data.
bool refused(ssize_t result) {
  const auto err = static_cast<int>(-result);
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

ssize_t ChunkCopier::copy(int in, int out, off_t& in_off, off_t& out_off, std::size_t len) {
  if (way_ == Way::Range) {
    const ssize_t n = ops_.copy_file_range(in, &in_off, out, &out_off, len);
    if (n >= 0 || !refused(n)) return n;
    way_ = Way::Sendfile;
  }
  if (way_ == Way::Sendfile) {
    // sendfile writes at the destination's file position, which a resumed copy or an
    // earlier way did not necessarily leave at `out_off`.
    if (::lseek(out, out_off, SEEK_SET) < 0) return -errno;
    const ssize_t n = ops_.sendfile(out, in, &in_off, len);
    if (n >= 0) {
      out_off += n;
      return n;
    }
    if (!refused(n)) return n;
    way_ = Way::ReadWrite;
  }
  if (buf_.empty()) buf_.resize(kCopyChunkBytes);
  const ssize_t n = ::pread(in, buf_.data(), std::min(len, buf_.size()), in_off);
  if (n <= 0) return n < 0 ? -errno : 0;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w =
        ::pwrite(out, buf_.data() + done, static_cast<std::size_t>(n - done), out_off);
    if (w < 0) return -errno;
    done += w;
    out_off += w;
  }
  in_off += n;
  return n;
}

}  // namespace tarn::cache
