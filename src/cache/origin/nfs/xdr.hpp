// XDR coding of the PORTMAP2, MOUNT3 and NFS3 messages through libnfs's generated codecs.
// Only the origin client's own .cpp files (and its test peers) include this: the C headers
// bring short global names (CALL, REPLY, SUCCESS, TRUE) that nothing else should see.
#pragma once

#include <nfsc/libnfs-zdr.h>
// The generated headers follow the codec header.
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw-portmap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cache/origin/nfs/buffer.hpp"

namespace tarn::cache::nfs::xdr {

// Big-endian words of the RPC framing (record marks, message headers).
inline void put_u32(std::vector<char>& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline std::uint32_t get_u32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

template <class T>
using Codec = uint32_t (*)(ZDR*, T*);

// Encodes one value; nullopt when it does not fit in `capacity` bytes.
template <class T>
std::optional<std::vector<char>> encode(Codec<T> codec, const T& value, std::size_t capacity) {
  std::vector<char> buf(capacity);
  ZDR z;
  libnfs_zdrmem_create(&z, buf.data(), static_cast<uint32_t>(buf.size()), ZDR_ENCODE);
  // The codecs take a non-const pointer for both directions; encoding only reads it.
  bool ok = codec(&z, const_cast<T*>(&value));
  buf.resize(libnfs_zdr_getpos(&z));
  libnfs_zdr_destroy(&z);
  if (!ok) return std::nullopt;
  return buf;
}

// libnfs's decoder copies fixed-size opaque fields (the 8-byte verifiers) without checking
// them against the end of its buffer. Every buffer decoded from keeps this much allocated room
// past its bytes so that such a copy stays inside the allocation, and a decode that ended past
// the bytes fails.
inline constexpr std::size_t kDecodeOverread = 16;

// A decoded value together with what it points into: opaque data and handles alias the
// received bytes, strings and lists live in the decoder's allocations.
template <class T, class Bytes = ByteBuffer>
class Decoded {
 public:
  explicit Decoded(Bytes bytes, std::size_t offset = 0) : bytes_(std::move(bytes)) {
    std::memset(&value_, 0, sizeof value_);
    if (bytes_.capacity() < bytes_.size() + kDecodeOverread) {
      bytes_.reserve(bytes_.size() + kDecodeOverread);
    }
    libnfs_zdrmem_create(&z_, bytes_.data(), static_cast<uint32_t>(bytes_.size()), ZDR_DECODE);
    libnfs_zdr_setpos(&z_, static_cast<uint32_t>(std::min(offset, bytes_.size())));
  }
  ~Decoded() { libnfs_zdr_destroy(&z_); }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  bool decode(Codec<T> codec) {
    return codec(&z_, &value_) && libnfs_zdr_getpos(&z_) <= bytes_.size();
  }
  T& value() { return value_; }
  const T& value() const { return value_; }
  // The bytes decoded from; opaque data in value() points into them.
  const Bytes& bytes() const { return bytes_; }
  // Hands the bytes on (their storage does not move, so value()'s pointers stay valid while
  // the new owner keeps them); the decoded value must not be used after that.
  Bytes take_bytes() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  ZDR z_;
  T value_;
};

template <class T, class Bytes>
std::unique_ptr<Decoded<T, Bytes>> decode(Codec<T> codec, Bytes bytes, std::size_t offset = 0) {
  auto d = std::make_unique<Decoded<T, Bytes>>(std::move(bytes), offset);
  if (!d->decode(codec)) return nullptr;
  return d;
}

// libnfs decodes whatever 32-bit word arrives into its enum-typed fields (statuses, file
// types, stability levels). Loading a value that is none of the enumeration's from such a field
// is undefined, so these fields are only ever read as the word they hold.
template <class E>
requires std::is_enum_v<E> std::uint32_t word(const E& field) {
  static_assert(sizeof(E) == sizeof(std::uint32_t));
  std::uint32_t v;
  std::memcpy(&v, &field, sizeof v);
  return v;
}

inline nfs_fh3 fh3(const std::vector<std::uint8_t>& handle) {
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(handle.size());
  fh.data.data_val = reinterpret_cast<char*>(const_cast<std::uint8_t*>(handle.data()));
  return fh;
}

inline std::vector<std::uint8_t> handle_of(const nfs_fh3& fh) {
  auto* p = reinterpret_cast<const std::uint8_t*>(fh.data.data_val);
  return std::vector<std::uint8_t>(p, p + fh.data.data_len);
}

}  // namespace tarn::cache::nfs::xdr
