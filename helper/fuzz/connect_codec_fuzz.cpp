// Arbitrary bytes from a peer through the line framer and the frame decoder,
// and every request's parameters through the connect codec (with the host
// policy on and off), the transport selection and the other parameter
// readers of the server. Only the wire format error and the protocol's own
// IpcError (or the log service's request error) may escape; anything else
// is a finding.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "helper/client/ipc_error.hpp"
#include "helper/client/ipc_frame.hpp"
#include "helper/client/line_framer.hpp"
#include "helper/ipc/server/connect_codec.hpp"
#include "helper/ipc/server/digest_answers.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "qb_core/servers/host_policy.hpp"
#include "qb_core/util/json_read.hpp"

namespace {

using namespace qb::helper;
using qb::HostPolicy;
using qb::isAllowedDial;

const std::vector<std::uint8_t> kSecret(32, 0x5a);

void checkParams(const boost::json::object& params, const HostPolicy& policy) {
  try {
    qb::ConnectRequest r = parseConnectRequest(params, policy);
    (void)qbTransportsFor(r, params);
    (void)tcpOnlyFor(r, qb::json::get(params, "transports"));
    // What the codec accepted must be within its own limits.
    if (r.endpoints && (r.endpoints->empty() || r.endpoints->size() > 32)) __builtin_trap();
    if (r.rudpPorts && (r.rudpPorts->empty() || r.rudpPorts->size() > 8)) __builtin_trap();
    if (r.dnsOverride && r.dnsOverride->size() > 4) __builtin_trap();
    if (r.cdnLane && (r.cdnLane->cdnEndpoints.empty() || r.cdnLane->cdnEdgeIps.size() > 10)) __builtin_trap();
    if (r.username.empty() || r.password.empty()) __builtin_trap();
    if (!policy.allowAnyHost() && (!isAllowedDial(r.primary.host) || !isAllowedDial(r.fallback.host)))
      __builtin_trap();
  } catch (const IpcError& e) {
    if (e.code() != "bad_request") __builtin_trap();
  }
  (void)parseEndpoints(qb::json::get(params, "endpoints"), policy);
  (void)parseCdnLane(params, policy);
  for (const char* method : {"evidenceDigests", "networkDigest"}) {
    try {
      (void)answerEvidenceDigest(method, params, kSecret);
    } catch (const IpcError& e) {
      if (e.code() != "bad_request") __builtin_trap();
    }
  }
  try {
    (void)DiagLogsService::parse(params);
  } catch (const DiagLogsBadRequest&) {
  }
}

void checkLine(const std::string& line, bool allowAnyHost) {
  IpcFrame frame;
  try {
    frame = decodeFrame(line);
  } catch (const FrameFormatError&) {
    return;
  }
  const auto* request = std::get_if<IpcRequest>(&frame);
  if (!request) return;
  checkParams(request->params, HostPolicy(false));
  if (allowAnyHost) checkParams(request->params, HostPolicy(true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size and whether the lifted policy runs too.
  const std::size_t step = 1 + data[0] % 64;
  const bool allowAnyHost = data[0] & 0x80;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  LineFramer framer;
  std::vector<std::string> lines;
  try {
    for (std::size_t off = 0; off < input.size(); off += step) {
      lines.clear();
      framer.feed(input.subspan(off, std::min(step, input.size() - off)), lines);
      for (const auto& l : lines) checkLine(l, allowAnyHost);
    }
    if (auto last = framer.finish()) checkLine(*last, allowAnyHost);
  } catch (const FrameFormatError&) {
    for (const auto& l : lines) checkLine(l, allowAnyHost);
  }
  return 0;
}
