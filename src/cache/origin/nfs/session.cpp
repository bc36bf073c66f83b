/*
 * Speaks NFSv3 to an origin. Opening finds the service ports, mounts the export, walks down to the
 * subpath and settles the transfer sizes; lookups, listings and reads then run on the session's
 * client until closing drops it. Range reads go around the single-call path and use the client's
 * send and reply halves, so that several READs are on the wire at once while their bytes are still
 * put together in file order. Transport failures and undecodable replies become error texts, while
 * some procedures hand the server's own status back as a value for the caller to judge.
 */
#include "cache/origin/nfs/session.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

#include "cache/origin/nfs/call.hpp"
#include "cache/origin/nfs/rpc.hpp"
#include "cache/roots.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace asio = boost::asio;
using nfs::call_proc;
using nfs::encode_args;
using nfs::kReplySlack;
using nfs::RpcClient;
using nfs::SourcePort;
using nfs::status_of;

namespace {

constexpr std::string_view kSessionLog = "cache::origin";
constexpr std::uint32_t kGetportProcedure = 3;
constexpr std::uint32_t kTcpProtocol = 6;
// For READDIRPLUS, dircount bounds the names and cookies of a page, maxcount the whole result with
// its handles and attributes.
constexpr std::uint32_t kDirCount = 65536;
constexpr std::uint32_t kMaxCount = 524288;
constexpr std::string_view kNfsv4Hint =
    " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted "
    "path instead)";
// Used when a READ brings no bytes, or reports the end of the file, before the range is complete.
constexpr std::string_view kShortFile = "origin file ended before the planned size";

OriginError session_err(std::string text) {
  return OriginError{std::move(text)};
}

// A status without a name here keeps its number in the text: 99 gives MNT3ERR_99.
std::string mount_status_name(std::uint32_t status) {
  switch (status) {
    case 1:
      return "MNT3ERR_PERM";
    case 2:
      return "MNT3ERR_NOENT";
    case 5:
      return "MNT3ERR_IO";
    case 13:
      return "MNT3ERR_ACCES";
    case 20:
      return "MNT3ERR_NOTDIR";
    case 22:
      return "MNT3ERR_INVAL";
    case 63:
      return "MNT3ERR_NAMETOOLONG";
    case 10004:
      return "MNT3ERR_NOTSUPP";
    case 10006:
      return "MNT3ERR_SERVERFAULT";
  }
  return fmt::format("MNT3ERR_{}", status);
}

// A file type beyond the eight bits NfsAttributes keeps reads as 0, which is no type, rather
// than wrapping onto a real one.
NfsAttributes attributes_of(const fattr3& f) {
  const std::uint32_t type = nfs::xdr::word(f.type);
  return NfsAttributes{static_cast<std::uint8_t>(type <= 0xff ? type : 0), f.mode, f.uid, f.gid,
                       f.size};
}

// NFSv3 lets a server leave attributes out of a successful reply, so an empty result says nothing
// about whether the object exists.
std::optional<NfsAttributes> attributes_of(const post_op_attr& a) {
  if (!a.attributes_follow) return std::nullopt;
  return attributes_of(a.post_op_attr_u.attributes);
}

// ---- opening ------------------------------------------------------------------------

struct Mounted {
  // Kept after the mount is done, because close_nfs_origin sends its UMNT over this connection.
  std::unique_ptr<RpcClient> mount;
  std::unique_ptr<RpcClient> nfs;
  NfsHandle export_root;
};

// Asks the portmapper (protocol version 2) where version 3 of a program listens on TCP. The last
// argument field is a port, which this query leaves unused.
rt::Awaitable<std::expected<std::uint16_t, std::string>> getport(RpcClient& pmap,
                                                                 std::uint32_t program) {
  PMAP2GETPORTargs args{program, 3, kTcpProtocol, 0};
  auto bytes = encode_args(zdr_PMAP2GETPORTargs, args, 64);
  auto reply = co_await pmap.call(nfs::kPortmapProgram, 2, kGetportProcedure, bytes, kReplySlack);
  if (!reply) co_return std::unexpected("portmapper: " + reply.error());
  auto port = nfs::xdr::decode(zdr_u_int, std::move(reply->record), reply->result);
  if (!port) co_return std::unexpected(std::string("portmapper: garbage reply"));
  std::uint32_t p = port->value();
  // A program the portmapper does not know is answered with port 0.
  if (p == 0) {
    co_return std::unexpected(
        fmt::format("portmapper: program {} version 3 not registered (PROG_UNAVAIL)", program));
  }
  // The port arrives as a 32-bit number: 70000 would wrap to 4464 in the cast below, so it is
  // refused here.
  if (p > 65535) co_return std::unexpected(fmt::format("portmapper: bad port {}", p));
  co_return static_cast<std::uint16_t>(p);
}

// One whole attempt with one kind of source port: it finds the mount service, gets the export's
// root handle from it, then connects to the NFS service. The connections share the source kind and
// the credential. A failed attempt closes what it opened as its clients go out of scope, so the
// caller can start over with the other kind.
rt::Awaitable<std::expected<Mounted, std::string>> mount_attempt(std::string address,
                                                                 manifest::SharedOrigin::Nfs origin,
                                                                 SourcePort source) {
  // A uid or gid the origin does not give goes out as 0, the root identity, which many servers map
  // to an unprivileged user.
  auto cred = nfs::auth_unix_body(origin.uid.value_or(0), origin.gid.value_or(0));
  std::unique_ptr<RpcClient> pmap;
  // A configured port is used as it stands. The portmapper is connected on the first port that is
  // missing and the connection is reused for the second, so an origin that gives both ports works
  // without a reachable portmapper.
  auto port_of =
      [&](std::optional<std::uint16_t> given,
          std::uint32_t program) -> rt::Awaitable<std::expected<std::uint16_t, std::string>> {
    if (given) co_return *given;
    if (!pmap) {
      auto c = co_await RpcClient::connect(address, nfs::kPortmapPort, source, cred);
      if (!c) co_return std::unexpected("portmapper: " + c.error());
      pmap = std::move(*c);
    }
    co_return co_await getport(*pmap, program);
  };
  auto mount_port = co_await port_of(origin.mount_port, nfs::kMountProgram);
  if (!mount_port) co_return std::unexpected(mount_port.error());
  auto mount = co_await RpcClient::connect(address, *mount_port, source, cred);
  if (!mount) co_return std::unexpected(mount.error());

  // The XDR routine takes the address of a writable char pointer, hence the local. The 16 bytes
  // beyond the path are more than the length word and up to 3 bytes of padding need.
  char* path = origin.export_path.data();
  auto args = encode_args(zdr_dirpath, path, origin.export_path.size() + 16);
  auto reply = co_await (*mount)->call(nfs::kMountProgram, 3, MOUNT3_MNT, args, kReplySlack);
  if (!reply) co_return std::unexpected(reply.error());
  auto res = nfs::xdr::decode(zdr_mountres3, std::move(reply->record), reply->result);
  if (!res) co_return std::unexpected(std::string("garbage MNT reply"));
  // The status has to be checked first: the handle read below is the union member that exists for
  // MNT3_OK.
  if (nfs::xdr::word(res->value().fhs_status) != MNT3_OK) {
    co_return std::unexpected(mount_status_name(nfs::xdr::word(res->value().fhs_status)));
  }
  const fhandle3& fh = res->value().mountres3_u.mountinfo.fhandle;
  // The handle's bytes belong to the decoded reply, so they are copied out while res is still
  // alive.
  auto* fp = reinterpret_cast<const std::uint8_t*>(fh.fhandle3_val);
  NfsHandle root(fp, fp + fh.fhandle3_len);

  auto nfs_port = co_await port_of(origin.nfs_port, nfs::kNfsProgram);
  if (!nfs_port) co_return std::unexpected(nfs_port.error());
  auto client = co_await RpcClient::connect(address, *nfs_port, source, cred);
  if (!client) co_return std::unexpected(client.error());
  co_return Mounted{std::move(*mount), std::move(*client), std::move(root)};
}

// A literal address is returned in its normal form without asking a resolver. For a name, the
// first IPv4 address wins wherever it stands in the results, and without one the first address of
// the list is taken. One address is chosen here, and both mount attempts use it.
rt::Awaitable<OriginResult<std::string>> resolve_origin_host(const std::string& host) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return literal.to_string();
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (rec)
    co_return std::unexpected(
        session_err(fmt::format("nfs origin: resolve host {}: {}", host, rec.message())));
  std::optional<asio::ip::address> pick;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if (a.is_v4()) {
      pick = a;
      break;
    }
    if (!pick) pick = a;
  }
  if (!pick)
    co_return std::unexpected(session_err(fmt::format("nfs origin: host {} has no address", host)));
  co_return pick->to_string();
}

}  // namespace

