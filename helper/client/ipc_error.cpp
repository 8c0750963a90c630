/*
 * The base class is built first, so its text copies both strings before the members take them
 * over.
 */
#include "helper/client/ipc_error.hpp"

namespace qb::helper {

IpcError::IpcError(std::string code, std::string message)
    : std::runtime_error("IpcError(" + code + ": " + message + ")"),
      _code(std::move(code)),
      _message(std::move(message)) {}

std::string IpcError::toString() const { return what(); }

}  // namespace qb::helper
