// The node's frames: any byte stream, fed in pieces whose sizes the input
// chooses, must give frames within the limits or a WsProtocolError, and the
// same frames (and the same refusal) as one feed of all the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helper/cdn/ws_frame.hpp"

namespace {

using namespace qb::helper;

struct Outcome {
  std::vector<WsFrame> frames;
  std::optional<std::string> refusal;
};

Outcome feed(std::span<const std::uint8_t> bytes, std::size_t step) {
  Outcome out;
  WsFrameParser parser;
  try {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      for (auto& f : parser.add(bytes.subspan(at, std::min(step, bytes.size() - at))))
        out.frames.push_back(f);
    }
  } catch (const WsProtocolError& e) {
    out.refusal = e.message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  Outcome pieces = feed(bytes, step);
  Outcome whole = feed(bytes, bytes.size() ? bytes.size() : 1);
  for (const auto& f : pieces.frames) {
    if (f.payload.size() > kWsMaxFramePayload) std::abort();
    if (f.opcode >= 8 && f.payload.size() > kWsMaxControlPayload) std::abort();
    if (f.opcode == 8 && f.payload.size() == 1) std::abort();
  }
  // A refusal drops the frames of the same feed, so only refusal-free runs
  // must agree frame by frame.
  if (pieces.refusal != whole.refusal) std::abort();
  if (whole.refusal) return 0;
  if (pieces.frames.size() != whole.frames.size()) std::abort();
  for (std::size_t i = 0; i < pieces.frames.size(); ++i) {
    if (pieces.frames[i].opcode != whole.frames[i].opcode ||
        pieces.frames[i].payload != whole.frames[i].payload)
      std::abort();
  }
  return 0;
}