// Works on the raw number, so a status outside the known ones still gives a usable text: 10099
// becomes NFS3ERR_10099.
std::string nfs3_status_name(Nfs3Status status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0:
      return "NFS3_OK";
    case 1:
      return "NFS3ERR_PERM";
    case 2:
      return "NFS3ERR_NOENT";
    case 5:
      return "NFS3ERR_IO";
    case 6:
      return "NFS3ERR_NXIO";
    case 13:
      return "NFS3ERR_ACCES";
    case 17:
      return "NFS3ERR_EXIST";
    case 18:
      return "NFS3ERR_XDEV";
    case 19:
      return "NFS3ERR_NODEV";
    case 20:
      return "NFS3ERR_NOTDIR";
    case 21:
      return "NFS3ERR_ISDIR";
    case 22:
      return "NFS3ERR_INVAL";
    case 27:
      return "NFS3ERR_FBIG";
    case 28:
      return "NFS3ERR_NOSPC";
    case 30:
      return "NFS3ERR_ROFS";
    case 31:
      return "NFS3ERR_MLINK";
    case 63:
      return "NFS3ERR_NAMETOOLONG";
    case 66:
      return "NFS3ERR_NOTEMPTY";
    case 69:
      return "NFS3ERR_DQUOT";
    case 70:
      return "NFS3ERR_STALE";
    case 71:
      return "NFS3ERR_REMOTE";
    case 10001:
      return "NFS3ERR_BADHANDLE";
    case 10002:
      return "NFS3ERR_NOT_SYNC";
    case 10003:
      return "NFS3ERR_BAD_COOKIE";
    case 10004:
      return "NFS3ERR_NOTSUPP";
    case 10005:
      return "NFS3ERR_TOOSMALL";
    case 10006:
      return "NFS3ERR_SERVERFAULT";
    case 10007:
      return "NFS3ERR_BADTYPE";
    case 10008:
      return "NFS3ERR_JUKEBOX";
  }
  return fmt::format("NFS3ERR_{}", static_cast<std::uint32_t>(status));
}

