// korvane-audit: the short-lived command an editor extension runs to fill its audit view.
// It reads the default project's database (KORVANE_PROJECT_CWD, else the working
// directory) over a read-only connection of its own, independent of any running daemon,
// and prints the audit data JSON, or with --compliance the compliance JSON, or with --html
// (which wins over --compliance) the HTML report. --output also writes a report form to a
// file (the compliance JSON only when the database exists). Standard output carries the
// document only; logs go to standard error.
// Exit status 0 after printing (also the "no database" document), 1 when the database
// cannot be read or the output file cannot be written, 2 on a usage error.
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

#include "base/file_system.h"
#include "base/log.h"
#include "foundation/seams.h"
#include "host/engine_setup.h"
#include "maintenance/audit_export.h"

using namespace korvane;

namespace {

struct AuditCommand {
  std::optional<std::string> compliance;
  std::optional<std::string> html;
  int64_t days = 30;
  std::optional<std::string> output;
};

int run(const AuditCommand& cmd) {
  boost::asio::io_context io;
  EngineSetup setup = EngineSetup::from_environment();
  setup.platform_services = false;  // no network, no credential store: the file is read only
  setup.options.worker_threads = 1;
  const std::filesystem::path home = setup.options.home;
  std::unique_ptr<Engine> engine = build_engine(std::move(setup), io.get_executor());

  const std::filesystem::path db_path =
      audit::get_project_db_path(home, engine->default_project_hash());
  std::unique_ptr<Db> db = audit::open_project_db(db_path);
  const auto now = engine->clock().wall_now();

  std::string document;
  bool write_output = false;
  if (cmd.html) {
    Json data = audit::get_audit_data(db.get(), db_path, now);
    Json report = audit::compliance_report(db.get(), *cmd.html, cmd.days, now);
    document = audit::render_html_report(data, report, *cmd.html, cmd.days, now);
    write_output = true;
  } else if (cmd.compliance) {
    document = py_dumps_indent2(audit::compliance_report(db.get(), *cmd.compliance, cmd.days, now));
    write_output = db != nullptr;
  } else {
    document = py_dumps_indent2(audit::get_audit_data(db.get(), db_path, now));
  }
  db.reset();

  if (write_output && cmd.output) {
    engine_files(*engine).write_file(*cmd.output, document);
  }
  std::cout << document;
  if (!document.empty() && document.back() != '\n') std::cout << '\n';
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  configure_logging(LogConfig{.prefix = "[KORVANE]", .level = LogLevel::kWarning});
  CLI::App app("KORVANE Audit Export", "korvane-audit");
  AuditCommand cmd;
  app.add_option("--compliance", cmd.compliance,
                 "Generate compliance report (general/gdpr/hipaa/eu_ai_act)")
      ->type_name("FRAMEWORK");
  app.add_option("--html", cmd.html,
                 "Generate HTML report for framework (general/gdpr/hipaa/eu_ai_act)")
      ->type_name("FRAMEWORK");
  app.add_option("--days", cmd.days, "Report period in days")->type_name("DAYS");
  app.add_option("--output", cmd.output, "Output file path")->type_name("PATH");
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
