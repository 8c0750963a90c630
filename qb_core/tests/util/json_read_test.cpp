/*
 * Checks the typed readers that take a pointer to a parsed JSON value and give an empty optional
 * when the kind or range is wrong, and the writer whose output has to parse back to the same
 * kinds. The readers differ in what they do with numbers that are not whole int64 values: refuse,
 * truncate or clamp.
 */
#include "qb_core/util/json_read.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb::json {
namespace {

value parse(std::string_view s) { return boost::json::parse(s); }

// 1400.0 passes because it has no fraction. 1e300 is whole too, but it is refused like
// 18446744073709551615 because neither fits int64.
TEST(JsonRead, IntegerAcceptsWholeRealsOnly) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1400", 1400},
      {"1400.0", 1400},
      {"1400.5", std::nullopt},
      {"\"1400\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"-3", -3},
      {"1e300", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    EXPECT_EQ(readInt(&v), c.want) << c.json;
  }
  // Both bounds are inclusive: 500 passes for 500 to 1500 and fails once the lower bound is 501.
  auto v = parse("500");
  EXPECT_EQ(readInt(&v, 500, 1500), 500);
  EXPECT_EQ(readInt(&v, 501, 1500), std::nullopt);
  EXPECT_EQ(readInt(nullptr), std::nullopt);
}

TEST(JsonRead, TruncatedNumbersAndBooleans) {
  // Truncation goes toward zero, so -12.9 gives -12 where rounding down would give -13.
  auto d = parse("12.9");
  EXPECT_EQ(readTruncated(&d), 12);
  auto neg = parse("-12.9");
  EXPECT_EQ(readTruncated(&neg), -12);
  auto t = parse("true"), s = parse("\"true\"");
  EXPECT_TRUE(isTrue(&t));
  EXPECT_FALSE(isTrue(&s));
  EXPECT_EQ(readBool(&s), std::nullopt);
}

// Numbers outside the range clamp to the nearer limit instead of failing; a non-number still gives
// no value.
TEST(JsonRead, SaturatedNumbersStayWithinInt64) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"12.9", 12},
      {"-12.9", -12},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    EXPECT_EQ(readSaturated(&v), c.value) << c.json;
  }
}

TEST(JsonRead, TextLengthCountsUtf16Units) {
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\xC8\x99"), 1u);          // ș
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // an emoji is a surrogate pair
  auto v = parse("\"\"");
  EXPECT_EQ(readText(&v, 1, 10), std::nullopt);
  auto emoji = parse("\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(readText(&emoji, 1, 1), std::nullopt);
  EXPECT_TRUE(readText(&emoji, 1, 2));
}

TEST(JsonRead, NullIsPresentButNotAValue) {
  auto o = parse(R"({"a":null})").as_object();
  // A key holding null yields a pointer to that null, while a missing key yields nullptr, so
  // callers can tell them apart.
  ASSERT_NE(get(o, "a"), nullptr);
  EXPECT_TRUE(isNull(get(o, "a")));
  EXPECT_EQ(get(o, "b"), nullptr);
  EXPECT_EQ(readString(get(o, "a")), std::nullopt);
}

TEST(JsonWrite, RealsReadablyAndKeysInOrder) {
  EXPECT_EQ(formatReal(1.0), "1.0");
  EXPECT_EQ(formatReal(0.25), "0.25");
  EXPECT_EQ(formatReal(-2.0), "-2.0");
  EXPECT_EQ(formatReal(1e300), "1e+300");
  // JSON has no infinity, so it is written as null.
  EXPECT_EQ(formatReal(std::numeric_limits<double>::infinity()), "null");
  boost::json::object o;
  o["z"] = 1;
  o["a"] = 2.5;
  o["m"] = nullptr;
  o["s"] = "q\"\n";
  EXPECT_EQ(write(o), R"({"z":1,"a":2.5,"m":null,"s":"q\"\n"})");
  // What we write reads back as the same kinds.
  auto back = parse(write(boost::json::value(1.0)));
  // The kept ".0" makes this a double again; a bare 1 would parse as an integer.
  EXPECT_TRUE(back.is_double());
}

}  // namespace
}  // namespace qb::json
