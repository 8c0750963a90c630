// Arbitrary text through the support redactor. The first line of the input is
// a secret and the second the account name, the rest the text to scrub.
// Scrubbing must not fail or hang, and what it gives must hold no form of the
// secret and no match of the name that the package gate would refuse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qb_core/support/support_redactor.hpp"

namespace {

std::string_view takeLine(std::string_view& input) {
  auto end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

// Control characters are scrubbed out of the text before any secret is
// looked for, and an asterisk can be made of the masks themselves: secrets
// and names of the service hold neither.
bool usable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == '*') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view secret = takeLine(input);
  std::string_view name = takeLine(input);
  if (!usable(secret) || !usable(name)) return 0;
  qb::SupportRedactor redactor({.secrets = {std::string(secret), std::string("hunter 2\"")},
                                .accountName = std::string(name),
                                .homeDirs = {std::string("/home/qa/")},
                                .serverHosts = {std::string("vpn1.example.net")}});
  std::string out = redactor.scrub(input);
  if (!redactor.gateHits(out).empty()) std::abort();
  return 0;
}
