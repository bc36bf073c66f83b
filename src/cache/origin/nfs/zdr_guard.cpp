// Bounds checks in front of libnfs's variable-length XDR decoders.
//
// The codecs we use from libnfs (the generated NFSv3 and MOUNT result decoders) read lengths
// and counts off the wire and check them against the buffer with signed 32-bit arithmetic: a
// length near 2^32 wraps that check, the decoder's position turns negative and the next read
// lands far outside the reply. Fixed-size opaque fields (the 8-byte verifiers) are copied with
// no check at all. An NFS server, or anything that answers in its place, would crash the
// worker with one reply.
//
// The generated codecs reach these primitives through the library's own symbol table, so the
// definitions here, in the executable, are the ones they call. Each one refuses, while
// decoding, a length or count that cannot fit in what is left of the buffer, then hands the
// call on to libnfs's own definition. Encoding is passed through untouched.
#include <dlfcn.h>
#include <nfsc/libnfs-zdr.h>

#include <cstdint>
#include <cstdlib>

// Named, not anonymous: this file may be compiled together with others in one unit.
namespace tarn::cache::nfs::zdr_guard {

template <class Fn>
Fn next_definition(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  // Without libnfs's own definition there is nothing to decode with: stop rather than run on.
  if (f == nullptr) std::abort();
  return reinterpret_cast<Fn>(f);
}

bool decoding(const ZDR* z) {
  return z->x_op == ZDR_DECODE;
}

// Bytes left after the decoder's position; nothing when the position is already outside.
std::uint32_t remaining(const ZDR* z) {
  if (z->pos < 0 || z->size < 0 || z->pos > z->size) return 0;
  return static_cast<std::uint32_t>(z->size - z->pos);
}

// The length or count word at the decoder's position, and whether `fits` accepts it for the
// bytes that follow it. A buffer too short to hold the word is left to libnfs to refuse.
template <class Fits>
bool prefix_fits(const ZDR* z, Fits fits) {
  const std::uint32_t left = remaining(z);
  if (left < 4) return z->pos >= 0;
  const auto* p = reinterpret_cast<const unsigned char*>(z->buf) + z->pos;
  const std::uint32_t word = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  return fits(word, left - 4);
}

// An opaque body of n bytes takes n rounded up to whole 4-byte units.
bool body_fits(std::uint32_t n, std::uint32_t left) {
  return n <= left && (n + 3) / 4 <= left / 4;
}

}  // namespace tarn::cache::nfs::zdr_guard

namespace zg = tarn::cache::nfs::zdr_guard;

extern "C" {

bool_t libnfs_zdr_opaque(ZDR* zdrs, char* objp, uint32_t size) {
  static const auto next =
      zg::next_definition<bool_t (*)(ZDR*, char*, uint32_t)>("libnfs_zdr_opaque");
  if (zg::decoding(zdrs) && (zdrs->pos < 0 || size > zg::remaining(zdrs))) return 0;
  return next(zdrs, objp, size);
}

bool_t libnfs_zdr_bytes(ZDR* zdrs, char** bufp, uint32_t* size, uint32_t maxsize) {
  static const auto next =
      zg::next_definition<bool_t (*)(ZDR*, char**, uint32_t*, uint32_t)>("libnfs_zdr_bytes");
  if (zg::decoding(zdrs) && !zg::prefix_fits(zdrs, zg::body_fits)) return 0;
  return next(zdrs, bufp, size, maxsize);
}

bool_t libnfs_zdr_string(ZDR* zdrs, char** strp, uint32_t maxsize) {
  static const auto next =
      zg::next_definition<bool_t (*)(ZDR*, char**, uint32_t)>("libnfs_zdr_string");
  if (zg::decoding(zdrs) && !zg::prefix_fits(zdrs, zg::body_fits)) return 0;
  return next(zdrs, strp, maxsize);
}

bool_t libnfs_zdr_array(ZDR* zdrs, char** arrp, uint32_t* size, uint32_t maxsize, uint32_t elsize,
                        zdrproc_t proc) {
  static const auto next =
      zg::next_definition<bool_t (*)(ZDR*, char**, uint32_t*, uint32_t, uint32_t, zdrproc_t)>(
          "libnfs_zdr_array");
  // Every element takes at least one 4-byte unit on the wire.
  auto count_fits = [](std::uint32_t count, std::uint32_t left) { return count <= left / 4; };
  if (zg::decoding(zdrs) && !zg::prefix_fits(zdrs, count_fits)) return 0;
  return next(zdrs, arrp, size, maxsize, elsize, proc);
}

}  // extern "C"
