/*
 * Builds a project's audit and compliance exports from its database and renders them as one
 * self-contained HTML page. open_project_db opens the file read-only, or immutable when no
 * write-ahead log can hold content. get_audit_data gathers memory counts, the 50 newest receipts
 * and the stored chain's verdict, and compliance_report gathers per-period totals plus framework
 * checks. render_html_report reads both results back through accessors that default to null or
 * zero. Before a report is written, resolve_export_path vets the requested path and
 * replace_refusal decides whether a file already there may be replaced, recognising earlier
 * reports with is_report_content.
 */
#include "maintenance/audit_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/pyfmt.h"
#include "base/pytime.h"
#include "base/text.h"
#include "ledger/ledger.h"
#include "ledger/receipt_columns.h"
#include "maintenance/report_facts.h"

namespace korvane::audit {

namespace fs = std::filesystem;

namespace {

// A query that yields no value answers 0, so counts of empty tables never fail the export.
int64_t count(Db& db, const char* sql) { return db.query_int(sql).value_or(0); }

// ISO text of a system-clock instant, the form created_at is compared against in period_start.
std::string iso_at(TimePoint t) { return iso_format(DateTime::from_system(t)); }

// The start of a period of `days` days, as text comparable with created_at. A period longer
// than any stored history covers everything and keeps the arithmetic in range.
std::string period_start(TimePoint now, int64_t days) {
  // Clamping to about a hundred years either way keeps hours(24) * d inside the duration's range.
  // For example, days = 1000000000 becomes 36500. A negative count gives a start after now.
  int64_t d = std::clamp<int64_t>(days, -36500, 36500);
  return iso_at(now - std::chrono::hours(24) * d);
}

// Entries of a stored JSON list; 0 when empty or not a list.
Json shortened(const std::optional<std::string>& hash, Json when_empty) {
  // An absent or empty hash answers the caller's placeholder: null for a receipt's own hash,
  // "GENESIS" for the first link. Any other hash is cut by cp_cut to 16 and marked with "..." for
  // display.
  if (!hash || hash->empty()) return when_empty;
  return cp_cut(*hash, 16) + "...";
}

// Missing keys and non-objects answer one static null, so nested lookups such as member(member(x,
// "a"), "b") never throw and never insert a key into the document.
const Json& member(const Json& doc, const char* key) {
  static const Json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

// Integers pass through and floating values are truncated toward zero (2.9 gives 2). Text, null or
// a missing member counts as 0.
int64_t whole(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

// Strings come back raw and null as "". Any other value is rendered as JSON text by py_dumps, so
// the number 3 becomes "3".
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return py_dumps(v);
}

std::string framework_label(const std::string& framework) {
  // Only "general" gets mixed case. Every other name is upper-cased whole, so "eu_ai_act" gives
  // "EU_AI_ACT".
  return framework == "general" ? "General" : py_upper(framework);
}

std::string framework_title(const std::string& framework) {
  // The three known frameworks and "general" get full titles. Any other name falls back to its
  // label.
  if (framework == "gdpr") return "GDPR (General Data Protection Regulation)";
  if (framework == "hipaa") return "HIPAA (Health Insurance Portability and Accountability Act)";
  if (framework == "eu_ai_act") return "EU AI Act (Artificial Intelligence Act)";
  if (framework == "general") return "General Compliance Audit";
  return framework_label(framework);
}

// "data_minimization" -> "Data Minimization".
std::string check_label(const std::string& key) {
  // Works byte by byte: each underscore becomes a space and the byte after it is upper-cased. The
  // rest is kept as given, so "right_to_erasure" gives "Right To Erasure".
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '_') {
      out += ' ';
      start = true;
    } else {
      out += start ? py_upper(std::string(1, c)) : std::string(1, c);
      start = false;
    }
  }
  return out;
}

const char* receipt_icon(const std::string& type) {
  // These are fixed HTML entities, appended to the page unescaped.
  if (type == "query") return "&#9675;";
  if (type == "annihilate") return "&#9632;";
  if (type == "promote") return "&#9650;";
  if (type == "arbitrate") return "&#9674;";
  return "&#9679;";  // store and any other
}

// The page's only stylesheet, embedded because the page's Content-Security-Policy allows inline
// styles and nothing fetched. The print rules switch to a light background and hide the watermark.
constexpr const char* kStyle = R"CSS(
:root{--navy:#0B1120;--deep:#070D1A;--gold:#D4A853;--text:#F0F2F5;--grey:#8899AA;--green:#10B981;--red:#EF4444}
*{box-sizing:border-box}
body{margin:0;background:var(--navy);color:var(--text);font-family:'DM Sans','Helvetica Neue',Arial,sans-serif;line-height:1.5}
h1,h2,h3{font-family:'Cormorant Garamond',Georgia,'Times New Roman',serif;font-weight:600;margin:0}
.page{max-width:1100px;margin:0 auto;padding:40px 32px;position:relative;z-index:1}
header{display:flex;align-items:center;gap:16px;padding-bottom:24px;border-bottom:1px solid #1c2940}
header .titles{flex:1}
.headline{display:flex;align-items:center;gap:16px;flex-wrap:wrap}
h1{font-size:34px}
.brand{color:var(--gold)}
.badge{display:inline-flex;align-items:center;gap:8px;padding:6px 14px;border-radius:999px;font-size:14px;font-weight:600}
.badge.valid{background:rgba(16,185,129,.15);color:var(--green);border:1px solid var(--green)}
.badge.broken{background:rgba(239,68,68,.15);color:var(--red);border:1px solid var(--red)}
.dot{width:8px;height:8px;border-radius:50%;background:currentColor;display:inline-block}
.meta{color:var(--grey);margin-top:6px}
.meta strong{color:var(--gold)}
section{margin-top:36px}
h2{font-size:26px;color:var(--gold);margin-bottom:16px}
.stats{display:grid;grid-template-columns:repeat(4,1fr);gap:16px}
.tile,.card{background:var(--deep);border:1px solid #1c2940;border-radius:12px;padding:20px}
.tile .value,.card .value{font-size:32px;font-weight:700;color:var(--text)}
.tile .label,.card .label{color:var(--grey);font-size:14px}
.card .desc{color:var(--grey);font-size:13px;margin-top:4px}
.posture{display:flex;flex-wrap:wrap;gap:10px}
.posture span{background:var(--deep);border:1px solid var(--gold);color:var(--gold);border-radius:999px;padding:6px 14px;font-size:14px}
.check{display:flex;gap:12px;padding:10px 0;border-bottom:1px solid #1c2940}
.check .mark{color:var(--green);font-weight:700}
.check .detail{color:var(--grey)}
.bar-row{display:grid;grid-template-columns:180px 1fr 60px;gap:12px;align-items:center;margin:8px 0}
.bar-track{background:var(--deep);border-radius:6px;height:14px;overflow:hidden}
.bar{background:var(--gold);height:14px}
.bar-count{text-align:right;color:var(--grey)}
.empty{color:var(--grey);font-style:italic}
table{width:100%;border-collapse:collapse;font-size:14px}
th{text-align:left;color:var(--gold);border-bottom:1px solid var(--gold);padding:8px}
td{padding:8px;border-bottom:1px solid #1c2940}
td.hash{font-family:'DejaVu Sans Mono',monospace;color:var(--grey)}
footer{margin-top:48px;padding-top:20px;border-top:1px solid #1c2940;color:var(--grey);text-align:center}
.watermark{position:fixed;top:45%;left:50%;transform:translate(-50%,-50%) rotate(-30deg);font-size:120px;font-weight:700;color:rgba(212,168,83,.05);z-index:0;pointer-events:none;white-space:nowrap}
@media print{body{background:#fff;color:#111}.tile,.card{background:#fff;border-color:#ccc}.tile .value,.card .value{color:#111}.watermark{display:none}h2,.brand,.meta strong{color:#7a5a12}}
)CSS";

// Inline SVG written raw into the header. It needs no image fetch, which the policy would block.
constexpr const char* kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48" role="img" aria-label="KORVANE"><rect width="48" height="48" rx="10" fill="#0B1120" stroke="#D4A853" stroke-width="2"/><text x="24" y="34" text-anchor="middle" font-family="Georgia, serif" font-size="28" font-weight="700" fill="#D4A853">K</text></svg>)";

// A data: URI, the only image source the page's policy admits.
constexpr const char* kFavicon =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 48 48'%3E%3Crect "
    "width='48' height='48' rx='10' fill='%230B1120'/%3E%3Ctext x='24' y='34' "
    "text-anchor='middle' font-family='Georgia,serif' font-size='28' "
    "fill='%23D4A853'%3EK%3C/text%3E%3C/svg%3E";

}  // namespace

fs::path get_project_db_path(const fs::path& home, const std::string& project_hash) {
  // Pure path arithmetic; whether the file exists is left to open_project_db.
  return home / "projects" / project_hash / "korvane.db";
}

namespace {

fs::path db_side_file(const fs::path& db, const char* suffix) {
  // Appends to the whole file name rather than replacing its extension, so "korvane.db" gives
  // "korvane.db-wal".
  fs::path p = db;
  p += suffix;
  return p;
}

}  // namespace

std::unique_ptr<Db> open_project_db(const fs::path& path, bool* immutable) {
  std::error_code ec;
  // Cleared first, so every return leaves it defined, including nullptr.
  if (immutable) *immutable = false;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  // A read-only connection to a database in WAL mode creates the log and its index when
  // they are missing, and cannot remove them after. Without a log there is nothing in one
  // to read: the file alone is the database.
  const fs::path wal = db_side_file(path, "-wal");
  // An error while checking counts as no log.
  const bool has_log = fs::exists(wal, ec);
  // A present log counts as empty only when its size reads as exactly 0. A failed size read leaves
  // it non-empty and so takes the read-only path.
  const bool log_empty = has_log && fs::file_size(wal, ec) == 0 && !ec;
  // With no log, or an empty log and no index, the file alone holds every committed row. Opening
  // it immutable avoids creating side files beside it.
  if (!has_log || (log_empty && !fs::exists(db_side_file(path, "-shm"), ec))) {
    if (immutable) *immutable = true;
    return Db::open_immutable(path.string());
  }
  // Otherwise a log may hold committed rows that are not yet in the main file, so a read-only
  // connection that reads the log is used.
  return Db::open_read_only(path.string(), 5000);
}

bool reread_needed(const fs::path& path) {
  std::error_code ec;
  // True exactly when open_project_db would not choose the immutable open (errors aside): an index
  // exists, or a log with content does. A caller that read immutably can use this to tell whether
  // a writer has started since.
  return fs::exists(db_side_file(path, "-shm"), ec) ||
         (fs::exists(db_side_file(path, "-wal"), ec) &&
          fs::file_size(db_side_file(path, "-wal"), ec) > 0);
}

Json get_audit_data(Db* db, const fs::path& db_path, TimePoint now) {
  // A null connection answers an error object instead of throwing. render_html_report still
  // renders it, as zeros with the chain BROKEN.
  if (!db) return Json{{"error", "No KORVANE database found for this project."}};
  MemoryCounts counts;
  memory_counts(*db, counts);

  Json receipts = Json::array();
  {
    // The 50 newest receipts. rowid breaks ties between equal created_at so the later insert comes
    // first.
    auto st = db->prepare(
        "SELECT id, receipt_type, memories_accessed, memories_created, merkle_hash, "
        "prev_merkle_hash, metadata, created_at FROM decision_receipts "
        "ORDER BY created_at DESC, rowid DESC LIMIT 50");
    while (st.step()) {
      Json metadata = Json::object();
      // A NULL, empty or unparseable metadata text yields {} rather than failing the export.
      if (auto text = st.text_opt(6); text && !text->empty()) {
        Json parsed;
        if (py_loads(*text, parsed)) metadata = std::move(parsed);
      }
      // Id lists are counted in either stored form, with unreadable ones as 0. Hashes are decoded
      // from either form and then shortened, so the display does not depend on how a row was
      // stored.
      receipts.push_back(Json{{"id", st.text(0)},
                              {"type", st.text(1)},
                              {"memories_accessed", stored_receipt_id_count(st, 2)},
                              {"memories_created", stored_receipt_id_count(st, 3)},
                              {"merkle_hash", shortened(read_receipt_hash(st, 4), nullptr)},
                              {"prev_hash", shortened(read_receipt_hash(st, 5), "GENESIS")},
                              {"metadata", std::move(metadata)},
                              {"created_at", st.text_opt(7) ? Json(*st.text_opt(7)) : Json()}});
    }
  }

  // As found: the export reads only, so a broken back-link is reported, never re-linked.
  bool valid = verify_stored_chain(*db).value("valid", false);
  // Taken over all stored receipts, not a period, with the most frequent type first.
  Json by_type = receipt_summary(*db, std::nullopt, ReceiptOrder::kMostFrequentFirst).by_type;
  int64_t keys = count(*db, "SELECT COUNT(*) FROM encryption_keys");
  // Only anomaly events scored 30 or more are counted.
  int64_t alerts = count(*db, "SELECT COUNT(*) FROM anomaly_events WHERE bas_score >= 30");

  std::error_code ec;
  // The size covers the main file only. A failed read reports 0.0, and 52736 bytes gives 51.5.
  auto bytes = fs::file_size(db_path, ec);
  double size_kb = ec ? 0.0 : py_round(static_cast<double>(bytes) / 1024.0, 1);

  // Here the chain length is counts.receipts, while compliance_report takes it from
  // verify_stored_chain.
  return Json{
      {"generated_at", iso_at(now)},
      {"project_db", db_path.string()},
      {"db_size_kb", size_kb},
      {"memories",
       {{"active_episodic", counts.active_episodic},
        {"decayed_episodic", counts.decayed_episodic},
        {"semantic", counts.semantic},
        {"total", counts.active_episodic + counts.decayed_episodic + counts.semantic}}},
      {"chain", {{"length", counts.receipts}, {"valid", valid}, {"by_type", std::move(by_type)}}},
      {"security",
       {{"encryption", "AES-256-GCM"},
        {"encryption_keys", keys},
        {"pii_detection", "Active (" + std::to_string(pii_pattern_count()) + " patterns)"},
        {"behavioral_monitoring", "BAS 0-100"},
        {"anomaly_alerts", alerts}}},
      {"receipts", std::move(receipts)}};
}

Json compliance_report(Db* db, const std::string& framework, int64_t days, TimePoint now) {
  if (!db) return Json{{"error", "No KORVANE database found."}};
  // Only the receipt summary is limited to the period. Memory counts, keys and the chain check
  // cover the whole database.
  const std::string since = period_start(now, days);
  ReceiptSummary receipts = receipt_summary(*db, since, ReceiptOrder::kByName);
  const int64_t total = receipts.total;
  const int64_t annihilations = receipts.annihilations;
  MemoryCounts counts;
  memory_counts(*db, counts);
  const int64_t decayed = counts.decayed_episodic;
  int64_t keys = count(*db, "SELECT COUNT(*) FROM encryption_keys");

  // Verifies the whole stored chain whatever the period, reading only.
  Json chain = verify_stored_chain(*db);
  // value() defaults cover a verdict that lacks a key.
  int64_t chain_len = chain.value("chain_length", int64_t{0});
  bool valid = chain.value("valid", false);
  const std::string pii = std::to_string(pii_pattern_count());

  Json report;
  report["report_type"] = "compliance";
  report["framework"] = framework;
  report["period_days"] = days;
  report["generated_at"] = iso_at(now);
  report["summary"] = Json{{"total_operations", total},
                           {"operations_by_type", std::move(receipts.by_type)},
                           {"active_memories", counts.active_episodic},
                           {"decayed_memories", decayed},
                           {"semantic_patterns", counts.semantic},
                           {"data_annihilations", annihilations}};
  report["chain_integrity"] = Json{{"chain_length", chain_len}, {"chain_valid", valid}};
  report["security"] = Json{{"encryption", "AES-256-GCM"},
                            {"encryption_keys_active", keys},
                            {"pii_detection", "Active (" + pii + " pattern types)"},
                            {"behavioral_monitoring", "BAS 0-100 scoring"}};
  // Only these three frameworks add a section, keyed by the framework's own name.
  // render_html_report looks up that same key, so "general" or an unknown name renders no checks
  // section.
  if (framework == "gdpr") {
    report["gdpr"] = Json{
        {"data_minimization",
         "Ebbinghaus decay active. " + std::to_string(decayed) + " memories naturally expired."},
        {"right_to_erasure", "VORTAN cryptographic annihilation available. " +
                                 std::to_string(annihilations) + " executions recorded."},
        {"data_portability", "All data stored locally in user-controlled SQLite."},
        {"consent", "User explicitly installs extension and configures settings."},
        {"encryption_at_rest", "AES-256-GCM for all stored memories."},
        {"audit_trail",
         "Merkle-chained decision ledger with " + std::to_string(chain_len) + " receipts."}};
  } else if (framework == "hipaa") {
    // The audit-controls line counts receipts within the period, while data_integrity reflects the
    // whole chain.
    report["hipaa"] = Json{
        {"phi_protection", "PII detection with " + pii + " pattern types. All content encrypted."},
        {"access_controls", "Single-user local deployment. BAS monitoring."},
        {"audit_controls",
         "Complete audit trail: " + std::to_string(total) + " receipts in period."},
        {"data_integrity",
         std::string("Merkle chain integrity: ") + (valid ? "VALID" : "BROKEN") + "."}};
  } else if (framework == "eu_ai_act") {
    report["eu_ai_act"] = Json{
        {"explainability", "Every AI decision traced via Decision Receipts."},
        {"human_oversight", "All memory operations logged and auditable."},
        {"data_governance", "PII detection, encryption, decay, and annihilation protocols."},
        {"risk_management", "Behavioral Anomaly Scoring (BAS) + Canary Token detection."}};
  }
  return report;
}

std::string html_escape(std::string_view text) {
  // Escapes the five characters that matter in element text and quoted attributes. All other
  // bytes, including UTF-8 sequences, pass unchanged, and the reserve is only the lower bound.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string report_date(TimePoint now) {
  // Fixed English month names keep the text independent of the process locale.
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Broken down in UTC, to match the " UTC" suffix.
  gmtime_r(&t, &tm);
  // 48 bytes fit " dd, yyyy at hh:mm UTC" for any int year.
  char rest[48];
  std::snprintf(rest, sizeof rest, " %02d, %d at %02d:%02d UTC", tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min);
  return std::string(kMonths[tm.tm_mon]) + rest;
}

int64_t bar_percent(int64_t count, int64_t total) {
  // A zero total divides by 1 instead, so the bar shows count * 100.
  if (total == 0) total = 1;
  // Example: 1 of 8 is 12.5 and rounds to 12, while 3 of 8 is 37.5 and rounds to 38.
  double pct = static_cast<double>(count) / static_cast<double>(total) * 100.0;
  // Halves to even, whatever rounding mode the process was left in.
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(pct);
  // The caller's rounding mode is restored, so the change is not seen outside.
  std::fesetround(mode);
  return static_cast<int64_t>(r);
}

std::string render_html_report(const Json& audit_data, const Json& compliance,
                               const std::string& framework, int64_t days, TimePoint now) {
  // Both inputs are read only through member and whole, so a missing section renders as zero or
  // empty instead of throwing.
  const Json& summary = member(compliance, "summary");
  // Only the boolean true counts as valid. A missing or non-boolean value shows BROKEN.
  const bool valid = member(member(audit_data, "chain"), "valid") == Json(true);
  const std::string status = valid ? "VALID" : "BROKEN";
  const std::string label = framework_label(framework);
  const std::string title = framework_title(framework);
  const int64_t total_ops = whole(member(summary, "total_operations"));
  const int64_t chain_len = whole(member(member(compliance, "chain_integrity"), "chain_length"));
  // Every value taken from the data passes through e. The fixed tile and card labels are appended
  // raw.
  auto e = [](const std::string& s) { return html_escape(s); };
  auto n = [](int64_t v) { return std::to_string(v); };

  std::string h;
  h.reserve(16384);
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // With default-src 'none', the page loads no scripts, fonts or network resources. Styles must be
  // inline and images data: URIs, which is why everything is embedded.
  h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
       "style-src 'unsafe-inline'; img-src data:\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // is_report_content looks for this exact title prefix, em dash included. Changing it would stop
  // earlier reports being recognised, and then they could not be replaced.
  h += "<title>KORVANE Compliance Report \u2014 " + e(label) + "</title>\n";
  h += std::string("<link rel=\"icon\" href=\"") + kFavicon + "\">\n";
  h += std::string("<style>") + kStyle + "</style>\n</head>\n<body>\n";
  h += "<div class=\"watermark\">CONFIDENTIAL</div>\n<div class=\"page\">\n";

  // Header.
  h += "<header>\n" + std::string(kLogo) + "\n<div class=\"titles\">\n";
  h += "<div class=\"headline\"><h1><span class=\"brand\">KORVANE</span> Compliance Report</h1>";
  h += std::string("<span class=\"badge ") + (valid ? "valid" : "broken") +
       "\" id=\"chain-status\"><span class=\"dot\"></span>Chain " + status + "</span></div>\n";
  h += "<div class=\"meta\"><strong>" + e(title) + "</strong> &bull; Last " + n(days) +
       " days &bull; " + e(report_date(now)) + "</div>\n</div>\n";
  h += "</header>\n";

  // Executive summary.
  h += "<section id=\"summary\">\n<h2>Executive Summary</h2>\n<div class=\"stats\">\n";
  // Chain length comes from the compliance verdict. Operations covers the period only.
  const std::pair<const char*, int64_t> tiles[] = {
      {"Operations", total_ops},
      {"Active Memories", whole(member(summary, "active_memories"))},
      {"Patterns", whole(member(summary, "semantic_patterns"))},
      {"Chain Length", chain_len}};
  for (const auto& [name, value] : tiles) {
    h += "<div class=\"tile\"><div class=\"value\">" + n(value) + "</div><div class=\"label\">" +
         name + "</div></div>\n";
  }
  h += "</div>\n</section>\n";

  // Security posture.
  h += "<section id=\"security\">\n<h2>Security Posture</h2>\n<div class=\"posture\">\n";
  const std::string badges[] = {
      "AES-256-GCM Encryption",
      "PII Auto-Detection (" + std::to_string(pii_pattern_count()) + " patterns)",
      "Behavioral Anomaly Scoring",
      "Merkle Chain Integrity",
      "Canary Token Detection",
      "VORTAN Cryptographic Annihilation"};
  for (const std::string& b : badges) h += "<span>" + e(b) + "</span>\n";
  h += "</div>\n</section>\n";

  // The framework's own checks, when the report has a section for it.
  const Json& checks = member(compliance, framework.c_str());
  if (checks.is_object()) {
    h += "<section id=\"framework\">\n<h2>" + e(title) + "</h2>\n";
    for (const auto& [key, value] : checks.items()) {
      h += "<div class=\"check\"><span class=\"mark\">&#10003;</span><div><div "
           "class=\"label\"><strong>" +
           e(check_label(key)) + "</strong></div><div class=\"detail\">" + e(text_of(value)) +
           "</div></div></div>\n";
    }
    h += "</section>\n";
  }

  // Operations by type.
  h += "<section id=\"operations\">\n<h2>Operations</h2>\n";
  // Per-type counts within the period, each bar as a percentage of the period's total.
  const Json& by_type = member(summary, "operations_by_type");
  if (by_type.is_object() && !by_type.empty()) {
    for (const auto& [type, value] : by_type.items()) {
      int64_t c = whole(value);
      h += "<div class=\"bar-row\"><div class=\"bar-label\">" + e(type) +
           "</div><div class=\"bar-track\"><div class=\"bar\" style=\"width: " +
           n(bar_percent(c, total_ops)) + "%\"></div></div><div class=\"bar-count\">" + n(c) +
           "</div></div>\n";
    }
  } else {
    h += "<p class=\"empty\">No operations in this period</p>\n";
  }
  h += "</section>\n";

  // Data lifecycle.
  h += "<section id=\"lifecycle\">\n<h2>Data Lifecycle</h2>\n<div class=\"stats\">\n";
  const std::tuple<const char*, const char*, int64_t> cards[] = {
      {"Active Memories", "Episodic memories in active use",
       whole(member(summary, "active_memories"))},
      {"Naturally Decayed", "Expired via Ebbinghaus forgetting curve",
       whole(member(summary, "decayed_memories"))},
      {"Semantic Patterns", "Generalized knowledge (PII-stripped)",
       whole(member(summary, "semantic_patterns"))},
      {"Annihilations", "VORTAN cryptographic destructions",
       whole(member(summary, "data_annihilations"))}};
  for (const auto& [name, desc, value] : cards) {
    h += "<div class=\"card\"><div class=\"value\">" + n(value) + "</div><div class=\"label\">" +
         name + "</div><div class=\"desc\">" + desc + "</div></div>\n";
  }
  h += "</div>\n</section>\n";

  // The audit trail: the 30 newest receipts.
  h += "<section id=\"receipts\">\n<h2>Decision Receipt Audit Trail</h2>\n<table>\n"
       "<thead><tr><th>Type</th><th>Timestamp</th><th>Details</th><th>Merkle Hash</th></tr>"
       "</thead>\n<tbody>\n";
  // audit_data holds up to 50 receipts across all time, and the table shows the first 30.
  const Json& receipts = member(audit_data, "receipts");
  size_t shown = 0;
  if (receipts.is_array()) {
    for (const Json& r : receipts) {
      // The check stops before the 31st row. shown then ends at 31, but only whether it is zero is
      // used afterwards.
      if (shown++ == 30) break;
      const std::string type = text_of(member(r, "type"));
      // The first 19 characters of ISO text are date and time to the second. Replacing 'T' turns
      // "YYYY-MM-DDTHH:MM:SS" into a space-separated stamp and drops fractions and offset.
      std::string stamp = cp_cut(text_of(member(r, "created_at")), 19);
      std::replace(stamp.begin(), stamp.end(), 'T', ' ');
      h += std::string("<tr><td>") + receipt_icon(type) + " " + e(type) + "</td><td>" + e(stamp) +
           "</td><td>" + n(whole(member(r, "memories_created"))) + " created, " +
           n(whole(member(r, "memories_accessed"))) + " accessed</td><td class=\"hash\">" +
           e(text_of(member(r, "merkle_hash"))) + "</td></tr>\n";
    }
  }
  // Shown only when audit_data held no receipt rows.
  if (shown == 0) {
    h += "<tr><td colspan=\"4\" class=\"empty\">No receipts in this period</td></tr>\n";
  }
  h += "</tbody>\n</table>\n</section>\n";

  h += "<footer><div><span class=\"brand\">KORVANE</span> &bull; All data stored locally</div>"
       "<div>Zero cloud dependency</div></footer>\n";
  h += "</div>\n</body>\n</html>\n";
  return h;
}

namespace {

// Reports are small; a larger file is not one.
constexpr size_t kLargestReport = 8 * 1024 * 1024;

// The file's first kLargestReport + 1 bytes, read without following a link or waiting on a
// FIFO swapped in; nullopt when it cannot be read.
std::optional<std::string> read_report_head(const fs::path& path) {
  // O_NOFOLLOW refuses a final symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check runs on the opened descriptor, so it applies to the file actually read, not to
  // whatever the path names later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  // Stops once more than kLargestReport bytes are held, so the result is at most kLargestReport
  // plus one buffer. Any result over the limit is enough for is_report_content to reject.
  while (out.size() <= kLargestReport) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried. Any other error or end of file ends the loop with what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_report_content(std::string_view content) {
  // Anything over the limit is never taken for a report.
  if (content.size() > kLargestReport) return false;
  // An HTML report must start with this doctype exactly.
  if (content.starts_with("<!DOCTYPE html>")) {
    // The title comes in the first lines of the head.
    std::string_view head = content.substr(0, 2048);
    return head.find("<title>KORVANE Compliance Report \u2014 ") != std::string_view::npos;
  }
  Json doc;
  // Otherwise only a JSON object in the shape compliance_report produces qualifies.
  // get_audit_data's output, which has no report_type, does not.
  if (!py_loads(content, doc) || !doc.is_object()) return false;
  auto is = [&](const char* key, Json::value_t type) {
    auto it = doc.find(key);
    return it != doc.end() && it->type() == type;
  };
  // report_type was already found as a string, so operator[] here reads it without inserting.
  return is("report_type", Json::value_t::string) && doc["report_type"] == "compliance" &&
         is("framework", Json::value_t::string) && is("generated_at", Json::value_t::string) &&
         is("summary", Json::value_t::object) && is("chain_integrity", Json::value_t::object);
}

std::optional<std::string> replace_refusal(const fs::path& target, bool overwrite) {
  struct stat st {};
  // lstat does not follow links, so a link at the target is judged as a link, not by what it
  // points to.
  if (::lstat(target.c_str(), &st) != 0) {
    // A missing target may be written.
    if (errno == ENOENT) return std::nullopt;
    return "it cannot be inspected";
  }
  // Links, directories and devices are refused even when overwrite is set.
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // Overwrite skips only the content check.
  if (overwrite) return std::nullopt;
  auto content = read_report_head(target);
  if (!content) return "it cannot be inspected";
  // A file is replaced without overwrite only when it reads as an earlier HTML or JSON report.
  if (is_report_content(*content)) return std::nullopt;
  return "it would replace a file that is not an earlier report";
}

ExportTarget resolve_export_path(std::string_view requested, const fs::path& home) {
  // Each refusal carries its reason and no target. Success carries an empty reason.
  auto refuse = [](std::string why) { return ExportTarget{std::nullopt, std::move(why)}; };
  if (requested.empty()) return refuse("the path is empty");
  // An embedded NUL would cut the path short at the system calls.
  if (requested.find('\0') != std::string_view::npos) return refuse("the path holds a NUL");
  fs::path path(requested);
  if (!path.is_absolute()) return refuse("the path must be absolute");
  // A path ending in a separator, such as "/tmp/", names no file.
  if (!path.has_filename()) return refuse("the path names no file");
  fs::path name = path.filename();
  // "." and ".." would name a directory, not a file.
  if (name == "." || name == "..") return refuse("the path names no file");

  std::error_code ec;
  // Resolves every link in the directory part, which must already exist. The target then sits in
  // its real location.
  fs::path dir = fs::canonical(path.parent_path(), ec);
  if (ec || !fs::is_directory(dir, ec)) return refuse("its directory does not exist");
  // The home as it resolves (it may itself be reached through a link), or as written when it
  // does not exist yet.
  fs::path home_real = fs::weakly_canonical(home, ec);
  // If even weakly_canonical fails, the plain normalised form is compared instead.
  if (ec) home_real = home.lexically_normal();
  auto under_home = [&](const fs::path& p) {
    // Compares whole components, so with home /h/k, the target /h/k/r.html is inside and
    // /h/kx/r.html is not. A trailing empty component left by a slash at the end of home still
    // counts as a full match.
    auto [h, q] = std::mismatch(home_real.begin(), home_real.end(), p.begin(), p.end());
    return h == home_real.end() || (std::next(h) == home_real.end() && h->empty());
  };
  fs::path target = dir / name;
  // The directory is already resolved, so a link to a directory inside the home is caught here. A
  // link as the final name is refused below.
  if (under_home(target)) return refuse("it lies inside the Korvane home");

  struct stat st {};
  // An existing link is refused even when it points outside the home. A missing name is allowed,
  // and any other lstat failure is refused.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  } else if (errno != ENOENT) {
    return refuse("it cannot be inspected");
  }
  return ExportTarget{target, ""};
}

}  // namespace korvane::audit
