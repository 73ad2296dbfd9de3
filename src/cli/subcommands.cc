/*
 * Defines the built-in subcommands as Command rows. Each setup allocates its options in a
 * shared_ptr, binds CLI11 options to its fields and returns a runner lambda holding that pointer,
 * so the values CLI11 writes while parsing are still alive when the runner reads them. Runners
 * turn the options into a tool's JSON arguments, call the tool through the session and print
 * through print_answer. Export pages through korvane_list and import sends each line to
 * korvane_remember, while dashboard asks the daemon for a link over HTTP and opens it with
 * xdg-open when a display exists.
 */
#include "cli/subcommands.h"

#include <spawn.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "cli/format.h"
#include "cli/transfer.h"

// Passed to posix_spawnp so xdg-open inherits this process's environment, including the display
// variables checked before it.
extern char** environ;

namespace korvane::cli {

namespace {

// Prints a tool's answer: its JSON with --json, else the human form.
int print_answer(Session& s, const Json& answer, std::string (*human)(const Json&)) {
  if (s.json) {
    s.output() << py_dumps_indent2(answer) << "\n";
  } else {
    s.output() << human(answer);
  }
  return 0;
}

// In each options struct an empty string or a zero limit means "not given", and the runner leaves
// that argument out.
struct ListOptions {
  std::string tier, topic, since, until, cursor;
  int limit = 0;
};

struct MemoryOptions {
  std::string id;
  bool reveal = false;
};

struct SearchOptions {
  std::string query;
  int limit = 0;
  bool reveal = false;
};

struct ExportOptions {
  std::string format = "jsonl";
  std::string output;
  bool reveal = false;
};

int run_export(Session& s, const ExportOptions& o) {
  // Any value other than "md" means JSONL; the --format check allows only these two.
  const ExportFormat format = o.format == "md" ? ExportFormat::kMarkdown : ExportFormat::kJsonl;
  // The warning goes to standard error so standard output carries nothing but the export itself.
  s.errors() << PROGRAM << ": the export holds this project's memories in the clear"
             << (o.reveal ? ", credentials included" : " (credentials masked)")
             << (o.output.empty() ? "" : "; " + o.output + " is readable by you alone") << "\n";
  std::unique_ptr<ExportWriter> writer = o.output.empty()
                                             ? std::make_unique<ExportWriter>()
                                             : std::make_unique<ExportWriter>(o.output);
  // The Markdown header is written once, before the first page.
  if (format == ExportFormat::kMarkdown) writer->write(markdown_header(s.workspace));
  // Pages are fetched EXPORT_PAGE at a time; the loop follows next_cursor until the answer has
  // none or it is not a string.
  Json args{{"export", true}, {"limit", EXPORT_PAGE}};
  if (o.reveal) args["reveal_secrets"] = true;
  size_t count = 0;
  for (;;) {
    std::optional<Json> page = s.run_tool("korvane_list", args);
    if (!page) return 1;
    for (const Json& m : page->value("memories", Json::array())) {
      const Json record = export_record(m);
      writer->write(format == ExportFormat::kJsonl ? jsonl_line(record) : markdown_section(record));
      ++count;
    }
    auto next = page->find("next_cursor");
    if (next == page->end() || !next->is_string()) break;
    // Only the cursor changes between pages; the export and reveal arguments stay.
    args["cursor"] = *next;
  }
  writer->finish();
  s.errors() << PROGRAM << ": exported " << count << (count == 1 ? " memory" : " memories")
             << (o.output.empty() ? "" : " to " + o.output) << "\n";
  return 0;
}

int run_import(Session& s, const std::string& file) {
  // Opened in binary mode, so a CRLF file's '\r' is stripped by hand below and such files import
  // like LF ones.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    s.errors() << PROGRAM << ": cannot read " << file << "\n";
    return 1;
  }
  size_t stored = 0, merged = 0, skipped = 0;
  Json failures = Json::array();
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines of only blanks and tabs are skipped without counting as failures, but number has
    // already advanced, so reported numbers match the file's lines.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    ImportLine parsed = parse_import_line(line);
    // A parse error is kept as is; when arguments were parsed, a failed tool call supplies the
    // error instead.
    std::string error = parsed.error;
    if (parsed.arguments) {
      ToolAnswer answer = s.tools().call("korvane_remember", *parsed.arguments);
      if (answer.failed) {
        error = answer.error_text();
      } else {
        // Any status other than "merged" or "skipped", including none at all, counts as stored.
        const std::string status = answer.value.value("status", "");
        if (status == "merged") {
          ++merged;
        } else if (status == "skipped") {
          ++skipped;
        } else {
          ++stored;
        }
        // A successful line skips the failure report below.
        continue;
      }
    }
    // Each failure is printed at once as "file:number: error" and also kept for the final report.
    s.errors() << file << ":" << number << ": " << error << "\n";
    failures.push_back(Json{{"line", number}, {"error", error}});
  }
  const Json report{{"stored", stored},
                    {"merged", merged},
                    {"skipped", skipped},
                    {"failed", failures.size()},
                    {"errors", failures}};
  if (s.json) {
    s.output() << py_dumps_indent2(report) << "\n";
  } else {
    s.output() << "Imported " << stored << " new, " << merged << " merged into existing memories, "
               << skipped << " skipped by admission, " << failures.size()
               << (failures.size() == 1 ? " line" : " lines") << " failed\n";
  }
  // One failed line makes the exit status 1, even when every other line was stored.
  return failures.empty() ? 0 : 1;
}

}  // namespace

