// The dashboard's files (its pages, script and style sheet), embedded in the program when it
// is built from src/daemon/dashboard/, so the daemon reads no file at run time to serve
// them. Immutable; any thread.
#pragma once

#include <string_view>

namespace korvane::daemon {

struct DashboardAsset {
  std::string_view name;          // the file's name, e.g. "dashboard.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string_view body;
};

// The embedded file named exactly `name` (no directories), or nullptr.
const DashboardAsset* find_dashboard_asset(std::string_view name);

}  // namespace korvane::daemon
