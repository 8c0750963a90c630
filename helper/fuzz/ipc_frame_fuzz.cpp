// Arbitrary bytes from a peer through the line framer, each line through the
// frame decoder. Only the wire format error may escape either; anything else
// is a finding. Every decoded frame must encode to text that decodes back to
// an equal frame.

#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "helper/client/ipc_frame.hpp"
#include "helper/client/line_framer.hpp"

namespace {

using namespace qb::helper;

// A real too large for a double reads as infinity, which has no JSON form and
// is written as null: such a frame cannot survive the trip unchanged.
bool hasNonFinite(const boost::json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (hasNonFinite(e)) return true;
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (hasNonFinite(kv.value())) return true;
  }
  return false;
}

bool hasNonFinite(const IpcFrame& f) {
  if (const auto* r = std::get_if<IpcRequest>(&f)) return hasNonFinite(boost::json::value(r->params));
  if (const auto* r = std::get_if<IpcResponse>(&f)) return hasNonFinite(r->result);
  return hasNonFinite(boost::json::value(std::get<IpcEvent>(f).data));
}

void checkLine(const std::string& line) {
  IpcFrame frame;
  try {
    frame = decodeFrame(line);
  } catch (const FrameFormatError&) {
    return;
  }
  const std::string text = encodeFrame(frame);
  const IpcFrame again = decodeFrame(text);  // must not throw
  if (!hasNonFinite(frame) && !(again == frame)) std::abort();
  if (encodeFrame(again) != text || !(decodeFrame(text) == again)) std::abort();
  const qb::rt::Bytes bytes = frameBytes(again);
  if (bytes.empty() || bytes.back() != '\n' || std::string(bytes.begin(), bytes.end() - 1) != text)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks a chunk size, so lines and characters are split
  // across chunks in many ways.
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> input(data + 1, size - 1);

  // A small limit so that the fuzzer reaches the length faults cheaply.
  LineFramer framer(256 + data[0]);
  std::vector<std::string> lines;
  try {
    for (std::size_t off = 0; off < input.size(); off += step) {
      lines.clear();
      framer.feed(input.subspan(off, std::min(step, input.size() - off)), lines);
      for (const auto& l : lines) checkLine(l);
    }
    if (auto last = framer.finish()) checkLine(*last);
  } catch (const FrameFormatError&) {
    for (const auto& l : lines) checkLine(l);  // the lines before the fault still count
  }
  return 0;
}
