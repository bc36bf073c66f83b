/*
 * Serves a small in-memory NFSv3 tree over RPC on one loopback TCP port, which answers port
 * lookups, MOUNT and NFS alike. The constructor starts an acceptor thread, and each accepted
 * connection gets a thread that reads a call, logs it, asks answer() for the reply and sends it.
 * answer() lets the test's hook go first, then decodes the arguments, works on nodes_ and encodes
 * the result. A node's id is its index in nodes_ and, as text, its file handle; nodes are never
 * erased, so ids and handles stay valid. The tree, the settings and the call log are shared
 * between threads under m_.
 */
#include "support/nfs/fake_rpc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "cache/origin/nfs/xdr.hpp"

namespace tarn::test {

namespace xdr = tarn::cache::nfs::xdr;
using xdr::get_u32;
using xdr::put_u32;

namespace {

// A signal whose handler was installed without SA_RESTART (libFuzzer's timer, every second)
// interrupts a blocking read or send; taken for the peer's end, it dropped the connection
// and left the client waiting for a reply until its own deadline.
bool read_all(int fd, char* p, std::size_t n) {
  // A read may return less than asked, so the loop runs until `n` bytes are in. An end of stream
  // partway counts as failure, and n == 0 succeeds at once, which lets an empty record fragment
  // through.
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the whole test process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Encodes into a buffer of `room` bytes, doubled until the value fits: most replies are a few
// dozen bytes and a READ or READDIRPLUS page at most the transfer size, and zero-filling room
// for the largest on every reply was most of what a small call cost (a fuzz harness opening
// its session ran out of time on it).
std::vector<char> encode_grown(const std::function<bool(void*)>& fn, std::size_t room) {
  // From 512 bytes, twelve doublings reach the 2 MiB limit. A `room` above the limit gets a single
  // attempt. Each attempt starts again in a fresh buffer, so `fn` must give the same value every
  // time it runs.
  const std::size_t largest = std::max<std::size_t>(room, 1 << 21);
  for (std::size_t capacity = room;; capacity *= 2) {
    std::vector<char> buf(capacity);
    ZDR z;
    libnfs_zdrmem_create(&z, buf.data(), static_cast<uint32_t>(buf.size()), ZDR_ENCODE);
    const bool encoded = fn(&z);
    // The position is the number of bytes encoded. It has to be read before the stream is
    // destroyed, and the buffer is cut to it so that no unused room goes out with the reply.
    buf.resize(libnfs_zdr_getpos(&z));
    libnfs_zdr_destroy(&z);
    // A codec stops when the room runs out; one that fails in the largest room leaves what
    // it wrote.
    if (encoded || capacity >= largest) return buf;
  }
}

// The bytes returned are a copy, so whatever `v` points at (handle texts, node data, a local
// array) only has to live until this returns. `room` is a first guess: one that is too small costs
// another attempt.
template <class T>
std::vector<char> enc(xdr::Codec<T> codec, const T& v, std::size_t room = 512) {
  return encode_grown(
      [&](void* z) {
        // The codecs take a non-const pointer for both directions; encoding only reads it.
        return codec(static_cast<ZDR*>(z), const_cast<T*>(&v)) != 0;
      },
      room);
}

// The other fields keep their defaults; a handler that wants more, such as the delay of a READ,
// sets it on the returned reply.
FakeRpcReply result(std::vector<char> body) {
  FakeRpcReply r;
  r.body = std::move(body);
  return r;
}

// The wire form of a file handle: node 12 is "h12", and the root is "h0". node_of in answer()
// parses it back, so the two must change together.
std::string handle_text(int id) {
  return "h" + std::to_string(id);
}

}  // namespace

// `fn` gets a ZDR* passed as void* and may run more than once when the value outgrows 512 bytes,
// so it must not carry state from one run to the next.
std::vector<char> FakeRpcServer::encode_raw(const std::function<bool(void*)>& fn) {
  return encode_grown(fn, 512);
}

FakeRpcServer::FakeRpcServer() {
  FakeNode root;
  // Kinds are the protocol's ftype3 numbers, because fattr casts them straight into the reply: 1
  // is a regular file, 2 a directory, 5 a symbolic link.
  root.kind = 2;
  // The root goes in first and so gets id 0, the node whose handle MOUNT hands out.
  nodes_.push_back(root);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the socket listens and port_ is known, since answers report port_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRpcServer::~FakeRpcServer() {
  // Set before the shutdown, so that the acceptor takes the failing accept for the end and doesn't
  // try again.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Once the acceptor has ended, nothing adds to conns_ or workers_, so the lists taken below are
  // complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(m_);
    // Wakes the workers blocked in a read, which then see the end of the stream and return.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  // Joined after m_ is released: a worker in the middle of a call needs the lock to finish, and
  // joining under it would deadlock.
  for (auto& t : workers) t.join();
}

// Both ports are the same because one socket answers MOUNT and NFS. The export path is never
// compared: a mount of any path gets the root.
manifest::SharedOrigin::Nfs FakeRpcServer::origin(std::optional<std::string> subpath) const {
  manifest::SharedOrigin::Nfs o;
  o.host = "127.0.0.1";
  o.export_path = "/export";
  o.subpath = std::move(subpath);
  o.nfs_port = port_;
  o.mount_port = port_;
  return o;
}

// `parent` must be the id of an existing directory. Children keep the order they were added in,
// and READDIRPLUS uses their positions as cookies.
int FakeRpcServer::add(int parent, const std::string& name, FakeNode n) {
  std::lock_guard l(m_);
  nodes_.push_back(std::move(n));
  int id = static_cast<int>(nodes_.size() - 1);
  nodes_[parent].children.emplace_back(name, id);
  return id;
}
int FakeRpcServer::add_file(int parent, const std::string& name, std::string data) {
  FakeNode n;
  n.data = std::move(data);
  return add(parent, name, std::move(n));
}
int FakeRpcServer::add_dir(int parent, const std::string& name) {
  FakeNode n;
  n.kind = 2;
  return add(parent, name, std::move(n));
}
// The target is kept in `data`, from where READLINK sends it; its length is also the size that the
// attributes report.
int FakeRpcServer::add_link(int parent, const std::string& name, std::string target) {
  FakeNode n;
  n.kind = 5;
  n.data = std::move(target);
  return add(parent, name, std::move(n));
}
FakeNode& FakeRpcServer::node(int id) {
  std::lock_guard l(m_);
  return nodes_[id];
}
// Applies from the next call answered; a call already in its hook goes on with the copy that
// answer() took.
void FakeRpcServer::set_hook(Hook hook) {
  std::lock_guard l(m_);
  hook_ = std::move(hook);
}
// Without `rtmax` FSINFO fails with a server fault; without `wtmax` the write limit repeats
// `rtmax`.
void FakeRpcServer::set_fsinfo(std::optional<std::uint32_t> rtmax,
                               std::optional<std::uint32_t> wtmax) {
  std::lock_guard l(m_);
  rtmax_ = rtmax;
  wtmax_ = wtmax;
}
// The page is counted in entries, and the byte limits in the client's request are ignored. With 2,
// a directory of five comes in pages of 2, 2 and 1.
void FakeRpcServer::set_page_size(std::size_t entries) {
  std::lock_guard l(m_);
  page_size_ = entries;
}
// `delay` gets the offset the client asked for and runs with m_ held, so it must not call this
// server's locking methods. The sleep itself comes later, in serve(), without the lock.
void FakeRpcServer::set_read_delay(
    std::function<std::chrono::milliseconds(std::uint64_t offset)> delay) {
  std::lock_guard l(m_);
  read_delay_ = std::move(delay);
}
// `accepted` maps the bytes sent to the bytes taken, capped at those sent, and runs with m_ held.
// `committed` goes out unchanged as the stability level of each WRITE reply.
void FakeRpcServer::set_write_reply(std::uint32_t committed,
                                    std::function<std::uint32_t(std::uint32_t)> accepted) {
  std::lock_guard l(m_);
  write_committed_ = committed;
  write_accepted_ = std::move(accepted);
}
// Concerns CREATE and MKDIR. When off, their replies succeed without a handle, and the client has
// to look the new name up.
void FakeRpcServer::set_create_returns_handle(bool returns) {
  std::lock_guard l(m_);
  create_handle_ = returns;
}
int FakeRpcServer::find(int parent, const std::string& name) const {
  std::lock_guard l(m_);
  for (const auto& [n, id] : nodes_[parent].children) {
    if (n == name) return id;
  }
  return -1;
}
void FakeRpcServer::set_refuse_reserved_ports(bool refuse) {
  std::lock_guard l(m_);
  refuse_reserved_ = refuse;
}
std::vector<FakeRpcCall> FakeRpcServer::calls() const {
  std::lock_guard l(m_);
  return calls_;
}
// Counts calls as received, so those the hook answered, refused or left silent are included. The
// version is not compared.
std::size_t FakeRpcServer::count(std::uint32_t program, std::uint32_t procedure) const {
  std::lock_guard l(m_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.program == program && c.procedure == procedure;
  return n;
}

void FakeRpcServer::accept_loop() {
  while (!stop_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    // A failed accept ends the loop only when the destructor has set stop_; any other failure is
    // retried.
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    std::uint16_t source = ntohs(peer.sin_port);
    std::lock_guard l(m_);
    if (refuse_reserved_ && source < 1024) {
      FakeRpcCall c;
      c.source_port = source;
      calls_.push_back(c);  // a connection refused before any call: program 0
      ::close(fd);
      continue;
    }
    // The descriptor and its thread are recorded under one lock, so the destructor can wake and
    // join every connection that was accepted.
    conns_.push_back(fd);
    workers_.emplace_back([this, fd, source] { serve(fd, source); });
  }
}

// Handles one call at a time, so replies on a connection come in the order of its calls and a
// delayed reply holds back those after it. Other connections go on meanwhile.
void FakeRpcServer::serve(int fd, std::uint16_t source_port) {
  for (;;) {
    std::vector<char> rec;
    bool last = false;
    // A record comes in fragments, each headed by four bytes: the top bit marks the last one and
    // the other 31 bits give its length. 0x80000028, for example, is a final fragment of 40 bytes.
    while (!last) {
      char h[4];
      if (!read_all(fd, h, 4)) return;
      std::uint32_t mark = get_u32(h);
      last = (mark & 0x80000000u) != 0;
      std::size_t n = mark & 0x7fffffffu;
      std::size_t old = rec.size();
      rec.resize(old + n);
      if (!read_all(fd, rec.data() + old, n)) return;
    }
    // The shortest call is ten 32-bit words: six from the xid to the procedure, then flavor and
    // length of the credential and of the verifier, both empty.
    if (rec.size() < 40) return;
    std::size_t pos = 0;
    auto u32 = [&] {
      std::uint32_t v = pos + 4 <= rec.size() ? get_u32(rec.data() + pos) : 0;
      pos += 4;
      return v;
    };
    FakeRpcCall call;
    std::uint32_t xid = u32();
    u32();  // CALL
    u32();  // RPC version
    call.program = u32();
    call.version = u32();
    call.procedure = u32();
    call.cred_flavor = u32();
    std::uint32_t cred_len = u32();
    call.credential.assign(rec.begin() + pos, rec.begin() + pos + cred_len);
    // Opaque data is padded to a multiple of four: a credential of 5 bytes takes up 8.
    pos += (cred_len + 3) / 4 * 4;
    u32();  // verifier flavor
    std::uint32_t verf_len = u32();
    pos += (verf_len + 3) / 4 * 4;
    call.args.assign(rec.begin() + pos, rec.end());
    call.source_port = source_port;
    {
      std::lock_guard l(m_);
      // Logged before it is answered, so a test sees the call even when the reply is delayed,
      // refused or never sent.
      calls_.push_back(call);
    }
    FakeRpcReply reply = answer(call);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // The connection stays open and the next call is read, so the client meets a lost reply and
    // not a lost connection.
    if (reply.kind == FakeRpcReply::Kind::Silent) continue;
    if (reply.kind == FakeRpcReply::Kind::Close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    std::vector<char> out;
    // Holds the place of the record mark, which is filled in below once the length is known.
    put_u32(out, 0);
    put_u32(out, xid);
    put_u32(out, 1);  // REPLY
    put_u32(out, 0);  // accepted
    put_u32(out, 0);  // verifier AUTH_NONE
    put_u32(out, 0);
    if (reply.kind == FakeRpcReply::Kind::Refuse) {
      put_u32(out, reply.accept_stat);
      // Status 2 is a program version mismatch, which must carry the lowest and highest version
      // served. Both are 4 here, so a client speaking version 3 finds no common version.
      if (reply.accept_stat == 2) {
        put_u32(out, 4);
        put_u32(out, 4);
      }
    } else {
      put_u32(out, 0);
      out.insert(out.end(), reply.body.begin(), reply.body.end());
    }
    // The length leaves out the mark's own four bytes: a successful reply with an empty body is 28
    // bytes in all and is marked 0x80000018.
    std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(out.size() - 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(mark >> (24 - 8 * i));
    if (!write_all(fd, out.data(), out.size())) return;
  }
}

FakeRpcReply FakeRpcServer::answer(const FakeRpcCall& call) {
  Hook hook;
  {
    std::lock_guard l(m_);
    // The hook is copied and run without m_, so it can itself use the server's locking methods,
    // such as add_file or calls. When it returns nothing, the call gets the normal answer.
    hook = hook_;
  }
  if (hook) {
    if (auto r = hook(call)) return *r;
  }
  std::lock_guard l(m_);
  auto fattr = [&](int id) {
    const FakeNode& n = nodes_[id];
    fattr3 f{};
    f.type = static_cast<ftype3>(n.kind);
    f.mode = n.kind == 2 ? 0755 : 0644;
    f.nlink = 1;
    f.size = n.data.size();
    // One more than the id, so that no node, the root included, reports file id 0.
    f.fileid = static_cast<uint64_t>(id) + 1;
    return f;
  };
  // Gives the id for a handle text, or -1 for one that is too short, has another first letter or
  // names no node. Most handlers answer -1 as a stale handle.
  auto node_of = [&](const nfs_fh3& fh) -> int {
    std::string h(fh.data.data_val, fh.data.data_len);
    if (h.size() < 2 || h[0] != 'h') return -1;
    int id = std::atoi(h.c_str() + 1);
    return id >= 0 && id < static_cast<int>(nodes_.size()) ? id : -1;
  };
  // Handle texts referenced by the encoded structs: a deque never moves its elements, so
  // their pointers hold however many a reply needs.
  std::deque<std::string> keep;
  // The handle borrows its text from `keep`, so it must be encoded before answer() returns.
  auto fh_of = [&](int id) {
    keep.push_back(handle_text(id));
    nfs_fh3 fh;
    fh.data.data_len = static_cast<u_int>(keep.back().size());
    fh.data.data_val = keep.back().data();
    return fh;
  };
  std::vector<char> args = call.args;

  // The port lookup: whatever program is asked for, the answer is this server's own port.
  if (call.program == 100000 && call.procedure == 3) {
    uint32_t p = port_;
    return result(enc(libnfs_zdr_u_int, p));
  }
  if (call.program == 100005) {
    if (call.procedure == 1) {
      mountres3 r{};
      r.fhs_status = MNT3_OK;
      keep.push_back(handle_text(0));
      r.mountres3_u.mountinfo.fhandle.fhandle3_len = static_cast<u_int>(keep.back().size());
      r.mountres3_u.mountinfo.fhandle.fhandle3_val = keep.back().data();
      // Flavor 1 is AUTH_SYS, the only one offered.
      int flavor = 1;
      r.mountres3_u.mountinfo.auth_flavors.auth_flavors_len = 1;
      r.mountres3_u.mountinfo.auth_flavors.auth_flavors_val = &flavor;
      return result(enc(zdr_mountres3, r));
    }
    // Other MOUNT procedures, such as an unmount, succeed with an empty result.
    return result({});
  }
  if (call.program != 100003) {
    FakeRpcReply r;
    r.kind = FakeRpcReply::Kind::Refuse;
    // Status 1 says that the program is not available here.
    r.accept_stat = 1;
    return r;
  }
  // Procedures that only read the tree; a number not found here falls through to the second
  // switch.
  switch (call.procedure) {
    case 19: {  // FSINFO
      FSINFO3res r{};
      if (!rtmax_) {
        r.status = NFS3ERR_SERVERFAULT;
      } else {
        r.status = NFS3_OK;
        r.FSINFO3res_u.resok.rtmax = *rtmax_;
        r.FSINFO3res_u.resok.wtmax = wtmax_.value_or(*rtmax_);
      }
      return result(enc(zdr_FSINFO3res, r));
    }
    case 3: {  // LOOKUP
      auto a = xdr::decode(zdr_LOOKUP3args, args);
      LOOKUP3res r{};
      r.status = NFS3ERR_NOENT;
      int dir = a ? node_of(a->value().what.dir) : -1;
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
      } else if (nodes_[dir].kind != 2) {
        r.status = NFS3ERR_NOTDIR;
      } else {
        for (auto& [name, id] : nodes_[dir].children) {
          if (name != a->value().what.name) continue;
          r.status = NFS3_OK;
          r.LOOKUP3res_u.resok.object = fh_of(id);
          // NFSv3 makes these attributes optional. A node with the flag off makes the client cope
          // without them.
          if (nodes_[id].send_attributes) {
            r.LOOKUP3res_u.resok.obj_attributes.attributes_follow = 1;
            r.LOOKUP3res_u.resok.obj_attributes.post_op_attr_u.attributes = fattr(id);
          }
        }
      }
      return result(enc(zdr_LOOKUP3res, r));
    }
    case 1: {  // GETATTR
      auto a = xdr::decode(zdr_GETATTR3args, args);
      GETATTR3res r{};
      int id = a ? node_of(a->value().object) : -1;
      if (id < 0) {
        r.status = NFS3ERR_STALE;
      } else {
        r.status = NFS3_OK;
        r.GETATTR3res_u.resok.obj_attributes = fattr(id);
      }
      return result(enc(zdr_GETATTR3res, r));
    }
    case 5: {  // READLINK
      auto a = xdr::decode(zdr_READLINK3args, args);
      READLINK3res r{};
      int id = a ? node_of(a->value().symlink) : -1;
      if (id < 0 || nodes_[id].kind != 5) {
        r.status = NFS3ERR_INVAL;
      } else {
        r.status = NFS3_OK;
        r.READLINK3res_u.resok.data = nodes_[id].data.data();
      }
      return result(enc(zdr_READLINK3res, r));
    }
    case 6: {  // READ
      auto a = xdr::decode(zdr_READ3args, args);
      READ3res r{};
      int id = a ? node_of(a->value().file) : -1;
      if (id < 0) {
        r.status = NFS3ERR_STALE;
        return result(enc(zdr_READ3res, r));
      }
      const std::string& data = nodes_[id].data;
      // Offset and count are clamped to the data. For a 10-byte file, offset 8 with count 5 gives
      // 2 bytes and end of file; offset 20 gives none, also with end of file.
      std::uint64_t off = std::min<std::uint64_t>(a->value().offset, data.size());
      std::uint64_t n = std::min<std::uint64_t>(a->value().count, data.size() - off);
      r.status = NFS3_OK;
      r.READ3res_u.resok.count = static_cast<count3>(n);
      r.READ3res_u.resok.eof = off + n >= data.size();
      r.READ3res_u.resok.data.data_len = static_cast<u_int>(n);
      r.READ3res_u.resok.data.data_val = const_cast<char*>(data.data() + off);
      // Sized from the data, so that a large page fits at the first attempt.
      FakeRpcReply reply = result(enc(zdr_READ3res, r, n + 4096));
      if (read_delay_) reply.delay = read_delay_(a->value().offset);
      return reply;
    }
    case 17: {  // READDIRPLUS
      auto a = xdr::decode(zdr_READDIRPLUS3args, args);
      READDIRPLUS3res r{};
      int dir = a ? node_of(a->value().dir) : -1;
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
        return result(enc(zdr_READDIRPLUS3res, r));
      }
      const auto& children = nodes_[dir].children;
      // A cookie is the position of the next child. With pages of two, the first call returns
      // cookies 1 and 2, and a call with cookie 2 starts at the third child. A cookie past the
      // last child gives an empty page.
      std::size_t start = a->value().cookie;
      std::size_t end = std::min(children.size(), start + page_size_);
      std::vector<entryplus3> entries(end > start ? end - start : 0);
      for (std::size_t i = start; i < end; ++i) {
        entryplus3& e = entries[i - start];
        int id = children[i].second;
        e.fileid = static_cast<uint64_t>(id) + 1;
        e.name = const_cast<char*>(children[i].first.c_str());
        e.cookie = i + 1;
        if (nodes_[id].send_attributes) {
          e.name_attributes.attributes_follow = 1;
          e.name_attributes.post_op_attr_u.attributes = fattr(id);
        }
        if (nodes_[id].send_handle) {
          e.name_handle.handle_follows = 1;
          e.name_handle.post_op_fh3_u.handle = fh_of(id);
        }
        // The entries form a linked list inside the vector, which has its full size from the
        // start, so the pointers into it hold.
        e.nextentry = i + 1 < end ? &entries[i - start + 1] : nullptr;
      }
      r.status = NFS3_OK;
      r.READDIRPLUS3res_u.resok.reply.entries = entries.empty() ? nullptr : entries.data();
      r.READDIRPLUS3res_u.resok.reply.eof = end >= children.size();
      return result(enc(zdr_READDIRPLUS3res, r));
    }
  }
  // The write side: names in a directory handle.
  auto child = [&](int dir, const std::string& name) {
    for (auto& [n, id] : nodes_[dir].children) {
      if (n == name) return id;
    }
    return -1;
  };
  // Does the work of add() without locking, because m_ is already held here.
  auto add_child = [&](int dir, const std::string& name, FakeNode n) {
    nodes_.push_back(std::move(n));
    int id = static_cast<int>(nodes_.size() - 1);
    nodes_[dir].children.emplace_back(name, id);
    return id;
  };
  // Removes the name only. The node stays in nodes_, so a handle the client already holds can
  // still be read and written.
  auto unlink = [&](int dir, const std::string& name) {
    auto& c = nodes_[dir].children;
    std::erase_if(c, [&](const auto& e) { return e.first == name; });
  };
  auto made = [&](nfsstat3 status, int id, auto& resok_obj) {
    if (status == NFS3_OK && create_handle_) {
      resok_obj.handle_follows = 1;
      resok_obj.post_op_fh3_u.handle = fh_of(id);
    }
  };
  switch (call.procedure) {
    case 8: {  // CREATE (UNCHECKED: an existing file is opened as it is)
      auto a = xdr::decode(zdr_CREATE3args, args);
      CREATE3res r{};
      int dir = a ? node_of(a->value().where.dir) : -1;
      std::string name = a ? a->value().where.name : "";
      int id = dir < 0 ? -1 : child(dir, name);
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
      } else if (id >= 0 && nodes_[id].kind != 1) {
        r.status = NFS3ERR_EXIST;
      } else {
        if (id < 0) id = add_child(dir, name, FakeNode{});
        r.status = NFS3_OK;
      }
      made(r.status, id, r.CREATE3res_u.resok.obj);
      return result(enc(zdr_CREATE3res, r));
    }
    case 9: {  // MKDIR
      auto a = xdr::decode(zdr_MKDIR3args, args);
      MKDIR3res r{};
      int dir = a ? node_of(a->value().where.dir) : -1;
      std::string name = a ? a->value().where.name : "";
      int id = -1;
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
      } else if (child(dir, name) >= 0) {
        r.status = NFS3ERR_EXIST;
      } else {
        FakeNode n;
        n.kind = 2;
        id = add_child(dir, name, std::move(n));
        r.status = NFS3_OK;
      }
      made(r.status, id, r.MKDIR3res_u.resok.obj);
      return result(enc(zdr_MKDIR3res, r));
    }
    case 10: {  // SYMLINK
      auto a = xdr::decode(zdr_SYMLINK3args, args);
      SYMLINK3res r{};
      int dir = a ? node_of(a->value().where.dir) : -1;
      std::string name = a ? a->value().where.name : "";
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
      } else if (child(dir, name) >= 0) {
        r.status = NFS3ERR_EXIST;
      } else {
        FakeNode n;
        n.kind = 5;
        n.data = a->value().symlink.symlink_data;
        add_child(dir, name, std::move(n));
        r.status = NFS3_OK;
      }
      return result(enc(zdr_SYMLINK3res, r));
    }
    case 7: {  // WRITE
      auto a = xdr::decode(zdr_WRITE3args, args);
      WRITE3res r{};
      int id = a ? node_of(a->value().file) : -1;
      if (id < 0) {
        r.status = NFS3ERR_STALE;
        return result(enc(zdr_WRITE3res, r));
      }
      std::uint32_t sent = a->value().data.data_len;
      // If 100 bytes arrive and the function returns 40, only the first 40 are stored and
      // reported, and the client has to send the rest again.
      std::uint32_t n = write_accepted_ ? std::min(sent, write_accepted_(sent)) : sent;
      std::string& data = nodes_[id].data;
      std::uint64_t off = a->value().offset;
      // A write past the end fills the gap with zero bytes: 2 bytes at offset 5 of a 3-byte file
      // make it 7 long, with zeros at 3 and 4.
      if (data.size() < off + n) data.resize(off + n);
      data.replace(off, n, a->value().data.data_val, n);
      r.status = NFS3_OK;
      r.WRITE3res_u.resok.count = n;
      r.WRITE3res_u.resok.committed = static_cast<stable_how>(write_committed_);
      return result(enc(zdr_WRITE3res, r));
    }
    case 21: {  // COMMIT
      // WRITE has already stored the data, so there is nothing to flush, and the arguments are not
      // read.
      COMMIT3res r{};
      r.status = NFS3_OK;
      return result(enc(zdr_COMMIT3res, r));
    }
    case 12: {  // REMOVE
      auto a = xdr::decode(zdr_REMOVE3args, args);
      REMOVE3res r{};
      int dir = a ? node_of(a->value().object.dir) : -1;
      std::string name = a ? a->value().object.name : "";
      int id = dir < 0 ? -1 : child(dir, name);
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
      } else if (id < 0) {
        r.status = NFS3ERR_NOENT;
      } else if (nodes_[id].kind == 2) {
        r.status = NFS3ERR_ISDIR;
      } else {
        unlink(dir, name);
        r.status = NFS3_OK;
      }
      return result(enc(zdr_REMOVE3res, r));
    }
    case 13: {  // RMDIR
      auto a = xdr::decode(zdr_RMDIR3args, args);
      RMDIR3res r{};
      int dir = a ? node_of(a->value().object.dir) : -1;
      std::string name = a ? a->value().object.name : "";
      int id = dir < 0 ? -1 : child(dir, name);
      if (dir < 0) {
        r.status = NFS3ERR_STALE;
      } else if (id < 0) {
        r.status = NFS3ERR_NOENT;
      } else if (nodes_[id].kind != 2) {
        r.status = NFS3ERR_NOTDIR;
      } else if (!nodes_[id].children.empty()) {
        r.status = NFS3ERR_NOTEMPTY;
      } else {
        unlink(dir, name);
        r.status = NFS3_OK;
      }
      return result(enc(zdr_RMDIR3res, r));
    }
    case 14: {  // RENAME
      auto a = xdr::decode(zdr_RENAME3args, args);
      RENAME3res r{};
      int from = a ? node_of(a->value().from.dir) : -1;
      int to = a ? node_of(a->value().to.dir) : -1;
      int id = from < 0 ? -1 : child(from, a->value().from.name);
      if (from < 0 || to < 0) {
        r.status = NFS3ERR_STALE;
      } else if (id < 0) {
        r.status = NFS3ERR_NOENT;
      } else {
        // The node keeps its id, so its handle survives the rename. An entry already under the new
        // name is replaced, whatever its kind. Renaming a name to itself works too, but moves it
        // to the end of the listing.
        unlink(from, a->value().from.name);
        unlink(to, a->value().to.name);
        nodes_[to].children.emplace_back(a->value().to.name, id);
        r.status = NFS3_OK;
      }
      return result(enc(zdr_RENAME3res, r));
    }
    case 18: {  // FSSTAT
      // Fixed figures that don't follow the tree. They all differ, so a test can tell when a
      // client mixes up two fields.
      FSSTAT3res r{};
      r.status = NFS3_OK;
      auto& ok = r.FSSTAT3res_u.resok;
      ok.tbytes = 1000;
      ok.fbytes = 600;
      ok.abytes = 500;
      ok.tfiles = 100;
      ok.ffiles = 60;
      ok.afiles = 50;
      ok.invarsec = 7;
      return result(enc(zdr_FSSTAT3res, r));
    }
  }
  FakeRpcReply r;
  r.kind = FakeRpcReply::Kind::Refuse;
  // Status 3 says that the procedure is not available. It is reached by NFS procedures in neither
  // switch, such as ACCESS (4).
  r.accept_stat = 3;
  return r;
}

}  // namespace tarn::test
