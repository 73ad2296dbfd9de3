/*
 * Converts DateTime values to and from the text forms Python's datetime writes and reads.
 * Formatting first shifts the UTC micros by the stored offset to get wall-clock time. put_civil
 * then splits that into a day count and a time of day with floor division and builds the calendar
 * date with chrono's year_month_day. Parsing walks the text with a Reader cursor: the date, one
 * separator, read_hms for the time, then read_hms again for the offset. It ends by subtracting the
 * offset so that micros holds UTC.
 */
#include "base/pytime.h"

#include <ctime>

namespace korvane {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Rounds toward negative infinity, where C++ "/" truncates: floor_div(-1, kMicrosPerDay) is -1, so
// one microsecond before the epoch lands on 1969-12-31 at 23:59:59.999999 instead of day 0 with a
// negative time.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes exactly two digits, taking the value modulo 100.
void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Left-pads with zeros up to width; longer values are written in full.
void put_digits(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

// Writes "YYYY-MM-DD<sep>HH:MM:SS[.ffffff]" for local micros since the epoch.
void put_civil(std::string& out, int64_t local_micros, char sep, bool micros_field) {
  using namespace std::chrono;
  int64_t days = floor_div(local_micros, kMicrosPerDay);
  // Lies in [0, kMicrosPerDay) because days was floored.
  int64_t in_day = local_micros - days * kMicrosPerDay;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  put2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  put2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back(sep);
  int64_t secs = in_day / kMicrosPerSecond;
  int64_t us = in_day % kMicrosPerSecond;
  put2(out, static_cast<int>(secs / 3600));
  out.push_back(':');
  put2(out, static_cast<int>(secs / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<int>(secs % 60));
  // The fraction is left out when zero, as isoformat does.
  if (micros_field && us != 0) {
    out.push_back('.');
    put_digits(out, us, 6);
  }
}

std::string format_py(const DateTime& t, char sep) {
  std::string out;
  out.reserve(32);
  // Wall clock is UTC plus the offset: 08:00 UTC with offset 7200 prints as 10:00+02:00.
  int64_t local = t.micros + (t.has_zone ? int64_t{t.utc_offset_seconds} * kMicrosPerSecond : 0);
  put_civil(out, local, sep, true);
  if (t.has_zone) {
    int off = t.utc_offset_seconds;
    out.push_back(off < 0 ? '-' : '+');
    // The sign is written first, then the magnitude: -5400 prints as "-01:30".
    if (off < 0) off = -off;
    put2(out, off / 3600);
    out.push_back(':');
    put2(out, off / 60 % 60);
    // Seconds are written only when the offset has them.
    if (off % 60 != 0) {
      out.push_back(':');
      put2(out, off % 60);
    }
  }
  return out;
}

// A small cursor over the text for the ISO reader.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  char peek() const { return done() ? '\0' : s[pos]; }
  bool digit() const { return !done() && s[pos] >= '0' && s[pos] <= '9'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  // Exactly n digits.
  bool num(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!digit()) return false;
      out = out * 10 + (s[pos++] - '0');
    }
    return true;
  }
  // One or more fraction digits; the first six count, the rest are dropped as Python does.
  bool fraction(int& micros) {
    if (!digit()) return false;
    micros = 0;
    int n = 0;
    while (digit()) {
      if (n < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    while (n++ < 6) micros *= 10;
    return true;
  }
};

// "HH[:MM[:SS[.f+]]]" or the basic "HH[MM[SS[.f+]]]" form.
bool read_hms(Reader& r, int& h, int& m, int& s, int& us) {
  m = s = us = 0;
  if (!r.num(2, h)) return false;
  // The time may stop after the hours when the text ends or an offset follows.
  if (r.done() || r.peek() == 'Z' || r.peek() == '+' || r.peek() == '-') return true;
  // A colon after the hours selects the extended form, which then also needs a colon before the
  // seconds.
  bool extended = r.take(':');
  if (!r.num(2, m)) return false;
  if (r.done() || r.peek() == 'Z' || r.peek() == '+' || r.peek() == '-') return true;
  if (extended && !r.take(':')) return false;
  if (!r.num(2, s)) return false;
  if (r.take('.') || r.take(',')) {
    if (!r.fraction(us)) return false;
  }
  return true;
}

}  // namespace

DateTime DateTime::from_system(std::chrono::system_clock::time_point tp) {
  // Flooring keeps times before the epoch on the earlier microsecond.
  auto us = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch());
  return DateTime{us.count(), true, 0};
}

std::chrono::system_clock::time_point DateTime::to_system() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(micros)));
}

