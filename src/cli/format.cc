/*
 * Turns the tools' JSON answers into text for the terminal. Values become strings through
 * cell_text, one_line flattens and shortens them, and format_table aligns columns by code-point
 * width. The per-tool formatters choose which fields form the columns, while format_show and
 * format_fields print nested objects as dotted "key: value" lines through add_fields.
 */
#include "cli/format.h"

#include <algorithm>

#include "base/text.h"

namespace korvane::cli {

namespace {

// Gives "" for a non-object or a missing key, so a malformed entry still yields a row with empty
// cells.
std::string field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? "" : cell_text(*it);
}

// Recurses only into non-empty objects, joining keys with "."; e.g. {"access":{"last":"x"}} gives
// "access.last: x", while an empty object or an array is printed on one line through cell_text.
void add_fields(std::string& out, const Json& value, const std::string& prefix) {
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object() && !it->empty()) {
      add_fields(out, *it, key);
    } else {
      out += key + ": " + cell_text(*it) + "\n";
    }
  }
}

// The content of a JSON value as text for a table cell, on one line.
std::string content_cell(const Json& memory) {
  return one_line(field(memory, "content"), TABLE_CONTENT_CHARS);
}

}  // namespace

// A blank is emitted only before a non-space character that follows earlier text, so leading and
// trailing white space vanish: "  a\n\n b " becomes "a b".
std::string one_line(std::string_view text, size_t max_chars) {
  std::string flat;
  flat.reserve(text.size());
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !flat.empty()) flat.push_back(' ');
    blank = false;
    flat.push_back(c);
  }
  // Returning here for zero keeps max_chars - 1 below from wrapping around.
  if (max_chars == 0) return "";
  if (cp_len(flat) <= max_chars) return flat;
  // The ellipsis counts toward the limit: "abcdef" with max_chars 4 becomes "abc…", four code
  // points.
  return cp_cut(flat, max_chars - 1) + "\u2026";
}

std::string cell_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "-";
  if (value.is_array()) {
    std::vector<std::string> parts;
    // Nested lists flatten into one joined line: ["a", null, ["b", "c"]] gives "a, -, b, c".
    for (const Json& v : value) parts.push_back(cell_text(v));
    return py_join(parts, ", ");
  }
  return py_dumps(value);
}

std::string format_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows) {
  // Widths are sized by the header, so cells beyond the header's count are neither measured nor
  // printed.
  std::vector<size_t> widths(headers.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], cp_len(row[i]));
    }
  };
  measure(headers);
  for (const auto& row : rows) measure(row);
  std::string out;
  auto write = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < headers.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : "";
      line += cell;
      // Every width is at least the cell's own length, so the count never goes negative; a 5-wide
      // column holding "ab" gets 3 + 2 = 5 blanks.
      if (i + 1 < headers.size()) line += std::string(widths[i] - cp_len(cell) + 2, ' ');
    }
    // Stripping removes the padding left behind by empty trailing cells.
    out += py_rstrip(line) + "\n";
  };
  write(headers);
  for (const auto& row : rows) write(row);
  return out;
}

std::string format_list(const Json& answer) {
  std::vector<std::vector<std::string>> rows;
  // A missing or non-array "memories" gives no rows and so "(no memories)".
  if (answer.contains("memories") && answer["memories"].is_array()) {
    for (const Json& m : answer["memories"]) {
      std::string content = content_cell(m);
      // The prefix is added after one_line has cut the content, so a superseded row's cell can be
      // longer than TABLE_CONTENT_CHARS.
      if (m.value("superseded", false)) {
        const std::string by = field(m, "superseded_by");
        content =
            (by.empty() ? std::string("(superseded) ") : "(superseded by " + by + ") ") + content;
      }
      // Topics arrive as a list, which cell_text joins with ", " before the cut to 30 code points.
      rows.push_back({field(m, "id"), field(m, "tier"), field(m, "created_at"),
                      one_line(field(m, "topics"), 30), content});
    }
  }
  if (rows.empty()) return "(no memories)\n";
  std::string out = format_table({"ID", "TIER", "CREATED", "TOPICS", "CONTENT"}, rows);
  if (auto it = answer.find("next_cursor"); it != answer.end() && it->is_string()) {
    out += "More: korvane list --cursor " + it->get<std::string>() + "\n";
  }
  return out;
}

std::string format_search(const Json& answer) {
  std::vector<std::vector<std::string>> rows;
  // This fixed order decides the row order; tiers not named here are ignored.
  for (const char* tier : {"working", "episodic", "semantic", "inherited"}) {
    auto it = answer.find(tier);
    if (it == answer.end() || !it->is_array()) continue;
    for (const Json& m : *it) {
      Json relevance = m.value("relevance", Json());
      // "relevance" is preferred and "similarity" is the fallback; a non-numeric score shows "-",
      // and 0.8734 shows "0.87".
      if (relevance.is_null()) relevance = m.value("similarity", Json());
      std::string score = "-";
      if (relevance.is_number()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", relevance.get<double>());
        score = buf;
      }
      rows.push_back({tier, field(m, "id"), score, content_cell(m)});
    }
  }
  if (rows.empty()) return "No memories match.\n";
  return format_table({"TIER", "ID", "RELEVANCE", "CONTENT"}, rows);
}

std::string format_show(const Json& answer) {
  std::string out;
  // A missing "memory" gives an empty object, leaving only the blank lines around an empty
  // content.
  const Json memory = answer.value("memory", Json::object());
  for (auto it = memory.begin(); it != memory.end(); ++it) {
    if (it.key() == "content") continue;
    out += it.key() + ": " + cell_text(*it) + "\n";
  }
  // The content is printed in full, without one_line's flattening or cut.
  out += "\n" + field(memory, "content") + "\n\n";
  Json rest = Json::object();
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    // All other top-level sections are collected so add_fields prints them as "section.key:
    // value".
    if (it.key() != "memory") rest[it.key()] = *it;
  }
  add_fields(out, rest, "");
  return out;
}

std::string format_fields(const Json& answer) {
  // A non-object answer is printed as one cell on its own line.
  if (!answer.is_object()) return cell_text(answer) + "\n";
  std::string out;
  add_fields(out, answer, "");
  return out;
}

}  // namespace korvane::cli
