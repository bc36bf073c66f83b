/*
 * Drives libcurl's multi interface from Asio. Curl names the sockets and the timeout it wants
 * watched through callbacks, the strand waits for them and calls back into curl, and finished
 * transfers are collected after each such call. A transfer's state has two halves: curl's handles,
 * touched on the strand, and the head, body and end flags, shared with the consumer under a mutex.
 * get posts the start and waits for the head, next takes the buffered body and resumes a paused
 * transfer, and dropping the stream posts the abort.
 */
#include "staging/transfer_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <utility>

#include "core/util.hpp"

namespace tarn::staging {

namespace asio = boost::asio;

namespace {

// Body bytes held for a consumer before the transfer pauses; one receive buffer more may
// arrive on top.
constexpr std::size_t kHighWater = 4u << 20;
// A long because curl_easy_setopt is variadic and reads this option as a long; the casts on the
// other numeric options have the same reason.
constexpr long kReceiveBuffer = 512 * 1024;

std::once_flag curl_init_once;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The state of one GET, owned jointly by its stream, the client's active map and handlers on their
// way. Curl holds plain pointers into it, so the easy handle has to be released before the last
// owner lets go.
struct ResponseStream::Transfer {
  // Not an owner: the client holds its transfers while they run, and a transfer holding its
  // client back would keep both (with curl's handles and the body) for ever once the
  // runtime ends before the transfer does. A client gone ends its transfers.
  std::weak_ptr<TransferClient::Impl> client;
  bool follows_redirects = false;
  // Touched only on the client's strand.
  CURL* easy = nullptr;
  // Curl borrows this list and the error buffer below without copying them; both must stay in
  // place until the easy handle is cleaned up.
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  unsigned pending_status = 0;
  // Collects the header lines of the response now arriving. They reach head only once that
  // response proves to be the final one.
  std::vector<std::pair<std::string, std::string>> pending_head;

  // Shared with the consumer.
  std::mutex m;
  bool head_done = false;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> head;
  std::string body;
  bool paused = false;
  // Set when curl is done with the transfer; body may still hold bytes then, so a reader empties
  // it before looking at this flag. An unset error means a clean end.
  bool finished = false;
  std::optional<std::string> error;
  rt::Notify wake;
};

namespace {

// One socket curl wants watched. Wait handlers share ownership, because they write to reading or
// writing through a reference even after the socket has left the map.
struct SocketState {
  explicit SocketState(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
  asio::posix::stream_descriptor desc;
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

}  // namespace

struct TransferClient::Impl : std::enable_shared_from_this<TransferClient::Impl> {
  using Transfer = ResponseStream::Transfer;

  Impl(TransferClientSettings s, rt::Executor ex, std::shared_ptr<const void> h)
      : settings(std::move(s)), strand(asio::make_strand(ex)), timer(strand), hold(std::move(h)) {
    // The global init is per process, so one flag serves every client.
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    // No lock callbacks are set on the share, so only handles driven on this client's strand may
    // use it.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (settings.max_host_connections > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, settings.max_host_connections);
    }
    if (settings.max_total_connections > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, settings.max_total_connections);
    }
    if (settings.max_idle_connections > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_idle_connections);
    }
  }

  ~Impl() {
    // Nothing else runs now: every handler holds only a weak reference. A consumer still
    // reading one of the transfers sees it end.
    for (auto& [easy, t] : std::exchange(active, {})) {
      curl_multi_remove_handle(multi, easy);
      fail(*t, "transfer client closed");
    }
    // Closing the pooled connections calls back into on_close_socket with this object, so the
    // sockets map must still be alive. The share goes after everything that uses it.
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    // Descriptors curl still owns are released, never closed by Asio.
    for (auto& [fd, s] : sockets) {
      s->gone = true;
      s->desc.release();
    }
    // Only now that curl has closed every connection.
    hold.reset();
  }

