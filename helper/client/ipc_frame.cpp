#include "helper/client/ipc_frame.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>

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

// Counts the keys of a JSON text, at every depth. The parser that builds
// the value keeps one member of each repeated key, so that a frame could
// say one thing to a reader that takes the first and another to one that
// takes the last: a text with more keys than its value holds repeats one.
// Counting needs no copy of a key, so the second walk costs no memory.
class FrameKeyCount {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::size_t keys = 0;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  // The last part of each key.
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) {
    ++keys;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

// The members of every object in `v`, at every depth (no deeper than the
// parse allowed).
std::size_t membersHeld(const boost::json::value& v) {
  std::size_t n = 0;
  if (const auto* o = v.if_object()) {
    n += o->size();
    for (const auto& member : *o) n += membersHeld(member.value());
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) n += membersHeld(item);
  }
  return n;
}

// `line` parsed as `v` without an error.
bool frameRepeatsAKey(std::string_view line, const boost::json::value& v,
                      const boost::json::parse_options& opts) {
  boost::json::basic_parser<FrameKeyCount> parser(opts);
  boost::system::error_code ec;
  parser.write_some(false, line.data(), line.size(), ec);
  return parser.handler().keys != membersHeld(v);
}

// The request of every status look, {"id":N,"method":"currentStatus"} with
// N a plain integer from 0 (JSON's own spelling: no sign, no leading zero,
// at most 15 digits, so it is an int64), read without the JSON parser: the
// parser reads it as exactly this request. Anything else, none.
std::optional<IpcRequest> plainStatusRequest(std::string_view line) {
  constexpr std::string_view head = "{\"id\":";
  constexpr std::string_view tail = ",\"method\":\"currentStatus\"}";
  if (line.size() <= head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail))
    return std::nullopt;
  const std::string_view digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (digits.size() > 15 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '-')
    return std::nullopt;
  return IpcRequest{id, "currentStatus", {}};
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
  if (auto request = plainStatusRequest(line)) return std::move(*request);
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // The parsed value lives only in this call: its memory comes from the
  // stack (a request of every status look fits), and what the frame keeps
  // is copied out to the ordinary heap.
  unsigned char scratch[2048];
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::value v = boost::json::parse(line, ec, &memory, opts);
  if (ec) throw FrameFormatError("frame is not valid JSON");
  if (!v.is_object()) throw FrameFormatError("frame is not a JSON object");
  if (frameRepeatsAKey(line, v, opts)) throw FrameFormatError("frame repeats a key");
  const boost::json::object& map = v.get_object();

  if (auto event = json::readString(json::get(map, "event"))) {
    const boost::json::object* data = json::readObject(json::get(map, "data"));
    return IpcEvent{std::move(*event), data ? boost::json::object(*data, {}) : boost::json::object()};
  }

  auto id = json::readInt(json::get(map, "id"));
  if (!id) throw FrameFormatError("frame has no integer id");

  if (auto method = json::readString(json::get(map, "method"))) {
    const boost::json::value* params = json::get(map, "params");
    if (params && !params->is_null() && !params->is_object())
      throw FrameFormatError("params must be an object");
    IpcRequest request{*id, std::move(*method), {}};
    // The assignment keeps the request's own (heap) memory.
    if (params && params->is_object()) request.params = params->get_object();
    return request;
  }

  if (const boost::json::object* error = json::readObject(json::get(map, "error"))) {
    IpcError e(errorText(json::get(*error, "code"), "internal"), errorText(json::get(*error, "message"), ""));
    return IpcResponse{*id, nullptr, std::move(e)};
  }

  if (const boost::json::value* result = json::get(map, "result"))
    return IpcResponse{*id, boost::json::value(*result, {}), std::nullopt};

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
  constexpr std::string_view tail = "}\n";
  char number[24];
  const auto [end, ec] = std::to_chars(std::begin(number), std::end(number), id);
  (void)ec;  // 24 places hold every 64-bit number
  const std::string_view digits(number, static_cast<std::size_t>(end - number));
  // Sized once and copied in blocks: this is every status answer's road.
  rt::Bytes bytes(head.size() + digits.size() + middle.size() + resultJson.size() + tail.size());
  auto* at = bytes.data();
  for (std::string_view part : {head, digits, middle, resultJson, tail}) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return bytes;
}

rt::Bytes frameBytes(const IpcFrame& frame) {
  std::string text = encodeFrame(frame);
  text += '\n';
  return rt::Bytes(text.begin(), text.end());
}

}  // namespace qb::helper
