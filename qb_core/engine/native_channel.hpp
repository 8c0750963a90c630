#pragma once

// Method channels to the native window runner. Builds for platforms whose VPN
// runs inside the operating system answer on them; the Linux runner has no
// handler on any of them, so every call there ends as a missing handler.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb {

inline constexpr std::string_view kVpnChannel = "net.quillbarrow/vpn";
inline constexpr std::string_view kSysexChannel = "net.quillbarrow/sysex";
inline constexpr std::string_view kSysexStateChannel = "net.quillbarrow/sysex/state";

// The runner has no handler for the channel.
class MissingPluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The native side refused the call with a code and a message.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string code, std::string message)
      : std::runtime_error(code + ": " + message), _code(std::move(code)), _message(std::move(message)) {}
  const std::string& code() const noexcept { return _code; }
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _code;
  std::string _message;
};

class NativeChannel {
 public:
  virtual ~NativeChannel() = default;
  virtual std::string_view name() const noexcept = 0;
  // The handler's answer; throws MissingPluginError or PlatformError.
  virtual boost::asio::awaitable<boost::json::value> invokeMethod(std::string method,
                                                                  boost::json::object arguments) = 0;
};

// A channel of the Linux runner: no handler behind it.
class UnhandledNativeChannel : public NativeChannel {
 public:
  explicit UnhandledNativeChannel(std::string_view name) : _name(name) {}
  std::string_view name() const noexcept override { return _name; }
  boost::asio::awaitable<boost::json::value> invokeMethod(std::string method,
                                                          boost::json::object arguments) override;

 private:
  std::string _name;
};

}  // namespace qb
