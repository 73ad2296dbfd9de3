/*
 * Tests the read-only audit export: gathering audit data and compliance reports from a project
 * database, rendering them as a self-contained HTML page, formatting helpers, and checks on where
 * an export may be written and what it may replace. The fixture builds one project whose counts
 * every expectation below is derived from, and `now()` passes the fake clock's time into each call
 * so timestamps are fixed. Data flows from `open_project_db` to `get_audit_data` and
 * `compliance_report`, whose two JSON documents feed `render_html_report`. Path tests use
 * `resolve_export_path` and `replace_refusal` on their own temporary trees and need no fixture.
 */
#include "maintenance/audit_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "base/errors.h"
#include "ledger/ledger.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A project with five receipts (three stores, a query, an annihilation), one active and two
// decayed episodes, a semantic pattern, two keys and anomalies scored 29, 30 and 80.
class AuditExportTest : public ::testing::Test {
 protected:
  // Builds five receipts of the listed types in order, then inserts memory, key and anomaly rows
  // directly with SQL; e1 is the only active episodic row and e2 and e3 are decayed, which the
  // memory counts below depend on.
  AuditExportTest() : t_(testing::test_settings(), &clock_) {
    Project& p = t_.default_project();
    const char* types[] = {"store", "query", "store", "annihilate", "store"};
    for (const char* type : types) {
      create_receipt(p, {.receipt_type = type,
                         .user_id = "local",
                         .memories_accessed = {"a", "b"},
                         .memories_created = {"c"},
                         .metadata = Json{{"source", "test"}}});
      // Each receipt is one hour after the previous, so the clock ends five hours past its start
      // and the newest receipt is stamped four hours in; both values reappear in the expected
      // timestamps.
      clock_.advance(3600);
    }
    // Several statements go through one exec call; the anomaly scores 29, 30 and 80 are what the
    // alert count of two is checked against.
    p.db().exec(
        "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, content_hash, "
        "is_decayed) VALUES ('e1', x'00', 'k', 'h', 0), ('e2', x'00', 'k', 'h', 1), "
        "('e3', x'00', 'k', 'h', 1);"
        "INSERT INTO semantic_memories (id, encrypted_content, encryption_key_ref) "
        "VALUES ('s1', x'00', 'k');"
        "INSERT INTO encryption_keys (key_ref, encrypted_key, purpose) VALUES "
        "('key-a', x'00', 'content'), ('key-b', x'00', 'content');"
        "INSERT INTO anomaly_events (id, bas_score) VALUES ('n1', 29), ('n2', 30), ('n3', 80);");
  }

  Project& project() { return t_.default_project(); }
  // Opens a separate connection through the export's own opener rather than the project's
  // connection; a later test shows this connection cannot write.
  std::unique_ptr<Db> reader() { return audit::open_project_db(project().db_path()); }
  audit::TimePoint now() { return clock_.wall; }

  // Declared before `t_` so it is constructed first, because `t_` is given its address in the
  // constructor's initializer list.
  testing::FakeClock clock_;
  testing::TestEngine t_;
};

// Checks every top-level field of the audit document against the fixture's counts.
TEST_F(AuditExportTest, AuditDataOnAFixture) {
  auto db = reader();
  ASSERT_TRUE(db);
  Json a = audit::get_audit_data(db.get(), project().db_path(), now());
  // Keys are collected in iteration order, so the comparison fixes the order of the top-level
  // fields as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "project_db", "db_size_kb", "memories",
                                            "chain", "security", "receipts"}));
  EXPECT_EQ(a["generated_at"], "2026-01-01T05:00:00+00:00");
  EXPECT_EQ(a["project_db"], project().db_path().string());
  EXPECT_GT(a["db_size_kb"].get<double>(), 0.0);
  // The total is the sum of the other three: 1 active plus 2 decayed plus 1 semantic is 4.
  EXPECT_EQ(a["memories"], Json({{"active_episodic", 1}, {"decayed_episodic", 2}, {"semantic", 1},
                                 {"total", 4}}));
  // Compared as serialized text so key order and spacing are fixed; here store, with three, comes
  // before annihilate and query, while the compliance summary lists the same types alphabetically.
  EXPECT_EQ(py_dumps(a["chain"]),
            R"({"length": 5, "valid": true, "by_type": {"store": 3, "annihilate": 1, "query": 1}})");
  EXPECT_EQ(a["security"]["encryption_keys"], 2);
  // Of the three scores 29, 30 and 80, two are counted as alerts.
  EXPECT_EQ(a["security"]["anomaly_alerts"], 2);
  EXPECT_EQ(a["security"]["pii_detection"], "Active (13 patterns)");

  // Newest first; the oldest links to GENESIS, every other to its predecessor's hash.
  const Json& r = a["receipts"];
  ASSERT_EQ(r.size(), 5u);
  // Newest first: index 0 is the fifth receipt, a store, and index 1 the fourth, the annihilation.
  EXPECT_EQ(r[0]["type"], "store");
  EXPECT_EQ(r[1]["type"], "annihilate");
  EXPECT_EQ(r[4]["prev_hash"], "GENESIS");
  // Counts, not lists: the fixture gave each receipt two accessed ids and one created id.
  EXPECT_EQ(r[0]["memories_accessed"], 2);
  EXPECT_EQ(r[0]["memories_created"], 1);
  EXPECT_EQ(r[0]["metadata"]["source"], "test");
  // Hashes are shortened to sixteen lowercase hex digits followed by three dots.
  EXPECT_TRUE(std::regex_match(r[0]["merkle_hash"].get<std::string>(),
                               std::regex("[0-9a-f]{16}\\.\\.\\.")));
  // Both sides are shortened the same way, so the back-link comparison holds on the shortened
  // forms.
  EXPECT_EQ(r[0]["prev_hash"], r[1]["merkle_hash"]);
}

