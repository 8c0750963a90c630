#pragma once

// The frames of the helper socket and their codec. Each frame is the compact
// JSON text of one object on one line; clients write requests, the helper
// writes responses and events.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helper/client/frame_format_error.hpp"
#include "helper/client/ipc_error.hpp"
#include "qb_core/runtime/byte_stream.hpp"

namespace qb::helper {

struct IpcRequest {
  std::int64_t id = 0;
  std::string method;
  boost::json::object params;  // empty when the frame has none
};

// Carries a result or an error, never both: with an error, `result` is null
// and not written.
struct IpcResponse {
  std::int64_t id = 0;  // 0 for an answer that belongs to no request
  boost::json::value result;
  std::optional<IpcError> error;
};

struct IpcEvent {
  std::string event;
  boost::json::object data;
};

using IpcFrame = std::variant<IpcRequest, IpcResponse, IpcEvent>;

bool operator==(const IpcRequest& a, const IpcRequest& b);
bool operator==(const IpcResponse& a, const IpcResponse& b);
bool operator==(const IpcEvent& a, const IpcEvent& b);

// The frame one line holds. Throws FrameFormatError with the fault's message:
// "frame is not valid JSON", "frame is not a JSON object", "frame has no
// integer id", "params must be an object", "frame is neither request,
// response nor event".
IpcFrame decodeFrame(std::string_view line);

// The JSON text of a frame, without the line feed.
std::string encodeFrame(const IpcFrame& frame);
// That text followed by one line feed, ready for the socket.
rt::Bytes frameBytes(const IpcFrame& frame);
// The same bytes as frameBytes of a response to `id` whose result is the
// JSON text `resultJson` (as qb::json::write gives it), without decoding it.
rt::Bytes responseFrameBytes(std::int64_t id, std::string_view resultJson);

}  // namespace qb::helper
