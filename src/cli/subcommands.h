// The built-in subcommands of `korvane` (rows of the command table, cli/command.h).
#pragma once

#include <string>

#include "cli/command.h"

namespace korvane::cli {

// Pages korvane_list asks for while exporting (the list tool's export pages hold up to
// this many memories).
inline constexpr int EXPORT_PAGE = 1000;

Command list_command();
Command search_command();
Command show_command();
Command forget_command();
Command export_command();
Command import_command();
Command status_command();
Command dashboard_command();

// The dashboard's sign-in link from the daemon's /dashboard/link answer (`url` at the top
// or inside the answer's `data`); empty when there is none.
std::string dashboard_url(const std::string& body);

// Opens `url` with xdg-open when a desktop session is there (DISPLAY or WAYLAND_DISPLAY
// set); false when there is none or xdg-open failed.
bool open_on_desktop(const std::string& url);

}  // namespace korvane::cli
