// HTTP/1.1 messages as Beast's serializer puts them on the wire, made in memory. A caller
// then sends plain bytes through one write of its own: Beast's asynchronous HTTP writes are
// compiled once per stream, body and completion type, and each pulls in the stream's whole
// stack of write operations for every buffer sequence the serializer can hand out. The
// serializer itself is not used either (its buffer variants cost more to compile than the
// little it does for a string or empty body): the header comes from the fields' own
// writer, as the serializer takes it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarn::core {

template <class Buffers>
void append_buffer_bytes(std::string& out, const Buffers& buffers) {
  for (const auto b : boost::beast::buffers_range_ref(buffers)) {
    out.append(static_cast<const char*>(b.data()), b.size());
  }
}

// The start line, the fields and the blank line that ends them.
template <bool IsRequest, class Fields>
std::string http_header_wire_text(const boost::beast::http::header<IsRequest, Fields>& h) {
  std::optional<typename Fields::writer> writer;
  if constexpr (IsRequest) {
    writer.emplace(h, h.version(), h.method());
  } else {
    writer.emplace(h, h.version(), h.result_int());
  }
  std::string text;
  append_buffer_bytes(text, writer->get());
  return text;
}

// The message's bytes; only its header when `header_only`. String and empty bodies: the
// body as it is, or as one chunk and the last chunk when the message is chunked.
template <bool IsRequest, class Body, class Fields>
std::string http_wire_text(const boost::beast::http::message<IsRequest, Body, Fields>& msg,
                           bool header_only = false) {
  namespace http = boost::beast::http;
  static_assert(std::is_same_v<Body, http::string_body> || std::is_same_v<Body, http::empty_body>);
  std::string text = http_header_wire_text(msg.base());
  if (header_only) return text;
  if constexpr (std::is_same_v<Body, http::string_body>) {
    if (!msg.chunked()) return text.append(msg.body());
    if (!msg.body().empty()) {
      append_buffer_bytes(text, http::make_chunk(boost::asio::buffer(msg.body())));
    }
  }
  if (msg.chunked()) append_buffer_bytes(text, http::make_chunk_last());
  return text;
}

// The buffers that put a string-body message on the wire in the order the serializer hands
// them to the stream: the header, kept in `head`, then the body where it lies (no body when
// `header_only`; a chunked message whole, as text in `head`).
template <bool IsRequest>
std::vector<boost::asio::const_buffer> http_wire_buffers(
    const boost::beast::http::message<IsRequest, boost::beast::http::string_body>& msg,
    bool header_only, std::string& head) {
  if (!header_only && msg.chunked()) {
    head = http_wire_text(msg);
    return {boost::asio::buffer(head)};
  }
  head = http_header_wire_text(msg.base());
  if (header_only || msg.body().empty()) return {boost::asio::buffer(head)};
  return {boost::asio::buffer(head), boost::asio::buffer(msg.body())};
}

}  // namespace tarn::core
