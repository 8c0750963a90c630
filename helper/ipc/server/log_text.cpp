/*
 * Rewrites text in one pass, looking ahead where a UTF-8 lead byte may begin a control or
 * separator.
 */
#include "helper/ipc/server/log_text.hpp"

#include <cstdio>

namespace qb::helper {
namespace {

void appendEscape(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, or bytes from 0x80 could compare as negative and pass for C0 controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendEscape(out, "\\x%02x", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F
      appendEscape(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // U+2028, U+2029
      appendEscape(out, "\\u%04x", 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);
      // E2 80 A8 gave 0x2000 + 0xa8 - 0x80 = 0x2028.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace qb::helper
