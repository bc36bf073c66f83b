/*
 * Serves files below a root directory over HTTP or HTTPS on the loopback interface, and bends its
 * answers as a test scripts them: status, framing, pauses, cut or padded bodies. One acceptor
 * thread hands each connection to a worker thread, which reads one request, picks a script, sends
 * the answer and closes. Workers and the test's own calls meet in Impl, whose mutex guards the
 * scripts, the per-path records and the set of open descriptors. Destruction depends on that set
 * to wake workers that are still blocked, so that they can be joined.
 */
#include "support/file_server/file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarn::test {

namespace {

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ~Conn() {
    // The TLS object works on the descriptor, so it is shut down and freed before the descriptor
    // is closed.
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  // Zero or less means end of stream or failure in both modes; callers do not tell them apart.
  long read_some(char* buf, std::size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // A plain send may take only part of the data, hence the loop. MSG_NOSIGNAL covers this path
      // alone; OpenSSL writes to the socket itself and relies on the constructor ignoring SIGPIPE.
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Waits up to `limit` for the client to hang up; true when it did.
  bool wait_for_hangup(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[512];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0) {
        // Bytes the client still sends are read and dropped; left unread they would make every
        // later poll return at once. A client that closes only its sending side counts as hung up
        // too.
        if (read_some(buf, sizeof buf) <= 0) return true;
      }
    }
    return false;
  }
};

// A code without a phrase of its own still gets a non-empty one, so a test may script any status.
const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 401:
      return "Unauthorized";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The value of the first header of that (lower-case) name, "" when absent.
std::string header_value(const std::string& request, const std::string& name) {
  // Here `at` is the line break before the header being examined. Starting at the first one skips
  // the request line.
  std::size_t at = request.find("\r\n");
  while (at != std::string::npos && at + 2 < request.size()) {
    const std::size_t next = request.find("\r\n", at + 2);
    std::string line =
        request.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (key == name) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    at = next;
  }
  return "";
}

// "bytes=a-b" or "bytes=a-" → (a, b or max); anything else → none (served whole).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = value.substr(6);
  const std::size_t dash = spec.find('-');
  // A suffix range such as "bytes=-500" has its dash at 0 and is not supported, so the whole file
  // is served.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    const std::uint64_t first = std::stoull(spec.substr(0, dash));
    const std::string rest = spec.substr(dash + 1);
    const std::uint64_t last = rest.empty() ? UINT64_MAX : std::stoull(rest);
    if (last < first) return std::nullopt;
    return std::pair{first, last};
  } catch (const std::exception&) {
    // stoull throws on text without leading digits and on values beyond 64 bits; both count as no
    // range.
    return std::nullopt;
  }
}

}  // namespace

// The fields root, tls, listen_fd and port are set before the acceptor starts and only read while
// threads run. The maps and open_fds need `mu`. Only the acceptor adds to workers, so the
// destructor may walk it without the lock once the acceptor is joined.
struct FileServer::Impl {
  std::filesystem::path root;
  SSL_CTX* tls = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::map<std::string, ServedScript> scripts;
  std::map<std::string, std::deque<ServedScript>> queued;
  std::map<std::string, std::vector<std::string>> ranges;
  std::map<std::string, std::vector<std::string>> authorizations;
  std::map<std::string, std::uint64_t> sent;
  std::map<std::string, std::size_t> answered;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::thread acceptor;

