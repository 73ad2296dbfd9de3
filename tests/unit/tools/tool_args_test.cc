/*
 * Tests for the tool argument readers and saturating_multiply. Every reader throws on a JSON body
 * that is not an object, while a missing key in an object yields the default. The integer reader
 * accepts only whole numbers that fit in a signed 64-bit value and names the argument in its
 * error, and saturating_multiply clamps to the int64 limits instead of overflowing.
 */
#include "tools/tool_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/errors.h"
#include "base/saturating.h"

namespace korvane {
namespace {

// Arguments that are JSON but not an object are refused by every reader, never read as {}.
TEST(ToolArgsTest, NonObjectArgumentsAreRefused) {
  const Json bodies[] = {Json::array({1}), Json("x"), Json(42), Json(true), Json(nullptr)};
  for (const Json& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_THROW(tool_args::text(body, "query", ""), Error);
    EXPECT_THROW(tool_args::text_list(body, "tiers", {}), Error);
    EXPECT_THROW(tool_args::integer(body, "max_results", 10), Error);
    EXPECT_THROW(tool_args::optional_text(body, "language"), Error);
  }
  EXPECT_EQ(tool_args::integer(Json::object(), "max_results", 10), 10);
}

TEST(ToolArgsTest, IntegerMustFitSigned64Bits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* body;
    bool accepted;
    int64_t value;
  } cases[] = {
      {R"({"max_results": 5})", true, 5},
      {R"({"max_results": 5.0})", true, 5},
      {R"({"max_results": -3})", true, -3},
      {R"({"max_results": 9223372036854775807})", true, kMax},
      {R"({"max_results": -9223372036854775808})", true, kMin},
      {R"({"max_results": 4611686018427387904})", true, int64_t{1} << 62},
      {R"({"max_results": 9223372036854775808})", false, 0},   // 2^63, read as unsigned
      {R"({"max_results": 18446744073709551615})", false, 0},  // 2^64 - 1
      {R"({"max_results": 9.223372036854775808e18})", false, 0},
      {R"({"max_results": 1e300})", false, 0},
      {R"({"max_results": -1e300})", false, 0},
      {R"({"max_results": 2.5})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json args = Json::parse(c.body);
    if (c.accepted) {
      EXPECT_EQ(tool_args::integer(args, "max_results", 10), c.value);
    } else {
      try {
        tool_args::integer(args, "max_results", 10);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        // The error message must quote the argument's name.
        EXPECT_NE(std::string(e.what()).find("'max_results'"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(ToolArgsTest, DerivedLimitsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t value, factor, product;
  } cases[] = {
      {10, 2, 20},     {int64_t{1} << 62, 2, kMax},    {int64_t{1} << 62, 3, kMax}, {kMax, 3, kMax},
      {kMin, 2, kMin}, {-(int64_t{1} << 62), 3, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_multiply(c.value, c.factor), c.product) << c.value << " x " << c.factor;
  }
}

}  // namespace
}  // namespace korvane
