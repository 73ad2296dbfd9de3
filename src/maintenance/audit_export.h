// The audit export: a project's audit data, its compliance report and a self-contained HTML
// report, read from the project database. Used by the korvane-audit command (over a
// connection of its own that can only read) and by the enterprise tool's compliance_export
// (over the project's connection).
//
// The export never changes the database. The chain is reported as found: a broken
// back-link reads broken, and repairing it stays with the ledger's repair_chain. The HTML
// escapes every value it interpolates and loads nothing from outside (no fonts, no
// scripts; its content security policy forbids both).
//
// Pure functions of their inputs apart from the reads; the caller owns the connection and
// uses it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/sqlite.h"

namespace korvane::audit {

using TimePoint = std::chrono::system_clock::time_point;

// <home>/projects/<project_hash>/korvane.db. Creates nothing.
std::filesystem::path get_project_db_path(const std::filesystem::path& home,
                                          const std::string& project_hash);

// The database at `path`, opened for reading without creating anything beside it; null
// when no file is there. With no write-ahead log beside it (no process has it open) it is
// read as an immutable file (`*immutable` set); with a log and its index (a daemon or a
// local server has it open) through them, so committed transactions still in the log are
// read. A log without its index (left by a process that ended uncleanly) is read too:
// SQLite then makes the index, the one case where a file (-shm) appears. A caller that
// read an immutable file checks reread_needed() afterwards. Throws SqliteError when a file
// is there but cannot be opened.
std::unique_ptr<Db> open_project_db(const std::filesystem::path& path, bool* immutable = nullptr);
// After reading `path` as an immutable file: whether a process opened it meanwhile (a log
// appeared), so what was read may be torn and must be read again through the log.
bool reread_needed(const std::filesystem::path& path);

// The audit data: generated_at, project_db, db_size_kb, memories {active_episodic,
// decayed_episodic, semantic, total}, chain {length, valid, by_type (most frequent first)},
// security, and the 50 newest receipts (type, counts of accessed and created memories,
// shortened hashes, metadata, created_at). `db` null: {"error": "No KORVANE database found
// for this project."}. Throws SqliteError.
Json get_audit_data(Db* db, const std::filesystem::path& db_path, TimePoint now);

// The compliance report over the last `days` days: report_type, framework, period_days,
// generated_at, summary, chain_integrity {chain_length, chain_valid as found}, security,
// and a section under the framework's key for "gdpr", "hipaa" and "eu_ai_act". `db` null:
// {"error": "No KORVANE database found."}. Throws SqliteError.
Json compliance_report(Db* db, const std::string& framework, int64_t days, TimePoint now);

// The HTML report from the two documents above (either may be an error document: the page
// then shows zeros and a broken chain).
std::string render_html_report(const Json& audit_data, const Json& compliance,
                               const std::string& framework, int64_t days, TimePoint now);

// Text made safe for HTML element content and quoted attribute values: & < > " ' escaped.
std::string html_escape(std::string_view text);

// "%B %d, %Y at %H:%M UTC" in the C locale ("March 05, 2026 at 14:07 UTC").
std::string report_date(TimePoint now);

// The bar width of `count` out of `total` (1 when zero) in whole percent, halves rounded
// to even (12.5 gives 12, 37.5 gives 38).
int64_t bar_percent(int64_t count, int64_t total);

// The place to write an export that an agent named. Refused (with `refusal` saying why):
// an empty or relative path, one holding a NUL, one without a file name, one whose
// directory does not exist, one that lies under `home` (also through a symbolic link in
// its directory), a symbolic link, or anything there that is not a regular file.
// Accepted: `path` is the file's place inside the resolved directory.
struct ExportTarget {
  std::optional<std::filesystem::path> path;
  std::string refusal;
};
ExportTarget resolve_export_path(std::string_view requested, const std::filesystem::path& home);

// Whether a report may be written at `target` (a place resolve_export_path accepted): when
// nothing is there, when an earlier report is there (a compliance JSON document or an HTML
// report, recognised by content), or when the caller said `overwrite`. nullopt when it
// may; else why not ("it would replace a file that is not an earlier report"). Reports are
// written 0600 through a temporary file renamed over the target (FileSystem::write_file
// with `secret`).
std::optional<std::string> replace_refusal(const std::filesystem::path& target, bool overwrite);

// Whether `content` is a report of this module: the compliance JSON or the HTML report.
bool is_report_content(std::string_view content);

}  // namespace korvane::audit
