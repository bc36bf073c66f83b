/*
 * Issues the NFSv3 procedures that change an origin, plus FSSTAT, each as one awaited call_proc. A
 * wrapper copies its names into its own coroutine frame, fills a zeroed argument struct that
 * points at them, and checks the transport result before the NFS status, because the reply union
 * holds the success arm only under NFS3_OK. Most wrappers turn a bad status into error text, while
 * nfs_write and nfs_fsstat hand it back for the caller to judge. nfs_write_file builds on these:
 * nfs_create supplies the handle and nfs_write_all loops over nfs_write and nfs_commit.
 */
#include "cache/origin/nfs/write.hpp"

#include <fmt/format.h>

#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/call.hpp"

namespace tarn::cache {

using nfs::call_proc;
using nfs::status_of;
using nfs::status_text;

namespace {

OriginError write_err(std::string text) {
  return OriginError{std::move(text)};
}

// The result owns nothing: it points into both dir and name, so both must live until the call
// built on it has finished. That is why callers keep a std::string local across their co_await;
// the copy also supplies the terminating NUL that a string_view need not have.
diropargs3 dirop(const NfsHandle& dir, std::string& name) {
  diropargs3 d;
  d.dir = nfs::xdr::fh3(dir);
  d.name = name.data();
  return d;
}

// The handle a CREATE, MKDIR reply left out, from a LOOKUP of the name.
rt::Awaitable<OriginResult<NfsHandle>> handle_after(NfsOriginSession& s, const NfsHandle& dir,
                                                    std::string name, std::string_view op) {
  // The lookup has three outcomes: a failed call, a name that is absent, and an object. Absence is
  // an error here, since the caller was just told that the name exists, though another client may
  // have removed it in between.
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    co_return std::unexpected(
        write_err(fmt::format("nfs origin {} {}: no handle returned", op, name)));
  }
  co_return std::move((*found)->handle);
}

}  // namespace

rt::Awaitable<OriginResult<NfsHandle>> nfs_create(NfsOriginSession& s, const NfsHandle& dir,
                                                  std::string_view name) {
  std::string n(name);
  CREATE3args a{};
  a.where = dirop(dir, n);
  a.how.mode = UNCHECKED;  // attributes left zero: nothing set
  auto res = co_await call_proc(s, "create", NFS3_CREATE, zdr_CREATE3args, a, 256 + n.size(),
                                zdr_CREATE3res);
  if (!res) co_return std::unexpected(res.error());
  const CREATE3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK) {
    co_return std::unexpected(
        write_err(fmt::format("nfs origin create {}: {}", n, status_text(status_of(v)))));
  }
  const post_op_fh3& obj = v.CREATE3res_u.resok.obj;
  // handle_of copies the handle out of the reply. The copy is needed because the decoded handle
  // points into the received bytes, which go away with res on return.
  if (obj.handle_follows) co_return nfs::xdr::handle_of(obj.post_op_fh3_u.handle);
  co_return co_await handle_after(s, dir, n, "create");
}

// Two layers of result: the outer error means the call itself failed, the inner one that the
// server answered with a status other than NFS3_OK. Callers must test both before reading the
// count.
rt::Awaitable<OriginResult<NfsStatusOr<NfsWriteReply>>> nfs_write(NfsOriginSession& s,
                                                                  const NfsHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::span<const char> bytes,
                                                                  std::string_view operation) {
  WRITE3args a{};
  a.file = nfs::xdr::fh3(file);
  a.offset = offset;
  a.count = static_cast<count3>(bytes.size());
  a.stable = FILE_SYNC;
  a.data.data_len = static_cast<u_int>(bytes.size());
  // The codec struct wants a mutable pointer in both directions, but encoding only reads it. The
  // payload is not copied here, so bytes must stay valid until the await completes.
  a.data.data_val = const_cast<char*>(bytes.data());
  auto res = co_await call_proc(s, operation, NFS3_WRITE, zdr_WRITE3args, a, 256 + bytes.size(),
                                zdr_WRITE3res);
  if (!res) co_return std::unexpected(res.error());
  const WRITE3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK) {
    co_return NfsStatusOr<NfsWriteReply>(std::unexpect, Nfs3Status{status_of(v)});
  }
  // committed is taken as a raw word because the server may send a value outside the enumeration,
  // and loading such a value as the enum would be undefined.
  const WRITE3resok& ok = v.WRITE3res_u.resok;
  // A server claiming more than was sent is held to what was sent.
  co_return NfsWriteReply{
      std::min<std::uint32_t>(ok.count, static_cast<std::uint32_t>(bytes.size())),
      nfs::xdr::word(ok.committed)};
}