std::string lossy_utf8(std::string_view in) {
  return core::utf8_lossy(in);
}

// Defaulted here, where RpcClient is a complete type, because destroying or replacing the
// session's client pointers needs its destructor.
NfsOriginSession::NfsOriginSession() = default;
NfsOriginSession::~NfsOriginSession() = default;
NfsOriginSession::NfsOriginSession(NfsOriginSession&&) noexcept = default;
NfsOriginSession& NfsOriginSession::operator=(NfsOriginSession&&) noexcept = default;

// The caller gets a session only when the mount and the subpath walk both succeeded. A failed
// FSINFO is the one step that does not fail the opening.
rt::Awaitable<OriginResult<NfsOriginSession>> open_nfs_origin(manifest::SharedOrigin::Nfs origin,
                                                              NfsLimits limits) {
  const std::string display = manifest::nfs_origin_url(origin);
  auto address = co_await resolve_origin_host(origin.host);
  if (!address) co_return std::unexpected(address.error());

  // A reserved source port first (servers that insist on one), then any port (servers
  // that refuse them, or a worker that cannot bind one). Only the second failure counts.
  std::optional<Mounted> mounted;
  // The time limit applies to each attempt on its own, so a silent server can hold the opening for
  // twice limits.mount_attempt, besides the name resolution before it.
  for (SourcePort source : {SourcePort::Reserved, SourcePort::Any}) {
    // The origin is copied into the attempt, as a second attempt and the session itself still need
    // it.
    auto attempt = mount_attempt(*address, origin, source);
    auto r = co_await rt::timeout(limits.mount_attempt, std::move(attempt));
    // Two layers: r is empty when the time ran out, and *r holds either the mount or the attempt's
    // error text.
    if (r && *r) {
      mounted = std::move(**r);
      break;
    }
    if (source == SourcePort::Reserved) continue;
    if (!r) {
      co_return std::unexpected(session_err(
          fmt::format("nfs origin: {} did not answer after {}s", display, kNfsMountLimitSeconds)));
    }
    const std::string& text = r->error();
    // The cause is recognised by words in the error text, which come from getport (port 0) and
    // from RpcClient::reply (a refused program or version). Rewording those texts loses the hint,
    // so they have to change together.
    bool v4_only = text.find("PROG_UNAVAIL") != std::string::npos ||
                   text.find("ProgUnavail") != std::string::npos ||
                   text.find("PROG_MISMATCH") != std::string::npos ||
                   text.find("ProgMismatch") != std::string::npos;
    co_return std::unexpected(
        session_err(fmt::format("nfs origin: mount {} failed: {}{}", display, text,
                                v4_only ? kNfsv4Hint : std::string_view{})));
  }

  NfsOriginSession s;
  s.origin = std::move(origin);
  s.limits = limits;
  s.mount_client = std::move(mounted->mount);
  s.client = std::move(mounted->nfs);
  // This has to copy, because the next line moves the handle away. Both handles start out equal;
  // the subpath walk below advances root alone.
  s.export_root = mounted->export_root;
  s.root = std::move(mounted->export_root);

  if (s.origin.subpath) {
    std::string_view rest = *s.origin.subpath;
    // Empty components are passed over, so leading, doubled and trailing slashes do no harm:
    // "a//b/" gives "a", an empty component, then "b", and the loop ends with nothing left.
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string component(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      if (component.empty()) continue;
      auto next = co_await nfs_lookup_path(s, s.root, component);
      if (!next) co_return std::unexpected(next.error());
      // Empty also when the component exists but its attributes say it is not a directory, so this
      // error covers a file in the middle of the subpath too.
      if (!*next) {
        co_return std::unexpected(session_err(fmt::format(
            "nfs origin: subpath component \"{}\" not found under {}", component, display)));
      }
      s.root = std::move(**next);
    }
  }

  // Transfer sizes; any FSINFO failure quietly keeps the defaults.
  s.read_size = s.write_size = kDefaultTransferSize;
  FSINFO3args fa{nfs::xdr::fh3(s.root)};
  auto reply = co_await nfs_call(s, "fsinfo", NFS3_FSINFO, encode_args(zdr_FSINFO3args, fa, 128),
                                 kReplySlack);
  if (reply) {
    auto res = nfs::xdr::decode(zdr_FSINFO3res, std::move(reply->record), reply->result);
    if (res && status_of(res->value()) == NFS3_OK) {
      // A server may report 0, meaning no usable size. Taken literally, it would make send_reads
      // ask for 0 bytes, which nfs_read_collect reports as a file that ended early. Larger answers
      // are cut to kMaxTransferSize.
      auto size = [](std::uint32_t v) {
        return v == 0 ? kDefaultTransferSize : std::min(v, kMaxTransferSize);
      };
      s.read_size = size(res->value().FSINFO3res_u.resok.rtmax);
      s.write_size = size(res->value().FSINFO3res_u.resok.wtmax);
    }
  }
  co_return std::move(s);
}

