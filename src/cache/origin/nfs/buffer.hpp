// Received bytes of the origin client. A reply record grows without its new room being
// zero-filled first (a READ reply's megabyte is overwritten by the socket at once), and READ
// data stays in the record it arrived in: a range is handed on as pieces of those records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarn::cache::nfs {

// An allocator whose value-initialisation (resize, the count constructor) leaves bytes
// uninitialised; construction with a value behaves as std::allocator's.
template <class T, class Base = std::allocator<T>>
class UninitAllocator : public Base {
  using Traits = std::allocator_traits<Base>;

 public:
  template <class U>
  struct rebind {
    using other = UninitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };
  using Base::Base;
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<char, UninitAllocator<char>>;

// Large reply records handed back for reuse once their bytes are written, so that a long
// read keeps receiving into memory it already has instead of the allocator returning and
// the kernel faulting in (and zeroing) fresh pages for every megabyte. Shared between the
// connections that fill buffers and the writer that gives them back.
class BufferPool {
 public:
  // Keeps at most `keep` buffers waiting; more given back are freed.
  explicit BufferPool(std::size_t keep) : keep_(keep) {}
  // A waiting buffer, emptied with its room kept; an empty one when none waits.
  ByteBuffer take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    ByteBuffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(ByteBuffer b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ByteBuffer> free_;
  std::size_t keep_;
};

}  // namespace tarn::cache::nfs

namespace tarn::cache {

// Part of a received record: `size` bytes from `offset`.
struct NfsBytesPiece {
  nfs::ByteBuffer record;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::span<const char> bytes() const { return {record.data() + offset, size}; }
};

// The bytes of a range, in order, as the pieces of the records they arrived in.
struct NfsBytes {
  std::vector<NfsBytesPiece> pieces;

  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p.size;
    return n;
  }
  // One contiguous copy, for callers that want plain bytes.
  std::vector<char> flatten() const {
    std::vector<char> out;
    out.reserve(size());
    for (const auto& p : pieces) out.insert(out.end(), p.bytes().begin(), p.bytes().end());
    return out;
  }
};

}  // namespace tarn::cache
