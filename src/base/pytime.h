// Time values and their ISO 8601 text forms as Python's datetime writes and reads them.
// Pure functions; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A point in time with microsecond precision, remembering whether it carried a zone.
// `utc_offset_seconds` is meaningful only when `has_zone`; `micros` counts from the Unix
// epoch in UTC (for a zone-less value: as if it were UTC).
struct DateTime {
  int64_t micros = 0;
  bool has_zone = true;
  int utc_offset_seconds = 0;

  static DateTime from_system(std::chrono::system_clock::time_point tp);  // aware, UTC
  std::chrono::system_clock::time_point to_system() const;
  double timestamp() const;  // seconds since the epoch, like datetime.timestamp()
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// datetime.isoformat(): "2026-01-31T09:15:02.123456+00:00"; the fraction is left out when
// the microseconds are zero ("2026-01-31T09:15:02+00:00"); no offset when zone-less.
std::string iso_format(const DateTime& t);

// str(datetime): like isoformat with a blank instead of "T".
std::string py_str(const DateTime& t);

// The SQLite column default's form, strftime('%Y-%m-%dT%H:%M:%fZ','now'):
// "2026-01-31T09:15:02.123Z" (milliseconds, truncated).
std::string sqlite_now_format(const DateTime& t);

// Engine timestamps: datetime.now(timezone.utc).isoformat().
std::string utc_now_iso();

// Reads what datetime.fromisoformat (Python 3.11) reads: "YYYY-MM-DD", optional "T" or " "
// then "HH[:MM[:SS[.f{1,6}]]]", optional "Z" or "+HH:MM[:SS[.ffffff]]"; "Z" reads back as
// "+00:00". Returns nullopt on anything else.
std::optional<DateTime> parse_iso(std::string_view text);

// Local-time text "%Y-%m-%d %H:%M:%S" (log lines).
std::string local_time_text(std::chrono::system_clock::time_point tp);

}  // namespace korvane