// Says goodbye to the mount service as a courtesy: neither a refusal nor a missing answer is
// reported, and the connections are dropped after both. A second call finds no mount client and
// sends nothing. Afterwards nfs_call and the range reads answer with a "session closed" error.
rt::Awaitable<void> close_nfs_origin(NfsOriginSession& s) {
  if (s.mount_client) {
    char* path = s.origin.export_path.data();
    auto args = encode_args(zdr_dirpath, path, s.origin.export_path.size() + 16);
    auto umount = s.mount_client->call(nfs::kMountProgram, 3, MOUNT3_UMNT, args, kReplySlack);
    co_await rt::timeout(s.limits.unmount, std::move(umount));
  }
  s.mount_client.reset();
  s.client.reset();
}

// Runs one NFS procedure under the session's call limit. Success means that an RPC reply came
// back, not that the operation worked: the NFS status is still inside the result bytes, and the
// caller has to decode and check it.
rt::Awaitable<OriginResult<nfs::RpcReply>> nfs_call(NfsOriginSession& s, std::string_view operation,
                                                    std::uint32_t procedure, std::vector<char> args,
                                                    std::size_t max_reply) {
  const std::string op(operation);
  if (!s.client)
    co_return std::unexpected(session_err(fmt::format("nfs origin {}: session closed", op)));
  // call() holds just a span of the arguments, so they have to outlive it; as a by-value
  // parameter, args lives in this coroutine's frame until the wait is over.
  auto call = s.client->call(nfs::kNfsProgram, 3, procedure, args, max_reply);
  auto r = co_await rt::timeout(s.limits.call, std::move(call));
  if (!r) {
    co_return std::unexpected(
        session_err(fmt::format("nfs origin {}: no answer after {}s", op, kNfsCallLimitSeconds)));
  }
  if (!*r) co_return std::unexpected(session_err(fmt::format("nfs origin {}: {}", op, r->error())));
  co_return std::move(**r);
}