TEST_F(AuditExportTest, ComplianceJsonAndFrameworkSections) {
  auto db = reader();
  // A 30-day period covers all five receipts, which were made within five hours of now.
  Json c = audit::compliance_report(db.get(), "general", 30, now());
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items()) keys.push_back(k);
  // Seven keys when the framework has no section of its own; known frameworks add one more key
  // named after the framework.
  EXPECT_EQ(keys, (std::vector<std::string>{"report_type", "framework", "period_days",
                                            "generated_at", "summary", "chain_integrity",
                                            "security"}));
  // The summary's type map is alphabetical, and `data_annihilations` equals the one annihilate
  // receipt.
  EXPECT_EQ(py_dumps(c["summary"]),
            R"({"total_operations": 5, "operations_by_type": {"annihilate": 1, "query": 1, )"
            R"("store": 3}, "active_memories": 1, "decayed_memories": 2, "semantic_patterns": 1, )"
            R"("data_annihilations": 1})");
  EXPECT_EQ(c["chain_integrity"], Json({{"chain_length", 5}, {"chain_valid", true}}));
  EXPECT_EQ(c["security"]["encryption_keys_active"], 2);

  // A period of no days holds none of them.
  EXPECT_EQ(audit::compliance_report(db.get(), "general", 0, now())["summary"]["total_operations"],
            0);

  struct Case {
    const char* framework;
    const char* key;
    const char* text;
  };
  // Each text embeds a fixture count: 2 decayed memories, 1 annihilation, 5 receipts and a valid
  // chain.
  const Case cases[] = {
      {"gdpr", "data_minimization", "Ebbinghaus decay active. 2 memories naturally expired."},
      {"gdpr", "right_to_erasure",
       "VORTAN cryptographic annihilation available. 1 executions recorded."},
      {"gdpr", "audit_trail", "Merkle-chained decision ledger with 5 receipts."},
      {"hipaa", "audit_controls", "Complete audit trail: 5 receipts in period."},
      {"hipaa", "data_integrity", "Merkle chain integrity: VALID."},
      {"hipaa", "phi_protection", "PII detection with 13 pattern types. All content encrypted."},
      {"eu_ai_act", "explainability", "Every AI decision traced via Decision Receipts."},
  };
  for (const Case& k : cases) {
    Json r = audit::compliance_report(db.get(), k.framework, 30, now());
    // The framework name is both the report argument and the key of its section.
    EXPECT_EQ(r[k.framework][k.key], k.text) << k.framework << " " << k.key;
  }
  // Neither the generic name, an unknown name nor markup-like text gains a section, so each report
  // keeps the seven base keys.
  for (const char* none : {"general", "sox", "<b>"}) {
    EXPECT_EQ(audit::compliance_report(db.get(), none, 30, now()).size(), 7u) << none;
  }
}

