// One NFS procedure of an origin session, coded with libnfs's codecs: the arguments
// encoded, the bounded call made, the reply decoded. Internal to the origin client.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cache/origin/nfs/rpc.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/xdr.hpp"

namespace tarn::cache::nfs {

// Room a reply may take beyond the bulk data its call asked for.
inline constexpr std::size_t kReplySlack = 64 * 1024;

template <class T>
std::vector<char> encode_args(xdr::Codec<T> codec, const T& value, std::size_t capacity) {
  auto bytes = xdr::encode(codec, value, capacity);
  // Arguments are built from sizes the caller knows; not fitting is a bug.
  if (!bytes) throw std::logic_error("XDR arguments did not fit their buffer");
  return std::move(*bytes);
}

template <class Res>
using Reply = std::unique_ptr<xdr::Decoded<Res>>;

// Encodes `args`, makes the bounded call and decodes the reply ("nfs origin {op}: garbage
// reply" when it does not decode). `bulk` is the data the reply may carry beyond the slack.
template <class Args, class Res>
rt::Awaitable<OriginResult<Reply<Res>>> call_proc(NfsOriginSession& s, std::string_view operation,
                                                  std::uint32_t procedure,
                                                  xdr::Codec<Args> args_codec, const Args& args,
                                                  std::size_t args_capacity,
                                                  xdr::Codec<Res> res_codec, std::size_t bulk = 0) {
  auto bytes = encode_args(args_codec, args, args_capacity);
  auto reply = co_await nfs_call(s, operation, procedure, std::move(bytes), bulk + kReplySlack);
  if (!reply) co_return std::unexpected(reply.error());
  auto decoded = xdr::decode(res_codec, std::move(reply->record), reply->result);
  if (!decoded) {
    co_return std::unexpected(OriginError{fmt::format("nfs origin {}: garbage reply", operation)});
  }
  co_return decoded;
}

// A decoded result's status, read as the word it holds (see xdr::word).
template <class Res>
std::uint32_t status_of(const Res& result) {
  return xdr::word(result.status);
}

inline std::string status_text(std::uint32_t status) {
  return nfs3_status_name(Nfs3Status{status});
}

}  // namespace tarn::cache::nfs