// Three outcomes: an error, an empty optional when the server says the name does not exist, or the
// handle with whatever attributes came along. Callers must check both layers before they use the
// handle.
rt::Awaitable<OriginResult<std::optional<NfsFound>>> nfs_lookup(NfsOriginSession& s,
                                                                const NfsHandle& dir,
                                                                std::string_view name) {
  // The argument struct points into this copy, which supplies the closing zero byte that a view
  // may lack.
  std::string n(name);
  LOOKUP3args a;
  a.what.dir = nfs::xdr::fh3(dir);
  a.what.name = n.data();
  auto res = co_await call_proc(s, "lookup", NFS3_LOOKUP, zdr_LOOKUP3args, a, 128 + n.size(),
                                zdr_LOOKUP3res);
  if (!res) co_return std::unexpected(res.error());
  const LOOKUP3res& v = (*res)->value();
  if (status_of(v) == NFS3ERR_NOENT) co_return std::nullopt;
  if (status_of(v) != NFS3_OK) {
    co_return std::unexpected(session_err(
        fmt::format("nfs origin lookup {}: {}", n, nfs3_status_name(Nfs3Status{status_of(v)}))));
  }
  co_return NfsFound{nfs::xdr::handle_of(v.LOOKUP3res_u.resok.object),
                     attributes_of(v.LOOKUP3res_u.resok.obj_attributes)};
}

rt::Awaitable<OriginResult<std::optional<NfsHandle>>> nfs_lookup_path(NfsOriginSession& s,
                                                                      const NfsHandle& dir,
                                                                      std::string_view name) {
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::nullopt;
  // An object without attributes passes as a directory, since nothing shows that it is not one; if
  // it is something else, the server refuses it at the next lookup or listing inside it.
  if ((*found)->attributes && (*found)->attributes->kind != kNfsDirectory) co_return std::nullopt;
  co_return std::move((*found)->handle);
}

// Fetches one page of a directory. Cookie 0 with a zero verifier starts a listing; to go on, the
// caller passes back the cookie and the verifier of the page before, as nfs_list_dir does.
rt::Awaitable<OriginResult<NfsDirPage>> nfs_readdirplus(
    NfsOriginSession& s, const NfsHandle& dir, std::uint64_t cookie,
    const std::array<std::uint8_t, 8>& verifier) {
  READDIRPLUS3args a;
  a.dir = nfs::xdr::fh3(dir);
  a.cookie = cookie;
  std::memcpy(a.cookieverf, verifier.data(), verifier.size());
  a.dircount = kDirCount;
  a.maxcount = kMaxCount;
  auto res = co_await call_proc(s, "readdirplus", NFS3_READDIRPLUS, zdr_READDIRPLUS3args, a, 128,
                                zdr_READDIRPLUS3res, kMaxCount);
  if (!res) co_return std::unexpected(res.error());
  const READDIRPLUS3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK) {
    co_return std::unexpected(session_err(
        fmt::format("nfs origin readdir: {}", nfs3_status_name(Nfs3Status{status_of(v)}))));
  }
  const READDIRPLUS3resok& ok = v.READDIRPLUS3res_u.resok;
  NfsDirPage page;
  // Starts as the cookie asked for, so a page without entries gives back the same value and
  // nfs_list_dir can tell that nothing moved.
  page.cookie = cookie;
  std::memcpy(page.verifier.data(), ok.cookieverf, page.verifier.size());
  page.eof = ok.reply.eof != 0;
  // The decoder may place list entries in its arena at 4-byte boundaries while an entry needs
  // 8 (it holds 64-bit members): each is copied out before it is read, and so is the pointer
  // to the first, which sits in the same arena.
  // The entries are held as plain byte addresses: a misaligned entry pointer is already
  // wrong to use, even for copying.
  const unsigned char* next = nullptr;
  std::memcpy(&next, &ok.reply.entries, sizeof next);
  while (next != nullptr) {
    entryplus3 entry_copy;
    std::memcpy(&entry_copy, next, sizeof entry_copy);
    const entryplus3* e = &entry_copy;
    next = reinterpret_cast<const unsigned char*>(e->nextentry);
    // Taken before "." and ".." are passed over: if it were taken after, a page ending in ".."
    // would be continued from before that entry and list it again.
    page.cookie = e->cookie;
    std::string_view raw = e->name ? std::string_view(e->name) : std::string_view{};
    if (raw == "." || raw == "..") continue;
    NfsDirEntry entry;
    entry.name = lossy_utf8(raw);
    // Handle and attributes are each optional in a READDIRPLUS entry. An entry that lacks them
    // keeps the defaults of NfsDirEntry, so callers cannot count on either being filled in.
    if (e->name_handle.handle_follows) {
      entry.handle = nfs::xdr::handle_of(e->name_handle.post_op_fh3_u.handle);
    }
    if (auto attrs = attributes_of(e->name_attributes)) {
      entry.size = attrs->size;
      entry.kind = attrs->kind;
    }
    page.entries.push_back(std::move(entry));
  }
  co_return page;
}