// The export reads only: a broken back-link is reported broken and stays as it was.
TEST_F(AuditExportTest, BrokenChainIsReportedAsFoundAndNeverRewritten) {
  // Changes the back-link of the query receipt, the second oldest, so the chain no longer
  // verifies.
  project().db().exec(
      "UPDATE decision_receipts SET prev_merkle_hash = 'forged' WHERE receipt_type = 'query'");
  auto db = reader();
  EXPECT_EQ(audit::get_audit_data(db.get(), project().db_path(), now())["chain"]["valid"], false);
  Json c = audit::compliance_report(db.get(), "hipaa", 30, now());
  EXPECT_EQ(c["chain_integrity"]["chain_valid"], false);
  EXPECT_EQ(c["hipaa"]["data_integrity"], "Merkle chain integrity: BROKEN.");
  // The HTML page takes the chain state from the documents it is given and prints it as broken.
  std::string html = audit::render_html_report(
      audit::get_audit_data(db.get(), project().db_path(), now()), c, "hipaa", 30, now());
  EXPECT_NE(html.find("Chain BROKEN"), std::string::npos);
  // The forged value is still present through the project's own connection, so reporting left the
  // data as it was.
  EXPECT_EQ(*project().db().query_int(
                "SELECT COUNT(*) FROM decision_receipts WHERE prev_merkle_hash = 'forged'"),
            1);
  // The export's connection cannot write at all.
  EXPECT_THROW(db->exec("UPDATE decision_receipts SET prev_merkle_hash = NULL"), SqliteError);
}

// With no database, the export functions return error documents and create nothing on disk.
TEST_F(AuditExportTest, MissingDatabaseGivesErrorDocumentsAndAnEmptyPage) {
  testing::TempDir tmp;
  // The path is composed as home, projects, the project hash, then the database file name.
  fs::path missing = audit::get_project_db_path(tmp.path() / ".korvane", "0123456789abcdef");
  EXPECT_EQ(missing, tmp.path() / ".korvane/projects/0123456789abcdef/korvane.db");
  // Opening returns null rather than creating a database, and the check below shows no directory
  // was made either.
  EXPECT_EQ(audit::open_project_db(missing), nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / ".korvane"));  // nothing created
  Json a = audit::get_audit_data(nullptr, missing, now());
  Json c = audit::compliance_report(nullptr, "gdpr", 30, now());
  // The two functions use different error messages, and each error document holds only that one
  // key.
  EXPECT_EQ(a, Json({{"error", "No KORVANE database found for this project."}}));
  EXPECT_EQ(c, Json({{"error", "No KORVANE database found."}}));
  // Rendering accepts the error documents: the missing chain shows as broken, the missing receipts
  // and summary show empty-period texts, and even with a framework given no framework section
  // appears.
  std::string html = audit::render_html_report(a, c, "gdpr", 30, now());
  EXPECT_NE(html.find("Chain BROKEN"), std::string::npos);
  EXPECT_NE(html.find("No receipts in this period"), std::string::npos);
  EXPECT_NE(html.find("No operations in this period"), std::string::npos);
  EXPECT_EQ(html.find("Data Minimization"), std::string::npos);  // no framework section
}

// Every value inserted into the page is escaped, and the page refers to nothing outside itself.
TEST_F(AuditExportTest, HtmlEscapesEveryInterpolatedValueAndLoadsNothing) {
  // Inside the SQL literal a doubled quote stands for one apostrophe, so the stored type ends in
  // an apostrophe, expected below as &#x27;.
  project().db().exec(
      "UPDATE decision_receipts SET receipt_type = '<script>alert(\"t\")</script>''' "
      "WHERE receipt_type = 'query'");
  auto db = reader();
  // Carries a double quote, an apostrophe, tags and an ampersand, so every escaped character is
  // exercised through the framework name.
  const std::string framework = "gd\"pr'><script>x()</script>&";
  std::string html = audit::render_html_report(
      audit::get_audit_data(db.get(), project().db_path(), now()),
      audit::compliance_report(db.get(), framework, 30, now()), framework, 30, now());
  // Lower-casing catches tags in any case; this matters because the framework name is shown in
  // upper case.
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lower.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;t&quot;)&lt;/script&gt;&#x27;"),
            std::string::npos);
  // Entity names stay lower case while the text is upper case, so the name is upper-cased first
  // and escaped after.
  EXPECT_NE(html.find("GD&quot;PR&#x27;&gt;&lt;SCRIPT&gt;X()&lt;/SCRIPT&gt;&amp;"),
            std::string::npos);
  // Nothing from outside: the only URL is the SVG namespace.
  std::string rest = std::regex_replace(html, std::regex("http://www\\.w3\\.org/2000/svg"), "");
  // With the SVG namespace removed, any http or https scheme or protocol-relative reference left
  // over fails the check.
  EXPECT_FALSE(std::regex_search(rest, std::regex("https?:|//[a-z]", std::regex::icase)));
  EXPECT_EQ(rest.find("@import"), std::string::npos);
  // The page carries a content security policy that by default allows loading nothing.
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
}

