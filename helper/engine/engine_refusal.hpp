#pragma once

// A request the engine turns down with the code and text a client sees
// ("not_connected", "internal", ...). The engine does not speak the socket
// protocol: the layer that serves requests passes these on unchanged, while
// any other failure reaches the client as an internal error.

#include <stdexcept>
#include <string>

namespace qb::helper {

class EngineRefusal : public std::runtime_error {
 public:
  EngineRefusal(std::string code, std::string message)
      : std::runtime_error(code + ": " + message), _code(std::move(code)), _message(std::move(message)) {}

  const std::string& code() const noexcept { return _code; }
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _code;
  std::string _message;
};

}  // namespace qb::helper