// Reads page after page until the server reports the end, and holds the complete listing in
// memory. An error on a later page discards the entries collected so far.
rt::Awaitable<OriginResult<std::vector<NfsDirEntry>>> nfs_list_dir(NfsOriginSession& s,
                                                                   const NfsHandle& dir) {
  std::vector<NfsDirEntry> all;
  std::uint64_t cookie = 0;
  std::array<std::uint8_t, 8> verifier{};
  for (;;) {
    auto page = co_await nfs_readdirplus(s, dir, cookie, verifier);
    if (!page) co_return std::unexpected(page.error());
    // Looks at the page before names are filtered: a page holding nothing but names that are not
    // plain still counts as progress, and the listing goes on behind it.
    bool empty = page->entries.empty();
    for (auto& entry : page->entries) {
      // Callers join names into paths, local ones included: a name that is not one plain
      // component ("..", "a/b") is no entry a real server lists.
      if (!is_plain_name(entry.name)) {
        // The exchange sets the flag and returns its old value, so a session warns once, however
        // many such names it meets.
        if (!std::exchange(s.warned_unplain_name, true)) {
          log::warn(kSessionLog, "nfs origin: skipping directory entries whose names are not plain",
                    {{"origin", manifest::nfs_origin_url(s.origin)}, {"name", entry.name}});
        }
        continue;
      }
      all.push_back(std::move(entry));
    }
    // Has to come before the progress test, because an empty last page is a normal end: an empty
    // directory answers with no entries and eof set.
    if (page->eof) co_return all;
    // A page that ends where it began (empty, or only "." and "..", or a server repeating
    // itself) would have the listing loop forever.
    if (empty || page->cookie == cookie) {
      co_return std::unexpected(session_err("nfs origin readdir: server made no progress"));
    }
    cookie = page->cookie;
    // The verifier belongs to the cookie: a server uses it to notice that the directory changed so
    // much that the cookie no longer holds.
    verifier = page->verifier;
  }
}

namespace {

// A READ reply: its data (never more than was asked for, whatever the server sends) and
// eof, or its status.
OriginResult<NfsStatusOr<NfsReadReply>> read_result(nfs::RpcReply reply, std::uint32_t count) {
  auto res = nfs::xdr::decode(zdr_READ3res, std::move(reply.record), reply.result);
  if (!res) return std::unexpected(session_err("nfs origin read: garbage reply"));
  const READ3res& v = res->value();
  // A server status is not an error of the call: it travels in the inner layer, so a caller can
  // tell a stale handle from a broken reply. nfs_getattr and nfs_readlink answer in the same
  // shape.
  if (status_of(v) != NFS3_OK)
    return NfsStatusOr<NfsReadReply>(std::unexpect, Nfs3Status{status_of(v)});
  const READ3resok& ok = v.READ3res_u.resok;
  NfsReadReply out;
  out.eof = ok.eof != 0;
  const std::size_t n = std::min<std::size_t>(ok.data.data_len, count);
  // Returns before the data pointer is looked at, as it need not point anywhere when there is no
  // data. The eof flag is already set.
  if (n == 0) return out;
  // The decoder leaves opaque data where it lies in the record, so the bytes stay there;
  // data found anywhere else is copied out.
  const char* base = res->bytes().data();
  const char* end = base + res->bytes().size();
  const char* data = ok.data.data_val;
  // A pointer equal to end counts as inside on purpose: n is at least 1 here and 0 bytes remain,
  // so the check below refuses it.
  const bool in_record = data >= base && data <= end;
  // Data that starts in the record and claims more bytes than the record holds past it is
  // no READ result: reading it would run off the record.
  if (in_record && n > static_cast<std::size_t>(end - data)) {
    return std::unexpected(session_err("nfs origin read: garbage reply"));
  }
  if (in_record) {
    // Computed while the record is still in place, because take_bytes() gives the buffer away. An
    // offset stays right wherever the buffer goes, where a pointer might not.
    out.data.offset = static_cast<std::size_t>(data - base);
    out.data.size = n;
    out.data.record = res->take_bytes();
  } else {
    out.data.record.assign(data, data + n);
    out.data.size = n;
  }
  return out;
}

// The 128 bytes are enough for the largest request: a handle of at most 64 bytes with its length
// word, 8 bytes of offset and 4 of count make 80.
std::vector<char> read_args(const NfsHandle& file, std::uint64_t offset, std::uint32_t count) {
  READ3args a;
  a.file = nfs::xdr::fh3(file);
  a.offset = offset;
  a.count = count;
  return encode_args(zdr_READ3args, a, 128);
}

// Puts READs of the range on the wire until kReadsInFlight are out or the range is covered.
rt::Awaitable<OriginResult<void>> send_reads(NfsOriginSession& s, NfsRangeRead& range) {
  while (range.in_flight.size() < kReadsInFlight && range.sent_to < range.end) {
    if (!s.client) co_return std::unexpected(session_err("nfs origin read: session closed"));
    // The last READ is cut to what is left: with a read_size of 100, a range of 250 bytes goes out
    // as 100, 100 and 50. The minimum is at most read_size, so the cast loses nothing.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(s.read_size, range.end - range.sent_to));
    // A server that stops reading would hold the write for ever: the send has the same
    // limit as the reply it asks for.
    const std::vector<char> args = read_args(range.file, range.sent_to, count);
    auto send = s.client->send(nfs::kNfsProgram, 3, NFS3_READ, args, count + kReplySlack);
    auto sent = co_await rt::timeout(s.limits.call, std::move(send));
    if (!sent) {
      co_return std::unexpected(session_err(
          fmt::format("nfs origin read: request not taken after {}s", kNfsCallLimitSeconds)));
    }
    auto& xid = *sent;
    if (!xid)
      co_return std::unexpected(session_err(fmt::format("nfs origin read: {}", xid.error())));
    // Noted after the send succeeded, so the list holds xids the client knows, in file order.
    // nfs_read_collect depends on that order.
    range.in_flight.push_back({*xid, range.sent_to, count});
    range.sent_to += count;
  }
  co_return OriginResult<void>{};
}

}  // namespace