TEST_F(AuditExportTest, HtmlSectionsInOrderWithTheirTexts) {
  auto db = reader();
  std::string html = audit::render_html_report(
      audit::get_audit_data(db.get(), project().db_path(), now()),
      audit::compliance_report(db.get(), "gdpr", 30, now()), "gdpr", 30, now());
  // Each text must be found at or after the match for the one before it, which fixes the order of
  // the sections; the bar width follows from 3 stores among 5 operations.
  const char* in_order[] = {
      "<title>KORVANE Compliance Report \u2014 GDPR</title>",
      "Chain VALID",
      "<strong>GDPR (General Data Protection Regulation)</strong> &bull; Last 30 days &bull; "
      "January 01, 2026 at 05:00 UTC",
      "Executive Summary", ">Operations<", ">Active Memories<", ">Patterns<", ">Chain Length<",
      "Security Posture", "PII Auto-Detection (13 patterns)", "VORTAN Cryptographic Annihilation",
      "Data Minimization", "Ebbinghaus decay active. 2 memories naturally expired.",
      "Encryption At Rest",
      // 3 of 5 stores is 60 %.
      "Operations</h2>", "width: 60%", "Data Lifecycle", "Naturally Decayed",
      "Expired via Ebbinghaus forgetting curve", "Decision Receipt Audit Trail",
      "&#9679; store</td><td>2026-01-01 04:00:00</td><td>1 created, 2 accessed</td>",
      "&#9632; annihilate", "&#9675; query", "All data stored locally", "Zero cloud dependency"};
  size_t at = 0;
  for (const char* text : in_order) {
    size_t found = html.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
    // The next search starts at this match, not past it, so two texts may begin at the same
    // position.
    at = found;
  }
  EXPECT_NE(html.find("CONFIDENTIAL"), std::string::npos);
  EXPECT_NE(html.find("@media print"), std::string::npos);
}

