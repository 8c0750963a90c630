/*
 * Renders a value recursively into the caller's string for people to read; only scalars other than
 * strings are left to write().
 */
#include "qb_core/util/plain_notation.hpp"

#include "qb_core/util/json_write.hpp"

namespace qb::json {

void plainNotation(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ", ";
        first = false;
        out.append(kv.key());
        out += ": ";
        plainNotation(out, kv.value());
      }
      out += '}';
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ", ";
        first = false;
        plainNotation(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::string:
      // Appended raw, without escaping: the string "a, b" inside an array looks like two elements,
      // so this text cannot be parsed back.
      out.append(v.get_string());
      break;
    default:
      out += write(v);
  }
}

}  // namespace qb::json
