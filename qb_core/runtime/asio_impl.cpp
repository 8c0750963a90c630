// Asio is compiled once, here, instead of in every file that includes it. Its
// TLS layer has an object of its own (asio_ssl_impl.cpp): a program that uses
// no TLS then links neither it nor OpenSSL.
#include <boost/asio/impl/src.hpp>
