/*
 * Turns a caught exception into a short text for the log by rethrowing it and matching its type,
 * from the specific handlers down to the general ones; what() is not read, so the message stays
 * out of the result.
 */
#include "helper/engine/redacted_reason.hpp"

#include <cxxabi.h>

#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace {

std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, so the buffer must go back through free; it is null on
  // failure.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

std::string redactedReason(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const rt::TimeoutError&) {
    return "timeout";
  } catch (const boost::system::system_error& e) {
    // Asio's socket and resolver errors.
    if (e.code().value() == 0) return "SocketException";
    return "SocketException (os error " + std::to_string(e.code().value()) + ")";
  } catch (const std::system_error& e) {
    return "OSError (" + std::to_string(e.code().value()) + ")";
  } catch (const std::exception& e) {
    // typeid on this reference gives the type actually thrown, not std::exception.
    return typeName(typeid(e));
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qb::helper
