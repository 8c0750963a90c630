#include "helper/client/ipc_frame.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <set>
#include <string>
#include <vector>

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

// Walks a JSON text and stops at the first object that repeats a key: the
// parser that builds the value keeps only one of them, so that a frame
// could say one thing to a reader that takes the first and another to one
// that takes the last.
class FrameKeyCheck {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool duplicate = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    _open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    _open.pop_back();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    _key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    _key.append(s.data(), s.size());
    const bool fresh = _open.back().insert(std::move(_key)).second;
    _key.clear();
    if (fresh) return true;
    duplicate = true;
    ec = boost::json::error::syntax;  // stops the walk; `duplicate` tells why
    return false;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::vector<std::set<std::string>> _open;
  std::string _key;
};

bool frameRepeatsAKey(std::string_view line, const boost::json::parse_options& opts) {
  boost::json::basic_parser<FrameKeyCheck> parser(opts);
  boost::system::error_code ec;
  parser.write_some(false, line.data(), line.size(), ec);
  return parser.handler().duplicate;
}

}  // namespace

bool operator==(const IpcRequest& a, const IpcRequest& b) {
  return a.id == b.id && a.method == b.method && a.params == b.params;
}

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
  boost::json::value v = boost::json::parse(line, ec, {}, opts);
  if (ec) throw FrameFormatError("frame is not valid JSON");
  if (!v.is_object()) throw FrameFormatError("frame is not a JSON object");
  if (frameRepeatsAKey(line, opts)) throw FrameFormatError("frame repeats a key");
  const boost::json::object& map = v.get_object();

  if (auto event = json::readString(json::get(map, "event"))) {
    const boost::json::object* data = json::readObject(json::get(map, "data"));
    return IpcEvent{std::move(*event), data ? *data : boost::json::object()};
  }

  auto id = json::readInt(json::get(map, "id"));
  if (!id) throw FrameFormatError("frame has no integer id");

  if (auto method = json::readString(json::get(map, "method"))) {
    const boost::json::value* params = json::get(map, "params");
    if (params && !params->is_null() && !params->is_object())
      throw FrameFormatError("params must be an object");
    IpcRequest request{*id, std::move(*method), {}};
    if (params && params->is_object()) request.params = params->get_object();
    return request;
  }

  if (const boost::json::object* error = json::readObject(json::get(map, "error"))) {
    IpcError e(errorText(json::get(*error, "code"), "internal"), errorText(json::get(*error, "message"), ""));
    return IpcResponse{*id, nullptr, std::move(e)};
  }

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

rt::Bytes responseFrameBytes(std::int64_t id, std::string_view resultJson) {
  constexpr std::string_view head = "{\"id\":";
  constexpr std::string_view middle = ",\"result\":";
  const std::string number = std::to_string(id);
  rt::Bytes bytes;
  bytes.reserve(head.size() + number.size() + middle.size() + resultJson.size() + 2);
  for (std::string_view part : {head, std::string_view(number), middle, resultJson, std::string_view("}\n")})
    bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

rt::Bytes frameBytes(const IpcFrame& frame) {
  std::string text = encodeFrame(frame);
  text += '\n';
  return rt::Bytes(text.begin(), text.end());
}

}  // namespace qb::helper
