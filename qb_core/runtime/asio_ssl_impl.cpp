// Asio's TLS layer, compiled once; only programs that use TLS link it (and
// with it OpenSSL).
#include <boost/asio/ssl/impl/src.hpp>