// One READ and its answer. The server may send fewer bytes than asked for without being at the end
// of the file, so a caller that needs them all has to look at the size and ask again.
rt::Awaitable<OriginResult<NfsStatusOr<NfsReadReply>>> nfs_read(NfsOriginSession& s,
                                                                const NfsHandle& file,
                                                                std::uint64_t offset,
                                                                std::uint32_t count) {
  auto reply =
      co_await nfs_call(s, "read", NFS3_READ, read_args(file, offset, count), count + kReplySlack);
  if (!reply) co_return std::unexpected(reply.error());
  co_return read_result(std::move(*reply), count);
}

// Starts a range read without waiting for data: it sends the first batch of READs and returns. The
// range carries xids of this session's client, so nfs_read_collect has to be given the same
// session.
rt::Awaitable<OriginResult<NfsRangeRead>> nfs_read_send(NfsOriginSession& s, const NfsHandle& file,
                                                        std::uint64_t offset,
                                                        std::uint64_t length) {
  // The end is exclusive, and sent_to starts at the offset: offset 100 with length 50 covers bytes
  // 100 to 149. A length of 0 sends nothing and collects as no pieces.
  NfsRangeRead range{file, offset, offset + length, offset, {}};
  if (auto sent = co_await send_reads(s, range); !sent) co_return std::unexpected(sent.error());
  co_return range;
}

// Waits for the READs in the order they were sent, so the pieces come out in file order even when
// replies arrive in another; the client keeps the early ones. Success means the whole range was
// read.
rt::Awaitable<OriginResult<NfsBytes>> nfs_read_collect(NfsOriginSession& s, NfsRangeRead range) {
  // Replies nobody will collect any more (a failure, an abandoned wait) are dropped.
  struct Forget {
    NfsOriginSession& s;
    NfsRangeRead& range;
    ~Forget() {
      // The session may have been closed during a wait, and then there is no client left to tell.
      if (!s.client) return;
      for (const auto& r : range.in_flight) s.client->forget(r.xid);
    }
  } forget{s, range};
  NfsBytes out;
  std::uint64_t pos = range.offset;
  while (pos < range.end) {
    // front() below needs an element. The loop refills the list itself after each reply, so this
    // serves a range that was handed in with nothing in flight.
    if (range.in_flight.empty()) {
      if (auto sent = co_await send_reads(s, range); !sent) co_return std::unexpected(sent.error());
    }
    // A copy, because the entry is erased before its offset and count are used for the last time.
    const NfsRangeRead::Sent read = range.in_flight.front();
    if (!s.client) co_return std::unexpected(session_err("nfs origin read: session closed"));
    auto r = co_await rt::timeout(s.limits.call, s.client->reply(read.xid));
    // Erased whatever the outcome: reply() forgets its own xid when it ends, which leaves the
    // guard the READs still outstanding.
    range.in_flight.erase(range.in_flight.begin());
    if (!r) {
      co_return std::unexpected(
          session_err(fmt::format("nfs origin read: no answer after {}s", kNfsCallLimitSeconds)));
    }
    if (!*r) co_return std::unexpected(session_err(fmt::format("nfs origin read: {}", r->error())));
    auto result = read_result(std::move(**r), read.count);
    // The next READ goes out before this one's bytes are handled.
    if (auto sent = co_await send_reads(s, range); !sent) co_return std::unexpected(sent.error());
    std::uint64_t piece_end = read.offset + read.count;
    // Runs once for a full reply. If a READ of 100 bytes at offset 0 brings 60, pos becomes 60 and
    // the next turn handles a READ of the missing 40.
    for (;;) {
      if (!result) co_return std::unexpected(result.error());
      if (!*result) {
        co_return std::unexpected(
            session_err(fmt::format("nfs origin read: {}", nfs3_status_name(result->error()))));
      }
      auto& reply = **result;
      // Size and eof are read first, since the data is moved out next and a further READ replaces
      // the result that reply refers to.
      const std::size_t n = reply.data.size;
      const bool eof = reply.eof;
      if (n > 0) out.pieces.push_back(std::move(reply.data));
      pos += n;
      // No bytes means no progress, even without eof, and asking again could go on for ever. An
      // eof that falls exactly on the end of the range is fine.
      if (n == 0 || (eof && pos < range.end)) {
        co_return std::unexpected(session_err(std::string(kShortFile)));
      }
      if (pos >= piece_end) break;
      // A short READ that is not the end of the file: the rest of this piece, in line.
      auto more =
          co_await nfs_read(s, range.file, pos, static_cast<std::uint32_t>(piece_end - pos));
      if (!more) co_return std::unexpected(more.error());
      result = std::move(*more);
    }
  }
  co_return out;
}