Command list_command() {
  return {"list", "List the project's memories, newest first", [](CLI::App& sub) -> Runner {
            auto o = std::make_shared<ListOptions>();
            sub.add_option("--tier", o->tier, "Only this tier")
                ->check(CLI::IsMember({"working", "episodic"}));
            sub.add_option("--topic", o->topic, "Only memories tagged with this topic");
            sub.add_option("--since", o->since, "Created at or after this ISO 8601 time");
            sub.add_option("--until", o->until, "Created before this ISO 8601 time");
            sub.add_option("--limit", o->limit, "Memories per page (1-100, default 20)")
                ->check(CLI::Range(1, 100));
            sub.add_option("--cursor", o->cursor, "Continue after a previous page");
            return [o](Session& s) {
              Json args = Json::object();
              // Only non-empty strings become arguments: `korvane list --tier working` sends
              // {"tier": "working"}.
              for (auto [key, value] : {std::pair{"tier", &o->tier},
                                        {"topic", &o->topic},
                                        {"since", &o->since},
                                        {"until", &o->until},
                                        {"cursor", &o->cursor}}) {
                if (!value->empty()) args[key] = *value;
              }
              // A given --limit is at least 1 by its range check, so 0 reliably means "not given".
              if (o->limit > 0) args["limit"] = o->limit;
              std::optional<Json> answer = s.run_tool("korvane_list", args);
              return answer ? print_answer(s, *answer, format_list) : 1;
            };
          }};
}

Command search_command() {
  return {"search", "Find the memories that answer a question", [](CLI::App& sub) -> Runner {
            auto o = std::make_shared<SearchOptions>();
            sub.add_option("QUERY", o->query, "What to look for")->required();
            sub.add_option("--limit", o->limit, "Results per tier (1-50, default 10)")
                ->check(CLI::Range(1, 50));
            sub.add_flag("--reveal-secrets", o->reveal, "Show credentials in full");
            return [o](Session& s) {
              Json args{{"query", o->query}};
              // The tool's name for the per-tier cap is max_results.
              if (o->limit > 0) args["max_results"] = o->limit;
              if (o->reveal) args["reveal_secrets"] = true;
              std::optional<Json> answer = s.run_tool("korvane_recall", args);
              return answer ? print_answer(s, *answer, format_search) : 1;
            };
          }};
}

Command show_command() {
  return {"show", "Show one memory in full", [](CLI::App& sub) -> Runner {
            auto o = std::make_shared<MemoryOptions>();
            sub.add_option("ID", o->id, "The memory's id")->required();
            sub.add_flag("--reveal-secrets", o->reveal, "Show credentials in full");
            return [o](Session& s) {
              Json args{{"memory_id", o->id}};
              if (o->reveal) args["reveal_secrets"] = true;
              std::optional<Json> answer = s.run_tool("korvane_inspect", args);
              return answer ? print_answer(s, *answer, format_show) : 1;
            };
          }};
}

Command forget_command() {
  return {"forget", "Forget one memory for good (its key is destroyed)",
          [](CLI::App& sub) -> Runner {
            auto o = std::make_shared<MemoryOptions>();
            sub.add_option("ID", o->id, "The memory's id")->required();
            return [o](Session& s) {
              std::optional<Json> answer = s.run_tool("korvane_forget", Json{{"memory_id", o->id}});
              return answer ? print_answer(s, *answer, format_fields) : 1;
            };
          }};
}

