/*
 * Turns a caught error into log text and tells cancellations from failures; a stored exception is
 * rethrown so that its type selects the catch branch.
 */
#include "qb_core/runtime/error_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qb_core/runtime/cancel_token.hpp"

namespace qb::rt {

std::string errorText(const std::exception& error) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&error)) {
    // what() is "[prefix: ]" + the code's what(), which decorates the message.
    std::string text = se->what();
    const std::string decorated = se->code().what();
    // With prefix "connect", cutting the decorated tail leaves "connect: " for the plain message
    // to follow. The check also keeps the size subtraction from wrapping.
    if (!text.ends_with(decorated)) return text;
    text.resize(text.size() - decorated.size());
    return text + se->code().message();
  }
  return error.what();
}

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "unknown error";
  }
}

bool isCancellation(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so null is answered first.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const OperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qb::rt
