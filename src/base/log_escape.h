// The escaping every log line applies to its message (base/log.cc): line feed, carriage
// return and tab become \n, \r, \t, other C0 controls and DEL \xHH, C1 controls \u00HH, so
// an interpolated value (a client's name, a path) can never forge a line or reach a
// terminal as an escape sequence. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

bool needs_log_escape(std::string_view text);
std::string escape_log_text(std::string_view text);

}  // namespace korvane
