/*
 * Turns a Boost.JSON value into compact text by walking it recursively: writeTo appends every
 * nested value to the same string. Scalars are formatted here, reals through formatReal, and only
 * strings and object keys go to Boost's serializer.
 */
#include "qb_core/util/json_write.hpp"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

namespace qb::json {

std::string formatReal(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so the buffer cannot overflow and
  // res.ec needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // 1.0 arrives as "1" and becomes "1.0"; 1e+300 already has its exponent and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

static void writeString(std::string& out, std::string_view s) {
  // Boost adds the quotes and escapes, which object keys need as much as string values.
  out += boost::json::serialize(boost::json::string_view(s.data(), s.size()));
}

void writeTo(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      out += formatReal(v.get_double());
      break;
    case boost::json::kind::string:
      writeString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeTo(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv.key());
        out += ':';
        writeTo(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::string write(const boost::json::value& v) {
  std::string out;
  writeTo(out, v);
  return out;
}

}  // namespace qb::json