  void accept_loop() {
    while (!stop.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      // The short timeout lets the loop notice `stop` even when no client ever connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Held across both steps, so the new worker cannot erase its descriptor before it has been
      // inserted.
      std::lock_guard lock(mu);
      open_fds.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Conn c;
    c.fd = fd;
    // Declared after `c`, so it is destroyed first: the descriptor leaves open_fds before Conn
    // closes it. In the other order the destructor could shut down a number the system had already
    // reused.
    struct Forget {
      Impl* self;
      int fd;
      ~Forget() {
        std::lock_guard lock(self->mu);
        self->open_fds.erase(fd);
      }
    } forget{this, fd};
    if (tls != nullptr) {
      c.ssl = SSL_new(tls);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        return;
      }
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      long n = c.read_some(buf, sizeof buf);
      // A client that leaves before its header is complete is neither counted nor uses up a queued
      // script.
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    // The query is cut off, so "/a?x=1" and "/a" share scripts and records.
    const std::string path = target.substr(0, target.find('?'));
    const std::string range = header_value(request, "range");

    std::optional<ServedScript> scripted;
    {
      std::lock_guard lock(mu);
      // Queued scripts go first and serve one request each; the lasting script for the path
      // answers once the queue is empty.
      if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
        scripted = q->second.front();
        q->second.pop_front();
      } else if (auto it = scripts.find(path); it != scripts.end()) {
        scripted = it->second;
      }
      // Recorded before any byte of the answer is sent, so a test that has received a response
      // finds its request here.
      ++answered[path];
      ranges[path].push_back(range);
      authorizations[path].push_back(header_value(request, "authorization"));
    }
    ServedScript s = scripted.value_or(ServedScript{});
    // The body: [from, from + count) of the file, then `extra_bytes` of filler.
    std::ifstream in;
    std::uint64_t from = 0, count = 0;
    std::string content_range;
    // The leading slash is dropped because joining an absolute path would replace the root. The
    // test for an empty path keeps substr from throwing.
    const std::filesystem::path file = root / path.substr(path.empty() ? 0 : 1);
    std::string fixed_body;
    if (path.find("..") == std::string::npos && std::filesystem::is_regular_file(file)) {
      in.open(file, std::ios::binary);
      const std::uint64_t size = std::filesystem::file_size(file);
      count = size;
      // Ranges apply only to a 200 answer; a scripted error or redirect keeps its status and is
      // not narrowed.
      if (auto r = parse_range(range); r && s.honour_ranges && s.status == 200) {
        // Also catches an empty file, so size - 1 below cannot wrap around.
        if (r->first >= size) {
          s.status = 416;
          count = 0;
        } else {
          from = r->first;
          // For a file of 100 bytes, "bytes=90-200" gives last 99, count 10 and "bytes 90-99/100".
          const std::uint64_t last = std::min(r->second, size - 1);
          count = last - from + 1;
          s.status = 206;
          content_range = "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                          std::to_string(size);
        }
      }
    } else if (!scripted) {
      s.status = 404;
      fixed_body = "not found";
      count = fixed_body.size();
    }
    const std::uint64_t total = count + s.extra_bytes;

    std::string head = "HTTP/1.1 " + std::to_string(s.status) + " " + reason(s.status) + "\r\n";
    if (s.location) head += "Location: " + *s.location + "\r\n";
    if (s.retry_after) head += "Retry-After: " + *s.retry_after + "\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    switch (s.framing) {
      case Framing::Length:
        // An announced length may differ from what is sent, which shows the client a body that
        // ends early or runs over.
        head += "Content-Length: " + std::to_string(s.announced_length.value_or(total)) + "\r\n";
        break;
      case Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      // No length is given; the end of the connection marks the end of the body.
      case Framing::Close:
        break;
    }
    head += "Connection: close\r\n\r\n";
    if (!c.write_all(head)) return;
    // With truncate_after set, this pause is used after the cut instead, to hold the unfinished
    // answer open.
    if (s.pause_before_body.count() > 0 && !s.truncate_after &&
        c.wait_for_hangup(s.pause_before_body)) {
      return;
    }
    std::uint64_t left = s.truncate_after ? std::min(*s.truncate_after, total) : total;
    std::uint64_t at = 0;  // body bytes sent so far
    if (in.is_open()) in.seekg(static_cast<std::streamoff>(from));
    std::string piece;
    while (left > 0) {
      // At least one byte per piece, since a chunk size of 0 would loop forever.
      const std::uint64_t n = std::min<std::uint64_t>(left, std::max<std::size_t>(1, s.chunk_size));
      // The piece starts as all filler and file bytes overwrite its front. With count 10, 4 extra
      // bytes and chunks of 8, the first piece is 8 file bytes, the second 2 file bytes and 4 "x".
      piece.assign(static_cast<std::size_t>(n), 'x');
      // File bytes first, then the filler.
      const std::uint64_t from_file = at < count ? std::min(n, count - at) : 0;
      if (from_file > 0) {
        if (in.is_open()) {
          in.read(piece.data(), static_cast<std::streamsize>(from_file));
        } else {
          piece.replace(0, static_cast<std::size_t>(from_file), fixed_body,
                        static_cast<std::size_t>(at), static_cast<std::size_t>(from_file));
        }
      }
      std::string out;
      if (s.framing == Framing::Chunked) {
        std::ostringstream size;
        size << std::hex << piece.size() << "\r\n";
        out = size.str() + piece + "\r\n";
      } else {
        out = piece;
      }
      if (!c.write_all(out)) return;
      {
        std::lock_guard lock(mu);
        // Counts body bytes, filler included, without the chunk framing, and only after the write
        // succeeded.
        sent[path] += piece.size();
      }
      at += n;
      left -= n;
      if (s.pause_between_chunks.count() > 0 && c.wait_for_hangup(s.pause_between_chunks)) return;
    }
    // Leaves without the closing zero chunk, so a chunked body stays visibly incomplete.
    if (s.truncate_after) {
      c.wait_for_hangup(s.pause_before_body);
      return;
    }
    if (s.framing == Framing::Chunked) c.write_all("0\r\n\r\n");
    // Let the client read everything before the close.
    ::shutdown(fd, SHUT_WR);
    // Reading on until the client closes also matters because closing a socket with unread input
    // can reset the connection and lose data still on its way.
    c.wait_for_hangup(std::chrono::seconds(5));
  }
};