double DateTime::timestamp() const {
  return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
}

std::string iso_format(const DateTime& t) { return format_py(t, 'T'); }

std::string py_str(const DateTime& t) { return format_py(t, ' '); }

std::string sqlite_now_format(const DateTime& t) {
  std::string out;
  out.reserve(24);
  put_civil(out, t.micros, 'T', false);
  // The remainder is floored, so negative micros still give 0 to 999 milliseconds, truncated.
  int64_t ms = (t.micros - floor_div(t.micros, kMicrosPerSecond) * kMicrosPerSecond) / 1000;
  out.push_back('.');
  put_digits(out, ms, 3);
  out.push_back('Z');
  return out;
}

std::string utc_now_iso() {
  return iso_format(DateTime::from_system(std::chrono::system_clock::now()));
}

std::optional<DateTime> parse_iso(std::string_view text) {
  Reader r{text};
  int y, mo, d;
  if (!r.num(4, y)) return std::nullopt;
  if (r.take('-')) {
    if (!r.num(2, mo) || !r.take('-') || !r.num(2, d)) return std::nullopt;
  } else if (!r.num(2, mo) || !r.num(2, d)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Years below 1 are rejected, and ok() rejects dates such as 02-30.
  if (y < 1 || !ymd.ok()) return std::nullopt;
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Zone-less: micros counts the local time as if it were UTC.
  DateTime out{days * kMicrosPerDay, false, 0};
  if (r.done()) return out;

  // Python accepts any single character between date and time; a multi-byte UTF-8
  // character counts as one.
  unsigned char sep = static_cast<unsigned char>(r.peek());
  // A digit straight after the date is not accepted as the separator.
  if (sep >= '0' && sep <= '9') return std::nullopt;
  ++r.pos;
  // A lead byte of 0xC0 or above starts a multi-byte character; its continuation bytes (10xxxxxx)
  // are skipped.
  if (sep >= 0xC0) {
    while (!r.done() && (static_cast<unsigned char>(r.peek()) & 0xC0) == 0x80) ++r.pos;
  }
  int h, m, s, us;
  if (!read_hms(r, h, m, s, us)) return std::nullopt;
  // Hour 24 is rejected.
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  out.micros += ((int64_t{h} * 60 + m) * 60 + s) * kMicrosPerSecond + us;
  if (r.done()) return out;

  int offset = 0;
  if (r.take('Z')) {
    offset = 0;
  } else {
    char sign = r.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    ++r.pos;
    int oh, om, os, ous;
    if (!read_hms(r, oh, om, os, ous)) return std::nullopt;
    if (om > 59 || os > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 + os;
    // Offset hours are bounded through the total, which must stay below one day.
    if (offset >= 86'400) return std::nullopt;
    if (sign == '-') offset = -offset;
    // A sub-second offset part is dropped: the record keeps whole seconds.
  }
  if (!r.done()) return std::nullopt;
  out.has_zone = true;
  out.utc_offset_seconds = offset;
  // Converts to UTC: "10:00+02:00" stores 08:00.
  out.micros -= int64_t{offset} * kMicrosPerSecond;
  return out;
}

std::string local_time_text(std::chrono::system_clock::time_point tp) {
  std::time_t tt = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  // Uses the process's local time zone.
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace korvane