Command export_command() {
  return {"export", "Write every memory in the clear (credentials masked unless --reveal-secrets)",
          [](CLI::App& sub) -> Runner {
            sub.footer(
                "The export is your own clear copy of this project's memories, one per line "
                "(JSONL) or one section each (md). Credentials (API keys, tokens, passwords, "
                "private keys) are masked unless --reveal-secrets. With --output the file is "
                "created readable by you alone (0600); without it the export goes to standard "
                "output.");
            auto o = std::make_shared<ExportOptions>();
            sub.add_option("--format", o->format, "jsonl (default) or md")
                ->check(CLI::IsMember({"jsonl", "md"}));
            sub.add_option("--output", o->output, "Write to this file (default: standard output)")
                ->type_name("FILE");
            sub.add_flag("--reveal-secrets", o->reveal,
                         "Include credentials (API keys, tokens, passwords) in full");
            return [o](Session& s) { return run_export(s, *o); };
          }};
}

Command import_command() {
  return {"import", "Remember the memories of a JSONL export in this project",
          [](CLI::App& sub) -> Runner {
            sub.footer(
                "Each line is one memory as `korvane export` writes it (JSONL). The memories go "
                "through the usual admission, so duplicates merge with what the project holds; "
                "creation time, topics and importance are kept. A line that cannot be imported "
                "is reported with its number and the rest imports; the exit status is then 1.");
            // The path lives in a shared_ptr for the same reason as the option structs: the runner
            // reads what CLI11 wrote.
            auto file = std::make_shared<std::string>();
            sub.add_option("FILE", *file, "The JSONL file")->required();
            return [file](Session& s) { return run_import(s, *file); };
          }};
}

Command status_command() {
  return {"status", "Show the engine's and the project's state", [](CLI::App&) -> Runner {
            return [](Session& s) {
              std::optional<Json> answer = s.run_tool("korvane_status", Json::object());
              if (!answer) return 1;
              // The connection lines appear only in table mode, so --json output stays a single
              // JSON document; via_daemon is asked after run_tool has made the connection.
              if (!s.json) {
                s.output() << "connection: "
                           << (s.tools().via_daemon() ? "daemon" : "engine in this process")
                           << "\nworkspace: " << s.workspace << "\n";
              }
              return print_answer(s, *answer, format_fields);
            };
          }};
}

std::string dashboard_url(const std::string& body) {
  Json answer;
  if (!py_loads(body, answer) || !answer.is_object()) return "";
  // The link is taken from the top level first, then from a "data" object; {"data": {"url": "u"}}
  // gives "u", and an unparsable body or no string url gives "".
  for (const Json* where : {&answer, answer.contains("data") ? &answer["data"] : nullptr}) {
    if (!where || !where->is_object()) continue;
    auto it = where->find("url");
    if (it != where->end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

bool open_on_desktop(const std::string& url) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // With neither DISPLAY nor WAYLAND_DISPLAY set to a non-empty value there is no desktop, and the
  // caller prints the link instead.
  if ((!x || !*x) && (!wayland || !*wayland)) return false;
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // posix_spawnp searches PATH for xdg-open; a failure to start it counts as not opened.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return false;
  }
  int status = 0;
  // Waits for xdg-open itself; only a normal exit with status 0 counts as opened.
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Command dashboard_command() {
  return {"dashboard", "Open the daemon's dashboard (prints its link without a desktop)",
          [](CLI::App&) -> Runner {
            return [](Session& s) {
              // The dashboard route is not a tool, so it needs the daemon itself rather than the
              // session's ToolClient.
              std::optional<DaemonAddress> daemon = s.find_daemon();
              if (!daemon) {
                s.errors() << PROGRAM << ": the dashboard needs the daemon: start korvane-daemon\n";
                return 1;
              }
              DaemonToolClient client(s.http(), *daemon, s.workspace);
              HttpResponse response = client.post("/dashboard/link", Json::object());
              // A non-200 answer or a body without a link both end in the error below, which names
              // the HTTP status.
              const std::string url = response.status == 200 ? dashboard_url(response.body) : "";
              if (url.empty()) {
                s.errors() << PROGRAM << ": the daemon gave no dashboard link (HTTP "
                           << response.status << ")\n";
                return 1;
              }
              // --json wins over opening the browser; an unset open_url or a failed open falls
              // back to printing the bare link.
              if (s.json) {
                s.output() << py_dumps_indent2(Json{{"url", url}}) << "\n";
              } else if (s.open_url && s.open_url(url)) {
                s.output() << "Opened the dashboard in your browser.\n";
              } else {
                s.output() << url << "\n";
              }
              return 0;
            };
          }};
}

}  // namespace korvane::cli