// With 50 more receipts the chain holds 55, the audit document holds 50 of them and the HTML table
// shows 30.
TEST_F(AuditExportTest, AuditKeepsFiftyReceiptsAndTheTableThirty) {
  for (int i = 0; i < 50; ++i) create_receipt(project(), {.receipt_type = "query"});
  auto db = reader();
  Json a = audit::get_audit_data(db.get(), project().db_path(), now());
  EXPECT_EQ(a["receipts"].size(), 50u);
  EXPECT_EQ(a["chain"]["length"], 55);
  std::string html =
      audit::render_html_report(a, audit::compliance_report(db.get(), "general", 30, now()),
                                "general", 30, now());
  // Rows are counted by the text that opens a row with a plain data cell, so header rows are not
  // counted.
  size_t rows = 0;
  for (size_t at = html.find("<tr><td>"); at != std::string::npos;
       at = html.find("<tr><td>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 30u);
  // The title shows the generic framework in title case.
  EXPECT_NE(html.find("<title>KORVANE Compliance Report \u2014 General</title>"),
            std::string::npos);
}

// Percentages are rounded with halves going to the even neighbour: 1/8 is 12.5 and gives 12, 3/8
// is 37.5 and gives 38, 5/8 is 62.5 and gives 62, 1/200 is 0.5 and gives 0, 3/200 is 1.5 and gives
// 2, and a zero total gives 0 instead of dividing by zero.
TEST(AuditExportFormat, BarWidthsRoundHalvesToEven) {
  struct Case {
    int64_t count, total, percent;
  };
  const Case cases[] = {{1, 8, 12}, {3, 8, 38}, {5, 8, 62}, {1, 3, 33},
                        {2, 3, 67}, {8, 8, 100}, {0, 0, 0}, {1, 200, 0}, {3, 200, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(audit::bar_percent(c.count, c.total), c.percent) << c.count << "/" << c.total;
  }
}

// The date line has a full month name, a zero-padded day and 24-hour UTC time.
TEST(AuditExportFormat, DateLineAndEscaping) {
  using std::chrono::seconds;
  // 2026-03-05T14:07:59Z and 2025-12-31T23:59:00Z.
  EXPECT_EQ(audit::report_date(audit::TimePoint(seconds(1772719679))),
            "March 05, 2026 at 14:07 UTC");
  EXPECT_EQ(audit::report_date(audit::TimePoint(seconds(1767225540))),
            "December 31, 2025 at 23:59 UTC");
  // Each of the five characters becomes its entity, and the ampersand inside an entity is not
  // escaped a second time.
  EXPECT_EQ(audit::html_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
}

// Paths an agent may name for an export: anything reaching into the home, through a link,
// or at something other than a regular file is refused.
TEST(AuditExportPath, HostilePathsAreRefused) {
  testing::TempDir tmp;
  // The home sits under the temporary tree so that links and `..` paths from `out` can reach into
  // it.
  const fs::path home = tmp.path() / "home/.korvane";
  const fs::path out = tmp.path() / "out";
  fs::create_directories(home / "projects/0123456789abcdef");
  fs::create_directories(out / "sub");
  std::ofstream(home / "projects/0123456789abcdef/korvane.db") << "db";
  std::ofstream(out / "existing.json") << "old";
  // Sets up a link to the database, a link to the home, a dangling link and a FIFO, so each
  // refusal below has a real file to act on.
  fs::create_symlink(home / "projects/0123456789abcdef/korvane.db", out / "link.json");
  fs::create_symlink(home, out / "homelink");
  fs::create_symlink(out / "nowhere.json", out / "dangling.json");
  ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    const char* refusal;  // null: accepted
  };
  // Refusals are checked in order: empty or NUL-bearing text, then relative paths, then paths that
  // name no file, a missing directory, containment in the home after resolving `..` and links, a
  // symbolic link as the final name even when dangling, and anything other than a regular file; a
  // sibling named like the home plus a suffix is accepted, so containment is decided by path
  // components, not by string prefix.
  const Case cases[] = {
      {"", "the path is empty"},
      {std::string("/tmp/a\0b", 8), "the path holds a NUL"},
      {"report.json", "the path must be absolute"},
      {"../report.json", "the path must be absolute"},
      {(out / "").string(), "the path names no file"},
      {(out / "..").string(), "the path names no file"},
      {(out / "missing/report.json").string(), "its directory does not exist"},
      {(home / "report.json").string(), "it lies inside the Korvane home"},
      {(home / "projects/0123456789abcdef/korvane.db").string(), "it lies inside the Korvane home"},
      {(out / "sub/../../home/.korvane/x.json").string(), "it lies inside the Korvane home"},
      {(out / "homelink/x.json").string(), "it lies inside the Korvane home"},
      {home.string(), "it lies inside the Korvane home"},
      {(out / "link.json").string(), "it is a symbolic link"},
      {(out / "dangling.json").string(), "it is a symbolic link"},
      {(out / "sub").string(), "it is not a regular file"},
      {(out / "fifo").string(), "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {(out / "new.json").string(), nullptr},
      {(out / "existing.json").string(), nullptr},
      {(out / "sub/../report.json").string(), nullptr},
      {(tmp.path() / "home/.korvane-reports.json").string(), nullptr},
  };
  for (const Case& c : cases) {
    audit::ExportTarget t = audit::resolve_export_path(c.path, home);
    if (c.refusal) {
      EXPECT_FALSE(t.path) << c.path;
      EXPECT_EQ(t.refusal, c.refusal) << c.path;
    } else {
      ASSERT_TRUE(t.path) << c.path << ": " << t.refusal;
      // An accepted path keeps its file name under the canonical form of the given directory, with
      // links and `..` resolved.
      EXPECT_EQ(t.path->parent_path(), fs::canonical(fs::path(c.path).parent_path())) << c.path;
    }
  }
}

// A file already at the export's place is replaced only when it is an earlier report of
// ours (recognised by content) or the caller says overwrite.
TEST(AuditExportPath, OnlyEarlierReportsAreReplacedUnlessOverwriteIsSaid) {
  testing::TempDir tmp;
  const audit::TimePoint now{std::chrono::seconds(1772719679)};
  // Error documents still render a page, which counts as an earlier report in the cases below.
  const Json no_db_data = audit::get_audit_data(nullptr, tmp.path() / "none.db", now);
  const Json no_db_report = audit::compliance_report(nullptr, "gdpr", 30, now);
  // The smallest JSON recognised as a report; the cases derived from it show that a different
  // report_type or a missing summary makes it unrecognised.
  Json report = Json{{"report_type", "compliance"}, {"framework", "gdpr"},
                     {"period_days", 30},           {"generated_at", "2026-03-05T14:07:59+00:00"},
                     {"summary", Json::object()},   {"chain_integrity", Json::object()}};
  Json other_type = report;
  other_type["report_type"] = "inventory";
  Json no_summary = report;
  no_summary.erase("summary");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool ours;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"compliance JSON", py_dumps_indent2(report), true},
      {"HTML report", audit::render_html_report(no_db_data, no_db_report, "gdpr", 30, now), true},
      {"shell profile", std::string("export PATH=$HOME/bin:$PATH\nalias ll='ls -l'\n"), false},
      {"empty file", std::string(), false},
      {"other JSON", py_dumps_indent2(other_type), false},
      {"report without summary", py_dumps_indent2(no_summary), false},
      {"other page", std::string("<!DOCTYPE html>\n<html><title>Notes</title></html>\n"), false},
      {"binary", std::string("SQLite format 3\0\x10\0", 19), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to its own file, so a case never sees the file left by the one before.
    const fs::path target = tmp.path() / ("target" + std::to_string(n++));
    if (c.content) {
      std::ofstream(target, std::ios::binary) << *c.content;
      // Content recognition is checked only when a file is written; the missing-file case relies
      // on `replace_refusal` alone.
      EXPECT_EQ(audit::is_report_content(*c.content), c.ours);
    }
    // Without overwrite, a missing file or an earlier report gives no refusal, and any other
    // content gives the single refusal text.
    auto refusal = audit::replace_refusal(target, false);
    if (c.ours) {
      EXPECT_FALSE(refusal) << refusal.value_or("");
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(*refusal, "it would replace a file that is not an earlier report");
    }
    // With overwrite, any case here is accepted, whatever the file's content.
    EXPECT_FALSE(audit::replace_refusal(target, true));
  }
  // A directory is refused even with overwrite, because it is not a regular file.
  EXPECT_EQ(audit::replace_refusal(tmp.path(), true), "it is not a regular file");
}

// Names of the entries directly inside `dir`, without recursion, used to detect files created
// beside the database.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Reading never leaves a log or its index beside the database: with no process holding it
// open the file is read as it is; beside a live writer (its committed rows still only in
// the log) the reader goes through the writer's log and sees those rows.
TEST_F(AuditExportTest, ReadingCreatesNothingBesideTheDatabaseAndSeesALiveWritersCommits) {
  const fs::path path = project().db_path();
  // The names of the database's write-ahead log and shared-memory index files.
  const std::string wal = path.string() + "-wal", shm = path.string() + "-shm";
  // Closing the project's connection leaves no log or index, which the two assertions confirm
  // before the baseline listing is taken.
  project().close_db();
  ASSERT_FALSE(fs::exists(wal));
  ASSERT_FALSE(fs::exists(shm));
  const std::set<std::string> quiet = names_in(path.parent_path());
  {
    // Starts false so that a true value shows the opener set it: with no log present the file is
    // opened as immutable.
    bool immutable = false;
    auto db = audit::open_project_db(path, &immutable);
    ASSERT_TRUE(db);
    EXPECT_TRUE(immutable);
    EXPECT_EQ(audit::get_audit_data(db.get(), path, now())["memories"]["active_episodic"], 1);
  }
  EXPECT_EQ(names_in(path.parent_path()), quiet);
  // With no log beside the database, no reread is needed.
  EXPECT_FALSE(audit::reread_needed(path));

  // WAL mode with automatic checkpoints off keeps the committed row in the log file and out of the
  // main database file.
  auto writer = Db::open(path.string(), 5000);
  writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  writer->exec(
      "INSERT INTO episodic_memories (id, encrypted_content, encryption_key_ref, content_hash, "
      "is_decayed) VALUES ('e4', x'00', 'k', 'h', 0)");
  ASSERT_GT(fs::file_size(wal), 0u);
  EXPECT_TRUE(audit::reread_needed(path));
  const std::set<std::string> live = names_in(path.parent_path());
  {
    // Starts true so that a false value shows the opener chose a normal read through the writer's
    // log.
    bool immutable = true;
    auto db = audit::open_project_db(path, &immutable);
    ASSERT_TRUE(db);
    EXPECT_FALSE(immutable);
    // Two active rows: e1 from the fixture and e4, which exists only in the log.
    EXPECT_EQ(audit::get_audit_data(db.get(), path, now())["memories"]["active_episodic"], 2);
  }
  // Compared against the listing taken with the writer open, since the writer's own log and index
  // are expected; the reader adds nothing further.
  EXPECT_EQ(names_in(path.parent_path()), live);
}

}  // namespace
}  // namespace korvane
