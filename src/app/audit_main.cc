// korvane-audit: the short-lived command an editor extension runs to fill its audit view.
// It reads the default project's database (KORVANE_PROJECT_CWD, else the working
// directory) over a read-only connection of its own that creates nothing beside the file,
// independent of any running daemon (whose committed writes it still sees), and prints the
// audit data JSON, or with --compliance the compliance JSON, or with --html (which wins
// over --compliance) the HTML report. --output also writes a report form to a file (the
// compliance JSON only when the database exists) under the rule for exported files: not
// inside the Korvane home (also not through a link), not a link, and not over a file that
// is not an earlier report unless --overwrite; the file is written 0600 through a
// temporary file. Standard output carries the document only; logs go to standard error.
// Exit status 0 after printing (also the "no database" document), 1 when the database
// cannot be read or the output file is refused or cannot be written, 2 on a usage error.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file_system.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "foundation/seams.h"
#include "foundation/settings.h"
#include "host/engine_setup.h"
#include "maintenance/audit_export.h"

using namespace korvane;

namespace {

struct AuditCommand {
  std::optional<std::string> compliance;
  std::optional<std::string> html;
  int64_t days = 30;
  std::optional<std::string> output;
  bool overwrite = false;
};

// The document of the command's mode from `db` (null: no database).
struct Document {
  std::string text;
  bool write_output = false;
};

Document build_document(const AuditCommand& cmd, Db* db, const std::filesystem::path& db_path,
                        audit::TimePoint now) {
  Document d;
  if (cmd.html) {
    Json data = audit::get_audit_data(db, db_path, now);
    Json report = audit::compliance_report(db, *cmd.html, cmd.days, now);
    d.text = audit::render_html_report(data, report, *cmd.html, cmd.days, now);
    d.write_output = true;
  } else if (cmd.compliance) {
    d.text = py_dumps_indent2(audit::compliance_report(db, *cmd.compliance, cmd.days, now));
    d.write_output = db != nullptr;
  } else {
    d.text = py_dumps_indent2(audit::get_audit_data(db, db_path, now));
  }
  return d;
}

int run(const AuditCommand& cmd) {
  boost::asio::io_context io;
  EngineSetup setup = EngineSetup::from_environment();
  setup.platform_services = false;  // no network, no credential store: the file is read only
  setup.options.worker_threads = 1;
  const std::filesystem::path home = setup.options.home;
  std::unique_ptr<Engine> engine = build_engine(std::move(setup), io.get_executor());

  // The place to write, settled before anything is read: a refused --output prints nothing.
  std::optional<std::filesystem::path> target;
  if (cmd.output && (cmd.html || cmd.compliance)) {
    std::error_code ec;
    const std::filesystem::path requested = std::filesystem::absolute(*cmd.output, ec);
    audit::ExportTarget t = audit::resolve_export_path(ec ? *cmd.output : requested.string(), home);
    std::optional<std::string> refusal;
    if (!t.path) {
      refusal = t.refusal;
    } else {
      refusal = audit::replace_refusal(*t.path, cmd.overwrite);
      if (refusal && refusal->starts_with("it would replace"))
        *refusal += " (--overwrite replaces it)";
    }
    if (refusal) {
      std::cerr << "korvane-audit: refused --output " << *cmd.output << ": " << *refusal << "\n";
      return 1;
    }
    target = t.path;
  }

  const std::filesystem::path db_path =
      audit::get_project_db_path(home, engine->default_project_hash());
  const auto now = engine->clock().wall_now();
  Document document;
  // Read as an immutable file when no process has the database open; if one opened it
  // meanwhile (its log appeared), what was read may be torn: read again through the log.
  for (int attempt = 0;; ++attempt) {
    bool immutable = false;
    std::unique_ptr<Db> db = audit::open_project_db(db_path, &immutable);
    const bool retry_allowed = immutable && attempt == 0;
    try {
      document = build_document(cmd, db.get(), db_path, now);
    } catch (const SqliteError&) {
      db.reset();
      if (retry_allowed && audit::reread_needed(db_path)) continue;
      throw;
    }
    db.reset();
    if (retry_allowed && audit::reread_needed(db_path)) continue;
    break;
  }

  if (document.write_output && target) {
    engine_files(*engine).write_file(*target, document.text, /*secret=*/true);
  }
  std::cout << document.text;
  if (!document.text.empty() && document.text.back() != '\n') std::cout << '\n';
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  configure_logging(LogConfig{.prefix = "[KORVANE]", .level = LogLevel::kWarning, .file = {}});
  CLI::App app("KORVANE Audit Export", "korvane-audit");
  app.set_version_flag("--version", "korvane-audit " + Settings{}.app_version,
                       "Print the version and exit");
  AuditCommand cmd;
  app.add_option("--compliance", cmd.compliance,
                 "Generate compliance report (general/gdpr/hipaa/eu_ai_act)")
      ->type_name("FRAMEWORK");
  app.add_option("--html", cmd.html,
                 "Generate HTML report for framework (general/gdpr/hipaa/eu_ai_act)")
      ->type_name("FRAMEWORK");
  app.add_option("--days", cmd.days, "Report period in days")->type_name("DAYS");
  app.add_option("--output", cmd.output, "Output file path")->type_name("PATH");
  app.add_flag("--overwrite", cmd.overwrite,
               "Replace an existing --output file that is not an earlier report");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  try {
    int rc = run(cmd);
    flush_logs();
    return rc;
  } catch (const std::exception& e) {
    std::cerr << "korvane-audit: " << e.what() << "\n";
    return 1;
  }
}
