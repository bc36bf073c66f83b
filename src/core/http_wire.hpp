// HTTP/1.1 messages as Beast's serializer puts them on the wire, made in memory. A caller
// then sends plain bytes through one write of its own: Beast's asynchronous HTTP writes are
// compiled once per stream, body and completion type, and each pulls in the stream's whole
// stack of write operations for every buffer sequence the serializer can hand out.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <vector>

namespace tarn::core {

// The message's bytes; only its header (up to and including the blank line) when
// `header_only`. For bodies whose writer cannot fail (string, empty): a writer error ends
// the text where it happened.
template <bool IsRequest, class Body, class Fields>
std::string http_wire_text(const boost::beast::http::message<IsRequest, Body, Fields>& msg,
                           bool header_only = false) {
  boost::beast::http::serializer<IsRequest, Body, Fields> sr(msg);
  sr.split(header_only);
  std::string text;
  boost::system::error_code ec;
  const auto done = [&] { return header_only ? sr.is_header_done() : sr.is_done(); };
  while (!done()) {
    std::size_t n = 0;
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
    });
    if (ec) break;
    sr.consume(n);
  }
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
  head = http_wire_text(msg, true);
  if (header_only || msg.body().empty()) return {boost::asio::buffer(head)};
  return {boost::asio::buffer(head), boost::asio::buffer(msg.body())};
}

}  // namespace tarn::core
