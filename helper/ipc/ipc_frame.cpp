/*
 * Turns one line of JSON into a request, response or event, and a frame back into text. The
 * decoder tells the kinds apart by the keys present, and the encoder writes just the keys of one
 * kind, so its output is read back as that kind. Bytes for the wire are the encoded text plus the
 * newline that ends a line. Input that fits no kind raises FrameFormatError.
 */
#include "helper/ipc/ipc_frame.hpp"

#include <boost/json/parse.hpp>

#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb::helper {
namespace {

// Far deeper than any frame of the protocol, and shallow enough that the
// recursive writers and destructors of a hostile 64 KiB line stay well
// inside the stack.
constexpr std::size_t kMaxDepth = 1024;

std::string errorText(const boost::json::value* v, std::string fallback) {
  // Only a text counts; the helper always writes text here, so anything else
  // reads as if absent rather than failing a client on the helper's answer.
  if (auto s = json::readString(v)) return *s;
  return fallback;
}

}  // namespace

bool operator==(const IpcRequest& a, const IpcRequest& b) {
  return a.id == b.id && a.method == b.method && a.params == b.params;
}

// Two failures are equal when code and message match; their results are not compared. A failure
// never equals a success.
bool operator==(const IpcResponse& a, const IpcResponse& b) {
  if (a.id != b.id || a.error.has_value() != b.error.has_value()) return false;
  if (a.error) return a.error->code() == b.error->code() && a.error->message() == b.error->message();
  return a.result == b.result;
}

bool operator==(const IpcEvent& a, const IpcEvent& b) { return a.event == b.event && a.data == b.data; }

IpcFrame decodeFrame(std::string_view line) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // The error code overload keeps parse failures, too deep nesting included, from escaping as a
  // Boost exception.
  boost::json::value v = boost::json::parse(line, ec, {}, opts);
  if (ec) throw FrameFormatError("frame is not valid JSON");
  if (!v.is_object()) throw FrameFormatError("frame is not a JSON object");
  const boost::json::object& map = v.get_object();

  // Tested before the id, so an object with both a text "event" and an id is an event. Data that
  // is absent or not an object becomes an empty object.
  if (auto event = json::readString(json::get(map, "event"))) {
    const boost::json::object* data = json::readObject(json::get(map, "data"));
    return IpcEvent{std::move(*event), data ? *data : boost::json::object()};
  }

  auto id = json::readInt(json::get(map, "id"));
  if (!id) throw FrameFormatError("frame has no integer id");

  if (auto method = json::readString(json::get(map, "method"))) {
    const boost::json::value* params = json::get(map, "params");
    // Null and absent both mean no parameters and give an empty object; an array or a number is
    // refused.
    if (params && !params->is_null() && !params->is_object())
      throw FrameFormatError("params must be an object");
    IpcRequest request{*id, std::move(*method), {}};
    if (params && params->is_object()) request.params = params->get_object();
    return request;
  }

  // An error object wins over a result. An "error" that is null or not an object is passed over,
  // so {"id":1,"error":null,"result":5} reads as a success.
  if (const boost::json::object* error = json::readObject(json::get(map, "error"))) {
    IpcError e(errorText(json::get(*error, "code"), "internal"), errorText(json::get(*error, "message"), ""));
    return IpcResponse{*id, nullptr, std::move(e)};
  }

  // The key's presence decides, not its value: a null result is still an answer, which calls that
  // return nothing rely on.
  if (const boost::json::value* result = json::get(map, "result"))
    return IpcResponse{*id, *result, std::nullopt};

  throw FrameFormatError("frame is neither request, response nor event");
}

std::string encodeFrame(const IpcFrame& frame) {
  boost::json::object o;
  if (const auto* req = std::get_if<IpcRequest>(&frame)) {
    o["id"] = req->id;
    o["method"] = req->method;
    o["params"] = req->params;
  } else if (const auto* res = std::get_if<IpcResponse>(&frame)) {
    o["id"] = res->id;
    if (res->error) {
      boost::json::object err;
      err["code"] = res->error->code();
      err["message"] = res->error->message();
      o["error"] = std::move(err);
    } else {
      o["result"] = res->result;
    }
  } else {
    const auto& ev = std::get<IpcEvent>(frame);
    o["event"] = ev.event;
    o["data"] = ev.data;
  }
  return json::write(o);
}

rt::Bytes frameBytes(const IpcFrame& frame) {
  // JSON escapes a newline inside a string, so text from a frame's fields cannot end the line
  // early.
  std::string text = encodeFrame(frame);
  text += '\n';
  return rt::Bytes(text.begin(), text.end());
}

}  // namespace qb::helper
