/*
 * Checks a readable rendering of JSON that drops the quotes around keys and texts, puts a blank
 * after colons and commas, and keeps 1.0 as a real at any nesting shown here.
 */
#include "qb_core/util/plain_notation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace qb::json {
namespace {

TEST(PlainNotation, TextsUnquotedListsBracketedTheRestAsJson) {
  struct Case {
    const char* json;
    const char* plain;
  };
  const Case cases[] = {
      {R"("text")", "text"},
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"({"a": "x", "b": 1, "c": true, "d": null})", "{a: x, b: 1, c: true, d: null}"},
      {R"({"list": ["x", 2.5, {"k": "v"}], "n": -3})", "{list: [x, 2.5, {k: v}], n: -3}"},
      {R"([[1, 2], []])", "[[1, 2], []]"},
      {R"({"r": 1.0})", "{r: 1.0}"},
  };
  for (const auto& c : cases) {
    // Starting from a filled string shows that the output is appended, not assigned.
    std::string out = "prefix ";
    plainNotation(out, boost::json::parse(c.json));
    EXPECT_EQ(out, std::string("prefix ") + c.plain) << c.json;
  }
}

}  // namespace
}  // namespace qb::json
