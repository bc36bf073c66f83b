// Boost.Asio's TLS layer compiled once, like the rest of Asio (asio_impl.cpp); a library of
// its own (tarn_asio_ssl) so that only the targets that speak TLS link OpenSSL's libssl.
#include <boost/asio/ssl/impl/src.hpp>