rt::Awaitable<OriginResult<void>> nfs_commit(NfsOriginSession& s, const NfsHandle& file) {
  // The zeroed offset and count are what ask for the whole file: in NFSv3 a count of 0 means from
  // the offset to the end.
  COMMIT3args a{};
  a.file = nfs::xdr::fh3(file);
  auto res = co_await call_proc(s, "commit", NFS3_COMMIT, zdr_COMMIT3args, a, 128, zdr_COMMIT3res);
  if (!res) co_return std::unexpected(res.error());
  if (status_of((*res)->value()) != NFS3_OK) {
    co_return std::unexpected(
        write_err(fmt::format("nfs origin commit: {}", status_text(status_of((*res)->value())))));
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<OriginResult<NfsHandle>> nfs_mkdir(NfsOriginSession& s, const NfsHandle& dir,
                                                 std::string_view name) {
  std::string n(name);
  // The attributes stay zeroed, so no mode or owner is requested and the server picks its
  // defaults. Unlike nfs_create, an existing name is not accepted: the server's status comes back
  // as an error.
  MKDIR3args a{};
  a.where = dirop(dir, n);
  auto res =
      co_await call_proc(s, "mkdir", NFS3_MKDIR, zdr_MKDIR3args, a, 256 + n.size(), zdr_MKDIR3res);
  if (!res) co_return std::unexpected(res.error());
  const MKDIR3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK) {
    co_return std::unexpected(
        write_err(fmt::format("nfs origin mkdir {}: {}", n, status_text(status_of(v)))));
  }
  const post_op_fh3& obj = v.MKDIR3res_u.resok.obj;
  if (obj.handle_follows) co_return nfs::xdr::handle_of(obj.post_op_fh3_u.handle);
  co_return co_await handle_after(s, dir, n, "mkdir");
}

rt::Awaitable<OriginResult<void>> nfs_symlink(NfsOriginSession& s, const NfsHandle& dir,
                                              std::string_view name, std::string_view target) {
  std::string n(name);
  std::string t(target);
  SYMLINK3args a{};
  a.where = dirop(dir, n);
  // The target is sent as given, neither resolved nor checked; t, like n, has to outlive the call
  // because the arguments point into it.
  a.symlink.symlink_data = t.data();
  auto res = co_await call_proc(s, "symlink", NFS3_SYMLINK, zdr_SYMLINK3args, a,
                                256 + n.size() + t.size(), zdr_SYMLINK3res);
  if (!res) co_return std::unexpected(res.error());
  if (status_of((*res)->value()) != NFS3_OK) {
    co_return std::unexpected(write_err(
        fmt::format("nfs origin symlink {}: {}", n, status_text(status_of((*res)->value())))));
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<OriginResult<void>> nfs_remove(NfsOriginSession& s, const NfsHandle& dir,
                                             std::string_view name) {
  std::string n(name);
  REMOVE3args a{};
  a.object = dirop(dir, n);
  auto res = co_await call_proc(s, "remove", NFS3_REMOVE, zdr_REMOVE3args, a, 256 + n.size(),
                                zdr_REMOVE3res);
  if (!res) co_return std::unexpected(res.error());
  auto status = status_of((*res)->value());
  // Accepting NOENT makes removal repeatable: a second attempt after a lost reply still succeeds.
  if (status != NFS3_OK && status != NFS3ERR_NOENT) {
    co_return std::unexpected(
        write_err(fmt::format("nfs origin remove {}: {}", n, status_text(status))));
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<OriginResult<void>> nfs_rename(NfsOriginSession& s, const NfsHandle& from_dir,
                                             std::string_view from, const NfsHandle& to_dir,
                                             std::string_view to) {
  // Both names need their own local, as the two dirop results point into them at the same time
  // until the reply is in.
  std::string f(from);
  std::string t(to);
  RENAME3args a{};
  a.from = dirop(from_dir, f);
  a.to = dirop(to_dir, t);
  auto res = co_await call_proc(s, "rename", NFS3_RENAME, zdr_RENAME3args, a,
                                512 + f.size() + t.size(), zdr_RENAME3res);
  if (!res) co_return std::unexpected(res.error());
  if (status_of((*res)->value()) != NFS3_OK) {
    co_return std::unexpected(write_err(fmt::format("nfs origin rename {} → {}: {}", f, t,
                                                    status_text(status_of((*res)->value())))));
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<OriginResult<NfsStatusOr<NfsFsstat>>> nfs_fsstat(NfsOriginSession& s,
                                                               const NfsHandle& dir,
                                                               std::string_view operation) {
  FSSTAT3args a{nfs::xdr::fh3(dir)};
  auto res = co_await call_proc(s, operation, NFS3_FSSTAT, zdr_FSSTAT3args, a, 128, zdr_FSSTAT3res);
  if (!res) co_return std::unexpected(res.error());
  const FSSTAT3res& v = (*res)->value();
  if (status_of(v) != NFS3_OK)
    co_return NfsStatusOr<NfsFsstat>(std::unexpect, Nfs3Status{status_of(v)});
  const FSSTAT3resok& ok = v.FSSTAT3res_u.resok;
  // Filled by position, so this order must match the declaration order of NfsFsstat; the fields
  // are integers, and a swapped pair would still compile.
  co_return NfsFsstat{ok.tbytes, ok.fbytes, ok.abytes,  ok.tfiles,
                      ok.ffiles, ok.afiles, ok.invarsec};
}

rt::Awaitable<OriginResult<void>> nfs_write_all(NfsOriginSession& s, const NfsHandle& file,
                                                std::uint64_t offset, std::span<const char> bytes) {
  // done counts the bytes the server has accepted. With write_size 4 and 10 bytes, full replies
  // give chunks of 4, 4 and 2; if the first reply accepts only 3, the next chunk starts at offset
  // + 3 and again takes 4. Empty input sends nothing and succeeds.
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto chunk = bytes.subspan(done, std::min<std::size_t>(s.write_size, bytes.size() - done));
    auto r = co_await nfs_write(s, file, offset + done, chunk, "write");
    if (!r) co_return std::unexpected(r.error());
    if (!*r) {
      co_return std::unexpected(
          write_err(fmt::format("nfs origin write: {}", nfs3_status_name(r->error()))));
    }
    // Without this check a server that keeps answering zero would hold the loop forever, since
    // done would not advance. A write_size of 0 ends here too.
    if ((*r)->count == 0)
      co_return std::unexpected(write_err("nfs origin write: server accepted zero bytes"));
    // nfs_write caps the count at the chunk length, so done cannot pass bytes.size() and the next
    // subspan stays in range.
    done += (*r)->count;
    // Any level other than FILE_SYNC, unknown words included, is committed before the next chunk,
    // so success means that every chunk was reported stable. A failed commit ends the write with
    // earlier chunks already in the file.
    if ((*r)->committed != kNfsFileSync) {
      auto c = co_await nfs_commit(s, file);
      if (!c) co_return c;
    }
  }
  co_return OriginResult<void>{};
}

rt::Awaitable<OriginResult<void>> nfs_write_file(NfsOriginSession& s, const NfsHandle& dir,
                                                 std::string_view name,
                                                 std::span<const char> bytes) {
  // An existing file is opened at its present length: writing 4 bytes over a 10-byte file leaves
  // its last 6 in place.
  auto handle = co_await nfs_create(s, dir, name);
  if (!handle) co_return std::unexpected(handle.error());
  co_return co_await nfs_write_all(s, *handle, 0, bytes);
}

rt::Awaitable<OriginResult<std::optional<std::string>>> nfs_repo_revision_at(
    NfsOriginSession& s, const NfsHandle& dir, std::string_view name) {
  auto repo = co_await nfs_lookup_path(s, dir, name);
  if (!repo) co_return std::unexpected(repo.error());
  // An absent path is an empty optional, not an error, so callers can tell "no such repository"
  // from a failed call.
  if (!*repo) co_return std::optional<std::string>{};
  co_return co_await nfs_read_repo_revision(s, **repo);
}

}  // namespace tarn::cache
