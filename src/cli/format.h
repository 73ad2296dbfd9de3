// The human-readable forms of the `korvane` command: plain-text tables and key/value
// blocks built from the tools' JSON answers. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace korvane::cli {

// Characters of a memory's content a table row shows.
inline constexpr size_t TABLE_CONTENT_CHARS = 60;

// `text` on one line: runs of white space (new lines, tabs) become one blank, and text
// longer than `max_chars` code points is cut to max_chars - 1 and ends with "…".
std::string one_line(std::string_view text, size_t max_chars);

// A table: the header row, then one row per entry, columns separated by two blanks and
// padded to the widest cell (in code points); the last column is not padded. Rows shorter
// than the header leave their last cells empty. Every line ends with '\n'.
std::string format_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows);

// A JSON value as a table cell: text as it is, null as "-", lists joined by ", ", other
// values as JSON.
std::string cell_text(const Json& value);

// korvane_list's answer: ID, TIER, CREATED, TOPICS, CONTENT; then "(no memories)" for
// none, and a line naming the cursor of the next page when there is one.
std::string format_list(const Json& answer);
// korvane_recall's answer: one table of the memories found in every tier (TIER, ID,
// RELEVANCE, CONTENT), or "No memories match." when there are none.
std::string format_search(const Json& answer);
// korvane_inspect's answer: the memory's fields as "key: value" lines, then the content
// in full, then the further sections (decay, access, security) as "section.key: value".
std::string format_show(const Json& answer);
// Any object answer (korvane_status, korvane_forget) as "key: value" lines, nested objects
// as "outer.inner: value".
std::string format_fields(const Json& answer);

}  // namespace korvane::cli