  // ---- curl callbacks (always inside a curl call on the strand) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->forget_socket(fd);
      return 0;
    }
    // The first report of a descriptor wraps it for Asio; later ones only change the directions
    // wanted, and arm starts whichever wait is missing.
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) {
      it = self->sockets
               .emplace(fd, std::make_shared<SocketState>(
                                asio::posix::stream_descriptor(self->strand, fd)))
               .first;
    }
    it->second->what = what;
    self->arm(it->second);
    return 0;
  }

  // Asio must let go before the close: the system may give the same number to the next connection,
  // which would then find the old entry.
  static int on_close_socket(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->forget_socket(fd);
    return ::close(fd);
  }

  static int on_timer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // Curl keeps a single timeout. A negative value withdraws it, and setting a new expiry cancels
    // the wait before it. Even 0 ms goes through the timer, because curl must not be entered again
    // from inside its own callback.
    if (ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(ms));
    self->timer.async_wait(asio::bind_executor(
        self->strand, [weak = self->weak_from_this()](boost::system::error_code ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
        }));
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    // A status line starts a new response, so headers of an earlier interim or redirect response
    // are dropped. In "HTTP/1.1 200 OK" the space is at index 8, and the three characters from
    // index 9 give 200.
    if (line.starts_with("HTTP/")) {
      t->pending_head.clear();
      t->pending_status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = core::parse_u16(line.substr(sp + 1, 3));
        if (code) t->pending_status = *code;
      }
    } else if (line == "\r\n" || line == "\n") {
      // The blank line ends a head. A 100, or a 302 with a Location that curl will follow, is not
      // published, as another response comes after it; a 304 or a 302 without Location is.
      const bool interim = t->pending_status >= 100 && t->pending_status < 200;
      bool redirected = false;
      if (t->pending_status >= 300 && t->pending_status < 400 && t->follows_redirects) {
        for (const auto& [k, v] : t->pending_head)
          redirected = redirected || iequals(k, "location");
      }
      if (!interim && !redirected) {
        std::lock_guard l(t->m);
        t->head_done = true;
        t->status = t->pending_status;
        t->head = t->pending_head;
        t->wake.notify_one();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->pending_head.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(core::trim(line.substr(colon + 1))));
    }
    // Any other count would make curl fail the transfer.
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::lock_guard l(t->m);
    // Tested before appending: at 4194303 buffered bytes one more chunk is taken, at 4194304 the
    // transfer pauses. Curl keeps the refused bytes and delivers them again after the resume.
    if (t->body.size() >= kHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->body.append(data, size * n);
    t->wake.notify_one();
    return size * n;
  }

  // ---- strand work ----

  void arm(const std::shared_ptr<SocketState>& s) {
    auto wait = [this, &s](asio::posix::stream_descriptor::wait_type type, bool& pending, int flag,
                           int select) {
      // At most one wait per direction is outstanding, so arm may be called as often as curl
      // changes its mind.
      if (pending || !(s->what & flag)) return;
      pending = true;
      s->desc.async_wait(type,
                         asio::bind_executor(strand, [weak = weak_from_this(), s, flag, select,
                                                      &pending](boost::system::error_code ec) {
                           // Cleared before curl is entered, so that on_socket, called from within
                           // act, can start the next wait itself.
                           pending = false;
                           if (ec || s->gone) return;
                           auto self = weak.lock();
                           if (!self) return;
                           // What curl wants may have changed during the wait, hence the second
                           // look at the flag. The call can also close this socket, so gone is
                           // checked again before waiting anew.
                           if (s->what & flag) self->act(s->desc.native_handle(), select);
                           if (!s->gone) self->arm(s);
                         }));
    };
    wait(asio::posix::stream_descriptor::wait_read, s->reading, CURL_POLL_IN, CURL_CSELECT_IN);
    wait(asio::posix::stream_descriptor::wait_write, s->writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  // Curl may report a socket's removal and then close it, so a second call for the same descriptor
  // finds nothing and does nothing.
  void forget_socket(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    it->second->gone = true;
    it->second->desc.release();  // ends its waits; curl closes the descriptor
    sockets.erase(it);
  }

  // Socket events and timeouts both enter curl here. Curl only queues its completion messages, so
  // they are collected after each call.
  void act(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied out now, because the message does not survive the removal of its handle from the
      // multi.
      const CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      // Holds the transfer through the rest of the loop body, as erasing the map entry may drop
      // its last other owner.
      std::shared_ptr<Transfer> t = it->second;
      active.erase(it);
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, easy);
      std::optional<std::string> error;
      if (code != CURLE_OK) {
        error = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(code);
      }
      release_easy(*t);
      std::lock_guard l(t->m);
      // A transfer that succeeded without publishing a head takes curl's status, so that get
      // returns a stream. After an error head_done stays false, and get returns the error instead.
      if (!t->head_done && !error) {
        t->head_done = true;
        t->status = static_cast<unsigned>(status);
        t->head = t->pending_head;
      }
      t->finished = true;
      t->error = std::move(error);
      t->wake.notify_one();
    }
  }

  // The handle goes before the list it borrows, and must already be out of the multi. The null
  // pointers make a second call harmless and tell a late resume or abort that the transfer is
  // over.
  static void release_easy(Transfer& t) {
    if (t.easy != nullptr) curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.header_list != nullptr) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  void fail(Transfer& t, std::string text) {
    release_easy(t);
    std::lock_guard l(t.m);
    t.finished = true;
    t.error = std::move(text);
    t.wake.notify_one();
  }

  void start(const std::shared_ptr<Transfer>& t, const std::string& url,
             const std::vector<std::string>& headers) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return fail(*t, "cannot create a transfer");
    t->easy = e;
    for (const auto& h : headers) t->header_list = curl_slist_append(t->header_list, h.c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Both settings are needed: the second keeps a redirect from leading to another scheme.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, settings.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.max_redirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    if (settings.low_speed_time.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(settings.low_speed_time.count()));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.low_speed_bytes));
    }
    // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keepalive_idle.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.max_idle_time.count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    // Entered first, so that collect_done can find the transfer. Adding the handle makes curl ask
    // for a timeout through on_timer, and the strand drives the transfer from there.
    active.emplace(e, t);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      active.erase(e);
      fail(*t, "cannot start a transfer");
    }
  }

  // The transfer may have ended between the post and this call. Unpausing can run on_body at once,
  // which takes the mutex, so it must not be held here.
  void resume(const std::shared_ptr<Transfer>& t) {
    if (t->easy != nullptr) curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

  // Sets no end flags, since it is posted by the stream's destructor and no reader is left to
  // wake.
  void abort(const std::shared_ptr<Transfer>& t) {
    if (t->easy == nullptr) return;
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    release_easy(*t);
  }

  TransferClientSettings settings;
  asio::strand<rt::Executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::map<curl_socket_t, std::shared_ptr<SocketState>> sockets;
  // Keeps each running transfer alive while curl holds plain pointers to it.
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  // A transfer being ended holds the Impl (the handler posted by ~ResponseStream), so this
  // outlives every transfer and connection of the client.
  std::shared_ptr<const void> hold;
};

