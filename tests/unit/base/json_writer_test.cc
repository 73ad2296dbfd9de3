/*
 * Checks py_dumps and py_loads against Python's json module. Dumped text must equal json.dumps
 * byte for byte under each DumpOptions setting, and loaded text must dump back unchanged. A failed
 * py_loads leaves the caller's Json as it was. Integers and floats stay distinct through a load,
 * objects keep key order, and a repeated key keeps its first position but its last value.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

// Expected texts are what Python 3's json.dumps writes for the same value.
TEST(JsonWriterTest, DumpsMatchesPython) {
  // NaN and the infinities are dumped as the bare tokens NaN, Infinity and -Infinity, as
  // json.dumps does by default.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Keys are out of alphabetical order on purpose, so the unsorted cases show that insertion order
  // is kept; the empty object and array still print as {} and [] under indent.
  Json nested = {{"b", Json::object()}, {"a", Json::array()}, {"c", {1, {{"x", nullptr}}}}};
  Json mixed = {{"a", {1, 0.1, 1e-05, "é😀"}}};
  struct Case {
    Json value;
    DumpOptions options;
    std::string expected;
  } cases[] = {
      {mixed, {}, R"({"a": [1, 0.1, 1e-05, "\u00e9\ud83d\ude00"]})"},
      {mixed, {.ensure_ascii = false}, "{\"a\": [1, 0.1, 1e-05, \"é😀\"]}"},
      {mixed,
       {.indent = 2},
       "{\n  \"a\": [\n    1,\n    0.1,\n    1e-05,\n    \"\\u00e9\\ud83d\\ude00\"\n  ]\n}"},
      {nested,
       {.indent = 2},
       "{\n  \"b\": {},\n  \"a\": [],\n  \"c\": [\n    1,\n    {\n      \"x\": null\n    }\n  "
       "]\n}"},
      {nested, {.indent = 0}, "{\n\"b\": {},\n\"a\": [],\n\"c\": [\n1,\n{\n\"x\": null\n}\n]\n}"},
      {{{"b", 1}, {"a", true}, {"é", false}, {"Z", 2}},
       {.sort_keys = true},
       R"({"Z": 2, "a": true, "b": 1, "\u00e9": false})"},
      {{{"a", {1, 2}}}, {.compact = true}, R"({"a":[1,2]})"},
      {{{"a", {1, 2}}}, {.indent = 2, .compact = true}, "{\n  \"a\":[\n    1,\n    2\n  ]\n}"},
      {"\"\\\n\r\t\b\f\x01\x1f\x7f/", {}, R"("\"\\\n\r\t\b\f\u0001\u001f\u007f/")"},
      {"\x7f", {.ensure_ascii = false}, "\"\x7f\""},
      {"a\xff"
       "b\xe2\x82"
       "c",
       {},
       R"("a\ufffdb\ufffdc")"},
      {{1e16, 1e15, 1.5e16, 123456789012345678.0, 0.0001, 0.00001, -0.0, 1.0, 100.0,
        0.7999999999999999, 5e-324, 1.7976931348623157e308, nan, inf, -inf},
       {},
       "[1e+16, 1000000000000000.0, 1.5e+16, 1.2345678901234568e+17, 0.0001, 1e-05, -0.0, "
       "1.0, 100.0, 0.7999999999999999, 5e-324, 1.7976931348623157e+308, NaN, Infinity, "
       "-Infinity]"},
      {{9223372036854775808ULL, std::numeric_limits<int64_t>::min(), 0, -1, 2.0},
       {},
       "[9223372036854775808, -9223372036854775808, 0, -1, 2.0]"},
      {Json::object(), {.indent = 4}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_dumps(c.value, c.options), c.expected) << c.expected;
  }
}

// Each text is already in dumps form, so a byte-for-byte match shows nothing was lost: 1.0 and
// -0.0 stay floats, and 18446744073709551615 stays an exact integer though it is past int64.
TEST(JsonWriterTest, LoadsRoundTripsAndKeepsIntegersDistinctFromFloats) {
  const std::string texts[] = {
      R"({"z": 1, "a": [1.0, 0.1, 1e-05, -0.0, "\u00e9\ud83d\ude00", null, true, false]})",
      R"([NaN, Infinity, -Infinity, 18446744073709551615, -9223372036854775808])",
      R"({"k": "x", "k2": {"deep": [[], {}]}})",
  };
  for (const auto& text : texts) {
    Json v;
    ASSERT_TRUE(py_loads(text, v)) << text;
    EXPECT_EQ(py_dumps(v), text);
  }
  Json v;
  // Surrounding whitespace is allowed; 1e2 has no dot but is a float because of its exponent, so
  // it dumps as 100.0.
  ASSERT_TRUE(py_loads(" [1, 1.0, 1e2, 1E-2] ", v));
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_EQ(py_dumps(v), "[1, 1.0, 100.0, 0.01]");
}

TEST(JsonWriterTest, LoadsDuplicateKeysKeepFirstPositionLastValue) {
  Json v;
  // As in a Python dict, the second "a" replaces the value but not the position, so "a" still
  // comes before "b".
  ASSERT_TRUE(py_loads(R"({"a": 1, "b": 2, "a": 3})", v));
  EXPECT_EQ(py_dumps(v), R"({"a": 3, "b": 2})");
}

TEST(JsonWriterTest, LoadsLargeObjectsKeepOrderAndDuplicateRules) {
  // Past a few keys the parser switches to a hashed key index: order and duplicate
  // handling must stay the same on both sides of that switch, and in nested objects.
  for (int n : {3, 16, 17, 40000}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // For n = 3 this ends the text with "k0": "last", "k2": {"x": 1, "x": 2}}, repeating the first
    // and last keys so each size sees a duplicate at both ends.
    text += "\"k0\": \"last\", \"k" + std::to_string(n - 1) + "\": {\"x\": 1, \"x\": 2}}";
    Json v;
    ASSERT_TRUE(py_loads(text, v)) << n;
    // Both trailing keys are repeats, so the count stays n.
    ASSERT_EQ(v.size(), static_cast<size_t>(n)) << n;
    auto it = v.items().begin();
    EXPECT_EQ(it.key(), "k0");
    EXPECT_EQ(v["k0"], "last");
    EXPECT_EQ(py_dumps(v["k" + std::to_string(n - 1)]), R"({"x": 2})");
    int i = 0;
    for (const auto& item : v.items()) EXPECT_EQ(item.key(), "k" + std::to_string(i++)) << n;
  }
}

TEST(JsonWriterTest, LoadsRejectsWhatPythonRejects) {
  const char* bad[] = {"",
                       "{",
                       "[1,]",
                       "{\"a\" 1}",
                       "01",
                       "1.",
                       ".5",
                       "[1] x",
                       "\"a\nb\"",
                       "\"\\x\"",
                       "nan",
                       "{'a': 1}",
                       "\"\xff\"",
                       "-",
                       "1e",
                       "["
                       "1"
                       ""
                       "}"};
  for (const char* text : bad) {
    // Preset so the check below shows that a failed parse leaves the output alone.
    Json out = "untouched";
    EXPECT_FALSE(py_loads(text, out)) << text;
    EXPECT_EQ(out, "untouched");
  }
  std::string deep(100000, '[');
  Json out;
  EXPECT_FALSE(py_loads(deep, out));
}

}  // namespace
}  // namespace korvane
