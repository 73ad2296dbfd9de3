// Export and import of a project's memories in the clear: the record shape of one
// exported memory (JSONL, one object per line, or a Markdown section), and the reading of
// such a line back into korvane_remember's arguments. Pure functions except the writer;
// main thread.
//
// An exported line (keys in this order, absent ones left out):
//   {"id", "content", "tier", "created_at", "topics", "importance", "relevance",
//    "classification", "source_type", "superseded_by"}
// created_at is the stored creation time ("2026-01-31 09:15:02.123456", UTC); importance
// is set for working memories only (episodic rows keep none of their own).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace korvane::cli {

enum class ExportFormat { kJsonl, kMarkdown };

// The export record of one memory of a korvane_list export page.
Json export_record(const Json& listed);
// One JSONL line (UTF-8 as it is, compact, '\n' at the end).
std::string jsonl_line(const Json& record);
// One Markdown section: "## <id>", a bullet list of the fields, the content, a blank line.
std::string markdown_section(const Json& record);
// The Markdown document's first lines.
std::string markdown_header(const std::string& workspace);

// A line of an import file, read: korvane_remember's arguments, or why the line cannot be
// imported ("not JSON", "no content", "topics is not a list of text", ...).
struct ImportLine {
  std::optional<Json> arguments;
  std::string error;
};
// Reads one line (without its '\n'). The record's content, topics (or topic_tags),
// importance (0 to 1), tier (working or episodic; episodic when absent) and created_at are
// kept; other keys are ignored.
ImportLine parse_import_line(std::string_view line);

// Writes an export to a new file made 0600 (an existing file is truncated and made 0600;
// a link is refused), or to standard output, in large blocks. Throws Error on failure.
class ExportWriter {
 public:
  // Standard output.
  ExportWriter();
  // The file at `path`.
  explicit ExportWriter(const std::string& path);
  ~ExportWriter();
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  void write(std::string_view text);
  // Writes what is buffered and, for a file, closes it. Throws Error on failure.
  void finish();

 private:
  void flush();
  int fd_ = 1;
  bool owns_ = false;
  std::string buffer_;
};

}  // namespace korvane::cli