std::shared_ptr<TransferClient> TransferClient::make(TransferClientSettings settings,
                                                     std::shared_ptr<const void> hold) {
  return std::shared_ptr<TransferClient>(new TransferClient(std::move(settings), std::move(hold)));
}

TransferClient::TransferClient(TransferClientSettings settings, std::shared_ptr<const void> hold)
    : impl_(std::make_shared<Impl>(std::move(settings), rt::executor(), std::move(hold))) {}

TransferClient::~TransferClient() = default;

const TransferClientSettings& TransferClient::settings() const {
  return impl_->settings;
}

rt::Awaitable<std::expected<std::unique_ptr<ResponseStream>, std::string>> TransferClient::get(
    std::string url, std::vector<std::string> headers) {
  auto t = std::make_shared<ResponseStream::Transfer>();
  t->client = impl_;
  t->follows_redirects = impl_->settings.max_redirects > 0;
  // Owned from here on, so that a cancelled wait still ends the transfer.
  auto stream = std::make_unique<ResponseStream>(t);
  // Start and abort are posted to the same strand, so a stream dropped early is aborted after its
  // start has run, never before.
  asio::post(impl_->strand, [impl = impl_, t, url = std::move(url), headers = std::move(headers)] {
    impl->start(t, url, headers);
  });
  for (;;) {
    {
      std::lock_guard l(t->m);
      // The head is checked before the end: a response that broke off in its body is still
      // returned, and next reports the failure.
      if (t->head_done) break;
      if (t->finished) co_return std::unexpected(t->error.value_or("empty reply from server"));
    }
    co_await t->wake.wait();
  }
  co_return std::move(stream);
}

ResponseStream::ResponseStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}

ResponseStream::~ResponseStream() {
  // A client already gone has ended the transfer.
  if (auto impl = t_->client.lock()) {
    // Curl's handles may be touched only on the strand, so the abort is posted with the last
    // references it needs rather than run here.
    asio::post(impl->strand, [impl, t = std::move(t_)] { impl->abort(t); });
  }
}

unsigned ResponseStream::status() const {
  std::lock_guard l(t_->m);
  return t_->status;
}

std::optional<std::string> ResponseStream::header(std::string_view name) const {
  std::lock_guard l(t_->m);
  for (const auto& [k, v] : t_->head) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

rt::Awaitable<std::expected<std::string, std::string>> ResponseStream::next() {
  for (;;) {
    bool was_paused = false;
    std::string out;
    {
      std::lock_guard l(t_->m);
      // Buffered bytes come before the end flags, so what arrived before a failure is handed out
      // first. The swap takes the whole buffer, so the size of a piece varies.
      if (!t_->body.empty()) {
        out.swap(t_->body);
        was_paused = std::exchange(t_->paused, false);
      } else if (t_->finished) {
        if (t_->error) co_return std::unexpected(*t_->error);
        co_return std::string();
      }
    }
    if (!out.empty()) {
      if (auto impl = t_->client.lock(); was_paused && impl) {
        // Posted after the lock is released. If on_body has just asked for the pause, the strand
        // finishes that curl call first, so the resume cannot overtake it.
        asio::post(impl->strand, [impl, t = t_] { impl->resume(t); });
      }
      co_return out;
    }
    co_await t_->wake.wait();
  }
}

}  // namespace tarn::staging
