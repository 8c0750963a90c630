/*
 * Spells one secret in the forms a masker looks for. The two percent-encoders go byte by byte, so
 * a two-byte UTF-8 character becomes two escapes; they differ in the punctuation kept and in the
 * blank.
 */
#include "qb_core/util/secret_forms.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

namespace qb {

namespace {

bool isUnreserved3986(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isUnreserved2396(unsigned char c) {
  return isUnreserved3986(c) || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// The byte is unsigned so that c >> 4 stays within kHex; 0xE9 gives %E9.
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string replaceChar(std::string_view text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from)
      out.append(to);
    else
      out += c;
  }
  return out;
}

// A blank is not in the kept set, so "a b!" becomes a%20b! here but a+b%21 in urlQueryComponent.
std::string uriComponent(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved2396(c))
      out += static_cast<char>(c);
    else
      appendPercent(out, c);
  }
  return out;
}

}  // namespace

std::string urlQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved3986(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendPercent(out, c);
  }
  return out;
}

std::vector<std::string> secretForms(std::string_view secret) {
  if (secret.empty()) return {};
  const std::string json = boost::json::serialize(boost::json::string_view(secret.data(), secret.size()));
  // The serialized text always has its two enclosing quotes, so size() - 2 cannot wrap; a"b
  // serializes to six characters and keeps the inner four.
  return {std::string(secret),
          replaceChar(secret, '"', "\"\""),
          json.substr(1, json.size() - 2),
          urlQueryComponent(secret),
          uriComponent(secret),
          replaceChar(secret, ' ', "+")};
}

}  // namespace qb
