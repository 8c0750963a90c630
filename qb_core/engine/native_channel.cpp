/*
 * Ends every call with a MissingPluginError that names the method and the channel.
 */
#include "qb_core/engine/native_channel.hpp"

namespace qb {

boost::asio::awaitable<boost::json::value> UnhandledNativeChannel::invokeMethod(std::string method,
                                                                                boost::json::object) {
  throw MissingPluginError("No implementation found for method " + method + " on channel " + _name);
  // Never reached, but the co_return makes this a coroutine, so the error is thrown when the call
  // is awaited.
  co_return boost::json::value();
}

}  // namespace qb
