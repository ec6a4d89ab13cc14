/*
 * Checks the JSON layer in qm: JsonWriter's number and string output, and the strict parsers that
 * refuse repeated keys, trailing text and a byte-order mark. It also compares the check_strict
 * validator with parse_strict and tests the streaming JsonCursor and the typed unsigned reads.
 * Each test feeds literal texts and compares the result or error text directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/json.hpp"

using namespace qm;

// Doubles print in their shortest round-trip form, whole values get ".0", and 1e21 switches to
// exponent form; the stod check shows each text reads back to the same value. NaN and infinity
// have no JSON form and become null.
TEST(JsonWriter, FloatsAreShortestAndWholeValuesKeepAFraction) {
  struct Case {
    double v;
    const char* text;
  };
  for (const auto& c : {Case{42.0, "42.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{0.0, "0.0"},
                        Case{1.0 / 3.0, "0.3333333333333333"}, Case{100000.0, "100000.0"},
                        Case{1e15, "1000000000000000.0"}, Case{1e21, "1e+21"}}) {
    JsonWriter w;
    w.f64(c.v);
    EXPECT_EQ(w.text(), c.text);
    EXPECT_EQ(std::stod(w.text()), c.v);
  }
  JsonWriter w;
  w.begin_array().f64(std::nan("")).f64(std::numeric_limits<double>::infinity()).end_array();
  EXPECT_EQ(w.text(), "[null,null]");
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeedsAndStayValidUtf8) {
  // Only the quote, the backslash and control characters are escaped; '/' and non-ASCII text stay
  // literal.
  EXPECT_EQ(json_quote("a\"b\\c\n\x01/\u00e9\u20ac"), "\"a\\\"b\\\\c\\n\\u0001/\u00e9\u20ac\"");
  // Invalid UTF-8 from a peer becomes U+FFFD instead of breaking the document.
  EXPECT_EQ(json_quote("x\xff" "y\xC3"), "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"");
  // Quoting replaces invalid bytes first, so the quoted text parses.
  auto parsed = json::parse(json_quote("x\xff\xfe"));
  EXPECT_TRUE(parsed);
}

TEST(JsonStrictParse, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_TRUE(json::parse_strict(R"({"a":{"b":1,"c":[{"d":1}]}})"));
  EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse_strict(R"({"a":{"b":1,"b":1}})"));
  EXPECT_FALSE(json::parse_strict(R"([{"d":1,"d":2}])"));
  EXPECT_TRUE(json::parse_strict(R"([{"d":1},{"d":2}])"));
  EXPECT_FALSE(json::parse_strict("{} x"));
  EXPECT_TRUE(json::parse_strict(" {} \r\n\t"));
  // A leading byte-order mark and empty input are both refused.
  EXPECT_FALSE(json::parse_strict("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(json::parse_strict(""));
  // 2^64 parses as a number but does not fit as_u64, which reports failure.
  auto big = json::parse_strict("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_FALSE(json::as_u64(*big, "n"));
  // The outer-only form lets repeats inside values through (the later one wins).
  EXPECT_FALSE(json::parse_strict_outer(R"({"a":1,"a":2})"));
  auto inner = json::parse_strict_outer(R"({"a":{"b":[1],"b":[2,3]},"c":[{"d":1,"d":2}]})");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(inner->dump(), R"({"a":{"b":[2,3]},"c":[{"d":2}]})");
  auto err = json::parse_strict(R"({"a":1,"a":2})");
  // The duplicate-key error names the repeated key.
  EXPECT_NE(err.error().find("a"), std::string::npos);
}

// Checking a text without building it refuses exactly what reading it refuses, with the same words.
TEST(JsonStrictParse, CheckingRefusesWhatReadingRefuses) {
  using namespace std::string_literals;
  // Both functions must agree on each text, and where they refuse it they must give identical
  // error text.
  for (const std::string& text :
       {R"([{"idsite":1,"x":{"a":1,"b":[{"c":1}]}}])"s, "\"\u00e9\""s, "7"s, " [] "s, R"({"a":1,"a":2})"s,
        R"([{"d":1},{"e":{"f":1,"f":2}}])"s, R"([1,2)"s, R"([1,2]])"s, "[]\0"s, "\xEF\xBB\xBF[]"s, ""s,
        "[\"\xC3\x28\"]"s, std::string(300, '[') + std::string(300, ']'), R"({"a":tru})"s}) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto read = json::parse_strict(text);
    const auto checked = json::check_strict(text);
    ASSERT_EQ(bool(read), bool(checked));
    if (!read) {
      EXPECT_EQ(checked.error(), read.error());
    }
  }
}

#include "models/json_cursor.hpp"

TEST(JsonCursor, ReadsStringsNumbersAndNesting) {
  // The escaped surrogate pair in the key must combine into one code point.
  JsonCursor c(R"( {"a\u00e9\ud83d\ude00":"x\n\"y\"","n":[0,-0,12,-9223372036854775808,18446744073709551616,1.5,2e3]} )");
  ASSERT_TRUE(c.begin_object());
  auto key = c.next_key();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "a\u00e9\U0001F600");
  EXPECT_EQ(c.read_string(), "x\n\"y\"");
  key = c.next_key();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "n");
  ASSERT_TRUE(c.begin_array());
  struct Want {
    bool integer;
    bool negative;
    std::uint64_t magnitude;
  };
  // -0 is a negative integer of magnitude 0, and the lowest 64-bit integer keeps magnitude 2^63.
  // 2^64 is reported as non-integer, like 1.5 and 2e3.
  for (const auto& w : {Want{true, false, 0}, Want{true, true, 0}, Want{true, false, 12},
                        Want{true, true, 9223372036854775808ull}, Want{false, false, 0}, Want{false, false, 0},
                        Want{false, false, 0}}) {
    ASSERT_EQ(c.next_element(), true);
    auto n = c.read_number();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->integer, w.integer) << n->text;
    EXPECT_EQ(n->negative, w.negative) << n->text;
    if (w.integer) {
      EXPECT_EQ(n->magnitude, w.magnitude);
    }
  }
  EXPECT_EQ(c.next_element(), false);
  // Outside an array, next_key fails only on an error; here it reports the object's end as an
  // empty inner value.
  ASSERT_TRUE(c.next_key());
  EXPECT_TRUE(c.finish());
}

// raw_value returns the exact source slice of one value, without surrounding whitespace or commas;
// brackets inside strings do not end it.
TEST(JsonCursor, RawValuesSpanTheirTextAlone) {
  JsonCursor c(R"( [ {"a" : [1, "]"]} , -2.5e3 ,"x\"y" ] )");
  ASSERT_TRUE(c.begin_array());
  std::vector<std::string> raw;
  while (c.next_element() == true) {
    auto r = c.raw_value();
    ASSERT_TRUE(r);
    raw.emplace_back(*r);
  }
  EXPECT_EQ(raw, (std::vector<std::string>{R"({"a" : [1, "]"]})", "-2.5e3", R"("x\"y")"}));
  EXPECT_TRUE(c.finish());
  // In a truncated array the first element still reads, and the missing second one fails.
  JsonCursor cut("[1,");
  ASSERT_TRUE(cut.begin_array());
  ASSERT_EQ(cut.next_element(), true);
  EXPECT_EQ(cut.raw_value(), "1");
  ASSERT_EQ(cut.next_element(), true);
  EXPECT_FALSE(cut.raw_value());
}

TEST(JsonCursor, RefusesMalformedTextWithItsPosition) {
  for (const char* bad : {R"({"a":01})", R"({"a":"\ud800"})", "{\"a\":\"\x01\"}", R"({"a" 1})", R"([1,])", R"("abc)",
                          R"({"a":tru})", R"({"a":1.})"}) {
    JsonCursor c(bad);
    auto r = c.skip_value();
    // A malformed text counts as refused whether skip_value rejects it or finish finds leftover
    // text.
    const bool refused = !r || !c.finish();
    EXPECT_TRUE(refused) << bad;
  }
  JsonCursor at("{\n  \"a\": ?}");
  auto r = at.skip_value();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 2 column 8"), std::string::npos) << r.error();
  // Deep nesting is refused instead of exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  JsonCursor d(deep);
  EXPECT_FALSE(d.skip_value());
}

// as_u64 takes any integer text of at least zero, including -0, but no fraction or exponent even
// when the value is whole. as_u32 also stops at 4294967295, and strings and null fail both.
TEST(JsonTypedReads, UnsignedReadsTakeEveryIntegerOfAtLeastZero) {
  struct Case {
    const char* text;
    bool u64_ok;
    bool u32_ok;
  };
  for (const auto& c : {Case{"0", true, true}, Case{"-0", true, true}, Case{"4294967295", true, true},
                        Case{"4294967296", true, false}, Case{"-1", false, false}, Case{"1.5", false, false},
                        Case{"300.0", false, false}, Case{"3e2", false, false}, Case{"\"7\"", false, false},
                        Case{"null", false, false}}) {
    auto v = json::parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(json::as_u64(*v, "n").has_value(), c.u64_ok) << c.text;
    EXPECT_EQ(json::as_u32(*v, "n").has_value(), c.u32_ok) << c.text;
  }
  EXPECT_EQ(json::as_u32(*json::parse_strict("-0"), "n"), 0u);
}
