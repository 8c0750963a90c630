/*
 * Turns the ways an exchange can go wrong into AccountFailure values, a kind plus a readable
 * message, and parses answer bodies without throwing on bad JSON.
 */
#include "qb_core/account/account_answer.hpp"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "qb_core/net/http_client.hpp"

namespace qb {

AccountFailure httpStatusFailure(int status) { return {FailureKind::http, "HTTP " + std::to_string(status)}; }

// The first matching handler wins, so the specific types must stand before std::exception, which
// would otherwise take the Boost error too and lose its kind. Socket errors use the code's message
// alone, without the what() prefix.
AccountFailure exchangeFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpTimeoutException& e) {
    return {FailureKind::timeout, e.what()};
  } catch (const HttpException& e) {
    return {FailureKind::http, e.what()};
  } catch (const boost::system::system_error& e) {
    return {FailureKind::socket, e.code().message()};
  } catch (const TlsException& e) {
    return {FailureKind::tls, e.what()};
  } catch (const std::exception& e) {
    return {FailureKind::other, e.what()};
  } catch (...) {
    return {FailureKind::other, "unknown error"};
  }
}

std::variant<boost::json::value, AccountFailure> decodeAnswer(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return AccountFailure{FailureKind::syntax, "JSON syntax error: " + ec.message()};
  return v;
}

}  // namespace qb
