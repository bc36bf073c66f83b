// Records sealed into a buffer of ours: an OpenSSL client reads them as the connection's
// own, between ordinary writes, in TLS 1.2 and 1.3; a connection with records still waiting
// in its BIO is not sealed for.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/tls_internal.hpp"
#include "support/controller/test_pki.hpp"

namespace tarn::gateway {
namespace {

struct SealCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SealSslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One end of an in-memory connection, set up as Asio's TLS stream sets up its own: the SSL
// object reads and writes one half of a 17 KiB BIO pair with partial writes enabled, and the
// other half is the "network".
struct SealEnd {
  std::unique_ptr<SSL, SealSslFree> ssl;
  std::unique_ptr<BIO, identity::BioFree> network;
};

SealEnd make_seal_end(SSL_CTX* ctx, bool server) {
  SealEnd e;
  e.ssl.reset(SSL_new(ctx));
  SSL_set_mode(e.ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* inner = nullptr;
  BIO* network = nullptr;
  BIO_new_bio_pair(&inner, 17 * 1024, &network, 17 * 1024);
  e.network.reset(network);
  SSL_set_bio(e.ssl.get(), inner, inner);
  if (server) {
    SSL_set_accept_state(e.ssl.get());
  } else {
    SSL_set_connect_state(e.ssl.get());
  }
  return e;
}

// Everything waiting on an end's network.
std::string seal_drain(SealEnd& end) {
  std::string wire;
  char buf[4096];
  int n = 0;
  while ((n = BIO_read(end.network.get(), buf, sizeof buf)) > 0) wire.append(buf, n);
  return wire;
}

// Hands `wire` to the client's network, reading as it goes (the pair holds 17 KiB), and
// returns what the client read.
std::string seal_deliver(SealEnd& client, std::string_view wire) {
  std::string plain;
  char buf[16384];
  for (;;) {
    const std::size_t room = BIO_ctrl_get_write_guarantee(client.network.get());
    const std::size_t take = std::min(wire.size(), room);
    if (take > 0) {
      EXPECT_EQ(BIO_write(client.network.get(), wire.data(), static_cast<int>(take)),
                static_cast<int>(take));
      wire.remove_prefix(take);
    }
    int n = 0;
    while ((n = SSL_read(client.ssl.get(), buf, sizeof buf)) > 0) plain.append(buf, n);
    if (SSL_get_error(client.ssl.get(), n) != SSL_ERROR_WANT_READ) {
      ADD_FAILURE() << "the client could not read the records";
      break;
    }
    if (wire.empty()) break;
  }
  return plain;
}

// What the server writes the ordinary way, as the client reads it.
std::string seal_ordinary(SealEnd& server, SealEnd& client, std::string_view text) {
  std::string wire;
  while (!text.empty()) {
    const int n = SSL_write(server.ssl.get(), text.data(), static_cast<int>(text.size()));
    if (n <= 0) {
      ADD_FAILURE() << "the server could not write";
      return "";
    }
    text.remove_prefix(static_cast<std::size_t>(n));
    wire += seal_drain(server);
  }
  return seal_deliver(client, wire);
}

class SealedRecords : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const test::IssuedCert leaf = ca_.issue_server();
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    for (SSL_CTX* c : {server_ctx_.get(), client_ctx_.get()}) {
      SSL_CTX_set_min_proto_version(c, GetParam());
      SSL_CTX_set_max_proto_version(c, GetParam());
    }
    BIO* cert = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    ASSERT_TRUE(x && k);
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx_.get(), x), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx_.get(), k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);

    server_ = make_seal_end(server_ctx_.get(), true);
    client_ = make_seal_end(client_ctx_.get(), false);
    for (int round = 0; round < 20; ++round) {
      SSL_do_handshake(client_.ssl.get());
      SSL_do_handshake(server_.ssl.get());
      const std::string to_server = seal_drain(client_);
      const std::string to_client = seal_drain(server_);
      BIO_write(server_.network.get(), to_server.data(), static_cast<int>(to_server.size()));
      BIO_write(client_.network.get(), to_client.data(), static_cast<int>(to_client.size()));
      if (to_server.empty() && to_client.empty() && SSL_is_init_finished(server_.ssl.get()) &&
          SSL_is_init_finished(client_.ssl.get())) {
        break;
      }
    }
    ASSERT_TRUE(SSL_is_init_finished(server_.ssl.get()));
    ASSERT_TRUE(SSL_is_init_finished(client_.ssl.get()));
  }

  test::TestCa ca_;
  std::unique_ptr<SSL_CTX, SealCtxFree> server_ctx_;
  std::unique_ptr<SSL_CTX, SealCtxFree> client_ctx_;
  SealEnd server_;
  SealEnd client_;
};

TEST_P(SealedRecords, ClientReadsThemBetweenOrdinaryWritesInOrder) {
  EXPECT_EQ(seal_ordinary(server_, client_, "head "), "head ");
  // Several full records and a short last one, then an empty piece and a one-byte piece.
  std::string body((1 << 20) + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4099);
  for (std::string_view piece :
       {std::string_view(body), std::string_view(), std::string_view("!")}) {
    ASSERT_TRUE(can_seal_records(server_.ssl.get()));
    std::string wire;
    ASSERT_TRUE(seal_records(server_.ssl.get(), piece, wire));
    EXPECT_EQ(BIO_ctrl_pending(server_.network.get()), 0u);  // none went the pair's way
    EXPECT_EQ(seal_deliver(client_, wire), piece);
  }
  // The connection's own writes carry on where the sealed records left off.
  EXPECT_EQ(seal_ordinary(server_, client_, " tail"), " tail");
}

TEST_P(SealedRecords, PiecesSealedTogetherArriveJoinedInOrder) {
  // A message lent in the buffers it arrived in: uneven pieces, one across a record's size,
  // an empty one among them.
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 251);
  const std::string_view all = bytes;
  const std::vector<std::string_view> pieces{all.substr(0, 5), all.substr(5, 16379),
                                             all.substr(16384, 20000), std::string_view(),
                                             all.substr(36384)};
  ASSERT_TRUE(can_seal_records(server_.ssl.get()));
  std::string wire;
  ASSERT_TRUE(seal_records(server_.ssl.get(), pieces, wire));
  EXPECT_EQ(BIO_ctrl_pending(server_.network.get()), 0u);
  EXPECT_EQ(seal_deliver(client_, wire), bytes);
  EXPECT_EQ(seal_ordinary(server_, client_, " tail"), " tail");
}

TEST_P(SealedRecords, NotWhileTheConnectionsOwnRecordsWait) {
  ASSERT_GT(SSL_write(server_.ssl.get(), "waiting", 7), 0);
  EXPECT_FALSE(can_seal_records(server_.ssl.get()));
  const std::string wire = seal_drain(server_);
  EXPECT_TRUE(can_seal_records(server_.ssl.get()));
  EXPECT_EQ(seal_deliver(client_, wire), "waiting");
}

INSTANTIATE_TEST_SUITE_P(Versions, SealedRecords, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) {
                           return info.param == TLS1_2_VERSION ? std::string("Tls12")
                                                               : std::string("Tls13");
                         });

}  // namespace
}  // namespace tarn::gateway