FileServer::FileServer(std::filesystem::path root, std::optional<ServerTls> tls)
    : impl_(std::make_unique<Impl>()) {
  // A client that gives up mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->root = std::move(root);
  if (tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool ok = cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(impl_->tls, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(impl_->tls, key) == 1;
    // The context holds its own references after a successful use, so both are released here on
    // either outcome.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("file server: unusable certificate or key");
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0) {
    throw std::runtime_error("file server: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  // Started last: the fields are complete, and the throws above happen while no thread is running.
  // Clients connecting earlier wait in the listen backlog.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FileServer::~FileServer() {
  impl_->stop = true;
  // Once the acceptor has ended, no further worker or descriptor can appear.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Shut down, not closed, as each descriptor belongs to its worker's Conn. This ends blocked
    // reads and scripted pauses alike.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, which every worker needs to remove its descriptor.
  for (auto& t : impl_->workers) t.join();
  ::close(impl_->listen_fd);
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

std::uint16_t FileServer::port() const {
  return impl_->port;
}

// The path is appended as it is and must begin with a slash.
std::string FileServer::url(const std::string& path) const {
  return std::string(impl_->tls != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void FileServer::script(const std::string& path, ServedScript script) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier script; a request already being answered works on its own copy.
  impl_->scripts[path] = std::move(script);
}

// With a 500 queued here and a 200 set through script(), the first request gets 500 and later ones
// 200.
void FileServer::script_next(const std::string& path, ServedScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(script));
}

// One entry per request in the order recorded, empty for a request without the header.
std::vector<std::string> FileServer::ranges_seen(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->ranges.find(path);
  return it == impl_->ranges.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FileServer::authorizations_seen(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->authorizations.find(path);
  return it == impl_->authorizations.end() ? std::vector<std::string>{} : it->second;
}

std::uint64_t FileServer::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sent.find(path);
  return it == impl_->sent.end() ? 0 : it->second;
}

std::size_t FileServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->answered.find(path);
  return it == impl_->answered.end() ? 0 : it->second;
}

}  // namespace tarn::test
