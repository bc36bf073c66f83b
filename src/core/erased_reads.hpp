// A stream's reads handed on with one buffer type and a type-erased handler. Beast's HTTP
// reads are compiled per parser, stream and completion type, and each of them compiles the
// stream's own read operations again (the TLS layer, the timed TCP stream); read through
// this view, those operations are compiled once per stream type.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace tarn::core {

// The completion of one read, its type erased. Its executor is the one the caller's handler
// would have run on, taken when the read starts: the stream completes through it, then
// calls the handler inside directly, as it would have called the caller's.
class ErasedReadHandler {
 public:
  using Inner = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;
  using allocator_type = Inner::allocator_type;

  ErasedReadHandler(Inner inner, executor_type ex) : inner_(std::move(inner)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return inner_.get_cancellation_slot();
  }
  allocator_type get_allocator() const noexcept { return inner_.get_allocator(); }

  void operator()(boost::system::error_code ec, std::size_t n) { std::move(inner_)(ec, n); }

 private:
  Inner inner_;
  executor_type ex_;
};

template <class Stream>
class ErasedReads {
 public:
  using executor_type = typename Stream::executor_type;

  explicit ErasedReads(Stream& stream) : stream_(&stream) {}

  executor_type get_executor() noexcept { return stream_->get_executor(); }

  // Into the first buffer with room: what the TLS layer reads into anyway, and the only
  // buffer Beast's parsers give (a flat buffer's free room).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler, stream_->get_executor());
          read_some(into, ErasedReadHandler(std::move(handler), std::move(ex)));
        },
        token, first);
  }

 private:
  void read_some(boost::asio::mutable_buffer into, ErasedReadHandler handler) {
    stream_->async_read_some(into, std::move(handler));
  }

  Stream* stream_;
};

}  // namespace tarn::core