// Gives exactly length bytes in one buffer or an error, since nfs_read_collect treats a file that
// ends early as a failure. With length 0 nothing is sent, so a bad handle goes unnoticed.
rt::Awaitable<OriginResult<std::vector<char>>> nfs_read_exact(NfsOriginSession& s,
                                                              const NfsHandle& file,
                                                              std::uint64_t offset,
                                                              std::uint64_t length) {
  if (length == 0) co_return std::vector<char>{};
  auto range = co_await nfs_read_send(s, file, offset, length);
  if (!range) co_return std::unexpected(range.error());
  auto bytes = co_await nfs_read_collect(s, std::move(*range));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return bytes->flatten();
}

// Up to count bytes from the start of the file. A shorter file is no error here, and because a
// single READ is made, the result can be short for a longer file as well. A server status becomes
// an error text, unlike in nfs_read.
rt::Awaitable<OriginResult<std::vector<char>>> nfs_read_head(NfsOriginSession& s,
                                                             const NfsHandle& file,
                                                             std::uint32_t count) {
  auto r = co_await nfs_read(s, file, 0, count);
  if (!r) co_return std::unexpected(r.error());
  if (!*r) {
    co_return std::unexpected(
        session_err(fmt::format("nfs origin read: {}", nfs3_status_name(r->error()))));
  }
  const auto bytes = (*r)->data.bytes();
  co_return std::vector<char>(bytes.begin(), bytes.end());
}

rt::Awaitable<OriginResult<NfsStatusOr<std::vector<char>>>> nfs_readlink(NfsOriginSession& s,
                                                                         const NfsHandle& link) {
  READLINK3args a{nfs::xdr::fh3(link)};
  auto res =
      co_await call_proc(s, "readlink", NFS3_READLINK, zdr_READLINK3args, a, 128, zdr_READLINK3res);
  if (!res) co_return std::unexpected(res.error());
  const READLINK3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK) {
    co_return NfsStatusOr<std::vector<char>>(std::unexpect, Nfs3Status{status_of(v)});
  }
  // The target lies in the decoded reply and ends at its zero byte, so it is copied before res
  // goes. The bytes are passed on as the server sent them, with no UTF-8 conversion.
  const char* target = v.READLINK3res_u.resok.data;
  co_return target ? std::vector<char>(target, target + std::strlen(target)) : std::vector<char>{};
}

rt::Awaitable<OriginResult<NfsStatusOr<NfsAttributes>>> nfs_getattr(NfsOriginSession& s,
                                                                    const NfsHandle& object) {
  GETATTR3args a{nfs::xdr::fh3(object)};
  auto res =
      co_await call_proc(s, "getattr", NFS3_GETATTR, zdr_GETATTR3args, a, 128, zdr_GETATTR3res);
  if (!res) co_return std::unexpected(res.error());
  const GETATTR3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK)
    co_return NfsStatusOr<NfsAttributes>(std::unexpect, Nfs3Status{status_of(v)});
  // A successful GETATTR always carries attributes, so this result needs no optional, unlike those
  // of a lookup or a listing.
  co_return attributes_of(v.GETATTR3res_u.resok.obj_attributes);
}

}  // namespace tarn::cache
