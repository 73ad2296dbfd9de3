/*
 * Checks parse_iso against Python's datetime.fromisoformat and checks the text forms of DateTime,
 * which holds microseconds since the Unix epoch in UTC, a has_zone flag and the UTC offset in
 * seconds. iso_format, py_str and sqlite_now_format render it, and to_system and from_system
 * convert it to the system clock and back.
 */
#include "base/pytime.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Expected texts are what Python 3.11's datetime.fromisoformat(s).isoformat() writes.
TEST(PyTimeTest, ParseThenFormatMatchesPython) {
  struct Case {
    const char* text;
    const char* iso;  // nullptr: Python refuses the text
  } cases[] = {
      {"2026-01-31", "2026-01-31T00:00:00"},
      {"2026-01-31T09:15:02", "2026-01-31T09:15:02"},
      {"2026-01-31T09:15:02.123456+00:00", "2026-01-31T09:15:02.123456+00:00"},
      {"2026-01-31T09:15:02Z", "2026-01-31T09:15:02+00:00"},
      {"2026-01-31 09:15:02.5Z", "2026-01-31T09:15:02.500000+00:00"},
      {"2026-01-31T09:15:02.123+05:30", "2026-01-31T09:15:02.123000+05:30"},
      {"20260131T091502", "2026-01-31T09:15:02"},
      {"2026-01-31T09", "2026-01-31T09:00:00"},
      {"2026-01-31T09:15", "2026-01-31T09:15:00"},
      {"2026-01-31T09:15:02.1234567-08:00", "2026-01-31T09:15:02.123456-08:00"},
      {"2026-01-31T09:15:02+0530", "2026-01-31T09:15:02+05:30"},
      {"2026-01-31x09:15", "2026-01-31T09:15:00"},
      {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999+00:00"},
      {"2026-01-31T09:15:02-00:30:15", "2026-01-31T09:15:02-00:30:15"},
      {"2026-01-31T0915", "2026-01-31T09:15:00"},
      {"2026-01-31T09Z", "2026-01-31T09:00:00+00:00"},
      {"2026-01-31T09:15:02.123Z", "2026-01-31T09:15:02.123000+00:00"},  // column default form
      {"2026-01-31T09:15:02-00:00", "2026-01-31T09:15:02+00:00"},
      {"2026-01-31T09:15:02,5", "2026-01-31T09:15:02.500000"},
      {"2026-01-31T09:15:02z", nullptr},
      {"2026-02-30", nullptr},
      {"2026-01-31T24:00", nullptr},
      {"2026-01-31T09:15:02+24:00", nullptr},
      {"2026-01-31T", nullptr},
      {"2026-1-31", nullptr},
      {"2026-01-31T09:15:02.", nullptr},
      {"2026-01-31T09:15:02 ", nullptr},
      {"2026-01-31T09:1502", nullptr},
      {"", nullptr},
  };
  // Rules these cases pin down: fractions past six digits are cut, not rounded; -00:00 becomes
  // +00:00; a space or even x may separate date and time, but a lowercase z is refused.
  for (const auto& c : cases) {
    auto t = parse_iso(c.text);
    if (c.iso == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      // ASSERT ends the case before *t could dereference an empty optional.
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(iso_format(*t), c.iso) << c.text;
    }
  }
}

TEST(PyTimeTest, ZonesConvertToUtcMicros) {
  auto a = parse_iso("2026-01-31T09:15:02.123+05:30");
  auto b = parse_iso("2026-01-31T03:45:02.123Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->micros, b->micros);
  // +05:30 is 5 × 3600 + 30 × 60 = 19800 seconds; subtracting it from the local time gives the
  // same UTC instant as the Z text.
  EXPECT_EQ(a->utc_offset_seconds, 19800);
  EXPECT_DOUBLE_EQ(a->timestamp(), 1769831102.123);
  auto naive = parse_iso("2026-01-31T09:15:02");
  ASSERT_TRUE(naive);
  EXPECT_FALSE(naive->has_zone);
  // One microsecond before the epoch is stored as -1.
  EXPECT_EQ(parse_iso("1969-12-31T23:59:59.999999Z")->micros, -1);
}

TEST(PyTimeTest, TextForms) {
  DateTime t{1769850902123456, true, 0};
  EXPECT_EQ(iso_format(t), "2026-01-31T09:15:02.123456+00:00");
  EXPECT_EQ(py_str(t), "2026-01-31 09:15:02.123456+00:00");
  // sqlite_now_format keeps milliseconds and Z even when they are zero, and for -1 micros it shows
  // .999 of the second before, so it floors rather than truncating toward zero.
  EXPECT_EQ(sqlite_now_format(t), "2026-01-31T09:15:02.123Z");
  DateTime whole{1769850902000000, true, 0};
  EXPECT_EQ(iso_format(whole), "2026-01-31T09:15:02+00:00");
  EXPECT_EQ(sqlite_now_format(whole), "2026-01-31T09:15:02.000Z");
  DateTime naive{1769850902000001, false, 0};
  EXPECT_EQ(iso_format(naive), "2026-01-31T09:15:02.000001");
  EXPECT_EQ(sqlite_now_format(DateTime{-1, true, 0}), "1969-12-31T23:59:59.999Z");
  DateTime back = DateTime::from_system(t.to_system());
  EXPECT_EQ(back, t);
  auto now = parse_iso(utc_now_iso());
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->has_zone);
  // Only the length is checked, since the local zone differs between machines.
  EXPECT_EQ(local_time_text(t.to_system()).size(), 19u);
}

}  // namespace
}  // namespace korvane
