#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/json.hpp"

using namespace qm;

TEST(JsonWriter, FloatsAreShortestAndWholeValuesKeepAFraction) {
  struct Case {
    double v;
    const char* text;
  };
  for (const auto& c : {Case{42.0, "42.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{0.0, "0.0"},
                        Case{1.0 / 3.0, "0.3333333333333333"}, Case{1e21, "1e+21"}}) {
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
  EXPECT_EQ(json_quote("a\"b\\c\n\x01/\u00e9\u20ac"), "\"a\\\"b\\\\c\\n\\u0001/\u00e9\u20ac\"");
  // Invalid UTF-8 from a peer becomes U+FFFD instead of breaking the document.
  EXPECT_EQ(json_quote("x\xff" "y\xC3"), "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"");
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
  auto big = json::parse_strict("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_FALSE(json::as_u64(*big, "n"));
  auto err = json::parse_strict(R"({"a":1,"a":2})");
  EXPECT_NE(err.error().find("a"), std::string::npos);
}
