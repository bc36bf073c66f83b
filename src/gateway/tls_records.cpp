// An answer's TLS records, sealed into one buffer of ours. Asio's TLS stream hands OpenSSL
// a 17 KiB BIO pair: every 16 KiB record is copied out of it and written with an
// asynchronous operation of its own, and at a registry blob's rate that bookkeeping and
// copy cost as much as the encryption. Here the connection's SSL object writes its records
// into a sink BIO that appends them to a buffer, which the connection then writes to the
// socket in one go. The SSL object is the same and so is its record stream; only where the
// records wait before the socket differs.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gateway/tls_internal.hpp"

namespace tarn::gateway {
namespace {

int sink_write(BIO* bio, const char* data, int length) {
  if (length < 0) return -1;
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(length));
  return length;
}

long sink_ctrl(BIO*, int cmd, long, void*) {
  // A flush has nothing to do; every other question (pending bytes, kernel TLS, ...) is no.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* sink_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls record sink");
    if (m != nullptr) {
      BIO_meth_set_write(m, sink_write);
      BIO_meth_set_ctrl(m, sink_ctrl);
      BIO_meth_set_create(m, sink_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool can_seal_records(SSL* ssl) {
  // Records still waiting in the connection's own BIO must reach the socket first.
  BIO* own = SSL_get_wbio(ssl);
  return own != nullptr && BIO_ctrl_wpending(own) == 0 && sink_method() != nullptr;
}

bool seal_records(SSL* ssl, std::span<const std::string_view> pieces, std::string& out) {
  // One sink per thread, lent to each call (which never waits): a new one per answer was
  // two allocations more for every request.
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  thread_local const std::unique_ptr<BIO, BioFree> thread_sink(BIO_new(sink_method()));
  BIO* own = SSL_get_wbio(ssl);
  BIO* sink = thread_sink.get();
  if (own == nullptr || sink == nullptr) return false;
  BIO_set_data(sink, &out);
  // SSL_set0_wbio drops the reference the SSL object holds for its write BIO; the ones taken
  // here hand the connection's BIO back, and keep the sink, once the connection's BIO
  // returns below.
  BIO_up_ref(own);
  BIO_up_ref(sink);
  SSL_set0_wbio(ssl, sink);
  bool sealed = true;
  for (std::string_view plain : pieces) {
    while (sealed && !plain.empty()) {
      std::size_t written = 0;
      sealed = SSL_write_ex(ssl, plain.data(), plain.size(), &written) == 1;
      plain.remove_prefix(written);
    }
  }
  SSL_set0_wbio(ssl, own);  // drops the SSL object's reference to the sink
  BIO_set_data(sink, nullptr);
  if (!sealed) ERR_clear_error();
  return sealed;
}

}  // namespace tarn::gateway
