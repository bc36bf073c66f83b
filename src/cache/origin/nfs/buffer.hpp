// Received bytes of the origin client. A reply record grows without its new room being
// zero-filled first, and READ data stays in the record it arrived in: a range is handed on as
// pieces of those records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace tarn::cache::nfs {

// A growable byte buffer. Growth leaves the new room uninitialised (a READ reply's megabyte
// is overwritten by the socket at once), and emptying or shrinking it costs nothing per byte:
// a vector with a custom allocator constructs and destroys every char one at a time, a
// megabyte-long loop that only the higher optimisation levels remove.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& o) noexcept
      : data_(std::move(o.data_)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  char* begin() { return data(); }
  char* end() { return data() + size_; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Room for n bytes in all; the bytes held stay.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto room = std::make_unique_for_overwrite<char[]>(n);
    if (size_ > 0) std::memcpy(room.get(), data_.get(), size_);
    data_ = std::move(room);
    capacity_ = n;
  }
  // Bytes past the old size are left as they are.
  void resize(std::size_t n) {
    if (n > capacity_) reserve(std::max(n, 2 * capacity_));
    size_ = n;
  }
  void clear() { size_ = 0; }
  void append(const char* bytes, std::size_t n) {
    const std::size_t old = size_;
    resize(old + n);
    if (n > 0) std::memcpy(data_.get() + old, bytes, n);
  }
  void push_back(char c) { append(&c, 1); }
  void assign(const char* first, const char* last) {
    clear();
    append(first, static_cast<std::size_t>(last - first));
  }
  void swap(ByteBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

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
