/*
 * Runs run_command_line end to end, with scripted fakes in place of the engine, the daemon lookup,
 * HTTP and the browser, and checks exit codes, tool calls and printed text. CommandTest::run
 * builds a fresh Session for each invocation, puts the program name in front of the arguments,
 * appends any extra Command entries after default_commands(), and passes the temporary directory
 * as the working directory. Session::connect hands out a new FakeTools on each call and stores a
 * pointer to it in `tools`, so a test can read the calls a run made. `connects` counts connection
 * attempts, which lets tests prove that usage errors, help and the dashboard never reach the
 * engine. Fixture fields such as answer, daemon, desktop and connect_failure are read by the
 * session's callbacks while the run is in progress, so a test sets them before calling run.
 */
#include "cli/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/subcommands.h"
#include "support/fake_http_client.h"
#include "support/temp_home.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;

// Records every call and answers what the test scripted for the tool (an empty object
// when nothing was scripted).
class FakeTools : public ToolClient {
 public:
  // One recorded invocation: the tool name and the JSON arguments exactly as the subcommand built
  // them.
  struct Call {
    std::string tool;
    Json arguments;
  };
  // The call is recorded before answering, so a test sees it even when the scripted answer reports
  // an error. The false flag in the default answer is the one the tool-error test sets to true.
  ToolAnswer call(const std::string& tool, const Json& arguments) override {
    calls.push_back({tool, arguments});
    if (answer) return answer(tool, arguments);
    return ToolAnswer{Json::object(), false};
  }
  bool via_daemon() const override { return false; }

  std::vector<Call> calls;
  // Optional script per fixture; when it is empty, call answers an empty object.
  std::function<ToolAnswer(const std::string&, const Json&)> answer;
};

// Hands the test's fake to the session and keeps a pointer to it.
class ForwardingHttp : public HttpClient {
 public:
  // Holds only a reference, so every client that session.http creates reaches the fixture's single
  // FakeHttpClient. That is how calls and requests can be counted across several runs.
  explicit ForwardingHttp(testing::FakeHttpClient& fake) : fake_(fake) {}
  HttpResponse perform(const HttpRequest& request) override { return fake_.perform(request); }

 private:
  testing::FakeHttpClient& fake_;
};

class CommandTest : public ::testing::Test {
 protected:
  // A fresh session per run, as each run of the program has.
  void new_session() {
    // Replacing the whole session drops whatever the previous run left in it, such as the
    // workspace. The out and err streams are fixture members, so they keep accumulating across
    // runs unless a test clears them.
    session = Session{};
    session.home = dir.path() / ".korvane";
    session.out = &out;
    session.err = &err;
    // Each connect builds a new FakeTools with a copy of the current script. `tools` then points
    // at the newest one, so after several runs it shows only the last run's calls.
    session.connect = [this]() -> std::unique_ptr<ToolClient> {
      ++connects;
      // A non-empty connect_failure makes the connection throw ConnectError with that text; the
      // command is expected to print it and exit 1.
      if (!connect_failure.empty()) throw ConnectError(connect_failure);
      auto fake = std::make_unique<FakeTools>();
      fake->answer = answer;
      tools = fake.get();
      return fake;
    };
    // An empty optional here means no daemon is running, which the first dashboard test relies on.
    session.find_daemon = [this] { return daemon; };
    session.http = [this] { return std::make_unique<ForwardingHttp>(http); };
    // Records each URL and returns desktop. A false value means there is no desktop to open the
    // link on, and the dashboard then prints it instead.
    session.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return desktop;
    };
  }

  // args is taken by value, so inserting the program name does not change the caller's vector. The
  // argv pointers stay valid because args lives until run_command_line returns. Example:
  // run({"list"}) passes argc 2, with the program name followed by "list".
  int run(std::vector<std::string> args, std::vector<Command> extra = {}) {
    new_session();
    args.insert(args.begin(), "korvane");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // Extra commands go after the defaults; this is how the last test adds a login subcommand.
    std::vector<Command> commands = default_commands();
    for (auto& c : extra) commands.push_back(std::move(c));
    return run_command_line(static_cast<int>(argv.size()), argv.data(), session, commands,
                            dir.path().string());
  }

  testing::TempDir dir;
  std::ostringstream out, err;
  Session session;
  // Newest FakeTools handed out by connect. Tests that must prove a run connected reset it to null
  // first.
  FakeTools* tools = nullptr;
  int connects = 0;
  std::function<ToolAnswer(const std::string&, const Json&)> answer;
  std::optional<DaemonAddress> daemon;
  testing::FakeHttpClient http;
  bool desktop = false;
  std::string connect_failure;
  std::vector<std::string> opened;
};

// Each case must make exactly one tool call. The expected arguments show that options are renamed
// (search --limit becomes max_results, show's id becomes memory_id), that --limit arrives as a
// number, and that --json changes no arguments, whether it comes before or after the subcommand.
TEST_F(CommandTest, SubcommandsBecomeToolCallsWithTheirArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string tool;
    Json arguments;
  };
  const Case cases[] = {
      {{"list"}, "korvane_list", Json::object()},
      {{"list", "--tier", "working", "--topic", "db", "--limit", "5", "--since", "2026-01-01",
        "--cursor", "abc"},
       "korvane_list",
       {{"tier", "working"},
        {"topic", "db"},
        {"since", "2026-01-01"},
        {"cursor", "abc"},
        {"limit", 5}}},
      {{"search", "where is the build cache", "--limit", "3", "--reveal-secrets"},
       "korvane_recall",
       {{"query", "where is the build cache"}, {"max_results", 3}, {"reveal_secrets", true}}},
      {{"show", "m-1"}, "korvane_inspect", {{"memory_id", "m-1"}}},
      {{"show", "m-1", "--reveal-secrets"},
       "korvane_inspect",
       {{"memory_id", "m-1"}, {"reveal_secrets", true}}},
      {{"forget", "m-2"}, "korvane_forget", {{"memory_id", "m-2"}}},
      {{"status"}, "korvane_status", Json::object()},
      {{"--json", "status"}, "korvane_status", Json::object()},
      {{"list", "--json"}, "korvane_list", Json::object()},
  };
  for (const Case& c : cases) {
    // The trace shows the subcommand and its first argument, such as "list --tier", so cases that
    // share a subcommand can be told apart.
    SCOPED_TRACE(c.argv.front() + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
    // Cleared so that a run that never connects fails the ASSERT_NE below, instead of passing on
    // the previous case's fake.
    tools = nullptr;
    EXPECT_EQ(run(c.argv), 0) << err.str();
    ASSERT_NE(tools, nullptr);
    ASSERT_EQ(tools->calls.size(), 1u);
    EXPECT_EQ(tools->calls[0].tool, c.tool);
    EXPECT_EQ(tools->calls[0].arguments, c.arguments);
  }
}

// Each case must exit 2 with a message on err: no subcommand, an unknown subcommand, a --limit of
// 0 or 101, a tier that list rejects, a missing positional argument, an unknown export format, an
// unknown flag, and a --project directory that does not exist.
TEST_F(CommandTest, UsageErrorsExitTwoWithoutReachingTheEngine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"list", "--limit", "0"},
      {"list", "--limit", "101"},
      {"list", "--tier", "semantic"},
      {"search"},
      {"show"},
      {"export", "--format", "csv"},
      {"list", "--no-such-flag"},
      {"--project", "/no/such/dir/anywhere", "list"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.empty() ? "(none)" : argv.front());
    // err accumulates across runs, so it is cleared before each case to check that this case wrote
    // something.
    err.str("");
    EXPECT_EQ(run(argv), 2);
    EXPECT_FALSE(err.str().empty());
  }
  // Checked once after all the cases: none of them may have opened a connection.
  EXPECT_EQ(connects, 0);
}

// --version prints exactly version_line plus a newline. --help must name every subcommand and both
// global options. export --help must mention --reveal-secrets and masking. None of these runs
// connects.
TEST_F(CommandTest, HelpAndVersionPrintAndExitZero) {
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out.str(), version_line("korvane") + "\n");
  EXPECT_TRUE(out.str().starts_with("korvane 0."));
  out.str("");
  EXPECT_EQ(run({"--help"}), 0);
  for (const char* name : {"list", "search", "show", "forget", "export", "import", "status",
                           "dashboard", "--project", "--json"}) {
    EXPECT_NE(out.str().find(name), std::string::npos) << name;
  }
  out.str("");
  EXPECT_EQ(run({"export", "--help"}), 0);
  EXPECT_NE(out.str().find("--reveal-secrets"), std::string::npos);
  EXPECT_NE(out.str().find("masked"), std::string::npos);
  EXPECT_EQ(connects, 0);
}

// A trailing slash on --project is dropped, the option is accepted after the subcommand too, and
// without it the workspace is the directory passed to run_command_line.
TEST_F(CommandTest, WorkspaceIsTheProjectOptionOrTheWorkingDirectory) {
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  EXPECT_EQ(run({"--project", ws.string() + "/", "status"}), 0);
  // session still holds the finished run's state, because run replaces it only at the start of the
  // next call.
  EXPECT_EQ(session.workspace, ws.string());
  EXPECT_EQ(run({"status", "--project", ws.string()}), 0);
  EXPECT_EQ(session.workspace, ws.string());
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(session.workspace, dir.path().string());
}

// The scripted answer builds its message from the memory_id argument. The error goes to err,
// prefixed with the program name and a colon; the exit code is 1 and out stays empty.
TEST_F(CommandTest, ToolErrorExitsOneWithItsMessage) {
  answer = [](const std::string&, const Json& args) {
    return ToolAnswer{
        Json{{"error", "Memory '" + args["memory_id"].get<std::string>() + "' not found."}}, true};
  };
  EXPECT_EQ(run({"forget", "nope"}), 1);
  EXPECT_EQ(err.str(), "korvane: Memory 'nope' not found.\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(CommandTest, ConnectFailureExitsOneWithItsMessage) {
  connect_failure = "cannot open the project of /w: file is not a database";
  EXPECT_EQ(run({"list"}), 1);
  EXPECT_EQ(err.str(), "korvane: cannot open the project of /w: file is not a database\n");
}

// With --json the answer is printed as JSON that py_loads can parse back. Without it, the same
// empty list is rendered as the text "(no memories)".
TEST_F(CommandTest, JsonPrintsTheToolsAnswer) {
  answer = [](const std::string&, const Json&) {
    return ToolAnswer{Json{{"memories", Json::array()}, {"count", 0}, {"next_cursor", nullptr}},
                      false};
  };
  EXPECT_EQ(run({"--json", "list"}), 0);
  Json printed;
  ASSERT_TRUE(py_loads(out.str(), printed)) << out.str();
  EXPECT_EQ(printed["count"], 0);
  out.str("");
  EXPECT_EQ(run({"list"}), 0);
  EXPECT_EQ(out.str(), "(no memories)\n");
}

// The script pages by cursor. Without a cursor it returns m1 and m2 with next_cursor "c1"; with a
// cursor it returns m3 and a null cursor. So export must make exactly two calls and write three
// lines.
TEST_F(CommandTest, ExportFollowsTheCursorAndWritesOneLinePerMemory) {
  answer = [](const std::string&, const Json& args) {
    const bool second = args.contains("cursor");
    Json page{{"memories", Json::array()}, {"next_cursor", second ? Json() : Json("c1")}};
    for (int i = 0; i < (second ? 1 : 2); ++i) {
      page["memories"].push_back(Json{{"id", second ? "m3" : (i ? "m2" : "m1")},
                                      {"tier", "episodic"},
                                      {"created_at", "2026-01-31 09:15:02"},
                                      {"topics", {"db"}},
                                      {"importance", nullptr},
                                      {"superseded_by", nullptr},
                                      {"content", "Grüße aus der Datenbank"}});
    }
    return ToolAnswer{page, false};
  };
  const fs::path file = dir.path() / "out.jsonl";
  EXPECT_EQ(run({"export", "--output", file.string()}), 0) << err.str();
  ASSERT_EQ(tools->calls.size(), 2u);
  // The first call carries only export and page_size, and no cursor.
  EXPECT_EQ(tools->calls[0].arguments, (Json{{"export", true}, {"page_size", EXPORT_PAGE}}));
  EXPECT_EQ(tools->calls[1].arguments["cursor"], "c1");
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // In the expected line, id and content come first, the null importance and superseded_by fields
  // are dropped, and non-ASCII text is written as is, not escaped.
  EXPECT_EQ(lines[2], R"({"id":"m3","content":"Grüße aus der Datenbank","tier":"episodic",)"
                      R"("created_at":"2026-01-31 09:15:02","topics":["db"]})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The export file must be created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Warnings and the count go to err; out must stay empty because the data went to the file.
  EXPECT_NE(err.str().find("in the clear"), std::string::npos);
  EXPECT_NE(err.str().find("exported 3 memories"), std::string::npos);
  EXPECT_EQ(out.str(), "");
}

// Without --output the export goes to out. After the second run, `tools` points at that run's
// fake, so calls[0] is the Markdown export's first call, and reveal_secrets must be absent from
// it, not merely false.
TEST_F(CommandTest, ExportRevealsSecretsOnlyWhenAsked) {
  EXPECT_EQ(run({"export", "--reveal-secrets"}), 0);
  EXPECT_EQ(tools->calls[0].arguments["reveal_secrets"], true);
  EXPECT_NE(err.str().find("credentials included"), std::string::npos);
  EXPECT_EQ(run({"export", "--format", "md"}), 0);
  EXPECT_FALSE(tools->calls[0].arguments.contains("reveal_secrets"));
  EXPECT_TRUE(out.str().find("# Korvane memories of") != std::string::npos);
}

TEST_F(CommandTest, ImportReportsBadLinesByNumberAndImportsTheRest) {
  const fs::path file = dir.path() / "in.jsonl";
  std::ofstream(file) << R"({"content":"first","topics":["a"],"importance":0.7,)"
                      << R"("created_at":"2025-03-01 10:00:00"})"
                      << "\n"
                      << "not json\n"
                      << "\n"
                      << R"({"content":"merged one"})"
                      << "\n"
                      << R"({"topics":["x"]})"
                      << "\n"
                      << R"({"content":"refused"})"
                      << "\r\n";
  answer = [](const std::string&, const Json& args) {
    const std::string content = args["content"];
    if (content == "refused") return ToolAnswer{Json{{"error", "Content too large"}}, true};
    return ToolAnswer{Json{{"status", content == "merged one" ? "merged" : "stored"}}, false};
  };
  EXPECT_EQ(run({"import", file.string()}), 1);
  ASSERT_EQ(tools->calls.size(), 3u);
  // Import renames topics to topic_tags and passes importance and created_at through unchanged.
  EXPECT_EQ(tools->calls[0].arguments, (Json{{"content", "first"},
                                             {"topic_tags", {"a"}},
                                             {"importance", 0.7},
                                             {"created_at", "2025-03-01 10:00:00"}}));
  const std::string f = file.string();
  EXPECT_EQ(err.str(),
            f + ":2: not JSON\n" + f + ":5: no content\n" + f + ":6: Content too large\n");
  EXPECT_EQ(out.str(),
            "Imported 1 new, 1 merged into existing memories, 0 skipped by admission, 3 lines "
            "failed\n");
}

TEST_F(CommandTest, ImportOfAMissingFileFails) {
  EXPECT_EQ(run({"import", (dir.path() / "missing.jsonl").string()}), 1);
  EXPECT_NE(err.str().find("cannot read"), std::string::npos);
}

// Without a daemon address the command fails before making any HTTP request.
TEST_F(CommandTest, DashboardNeedsTheDaemon) {
  EXPECT_EQ(run({"dashboard"}), 1);
  EXPECT_EQ(err.str(), "korvane: the dashboard needs the daemon: start korvane-daemon\n");
  EXPECT_EQ(http.calls(), 0u);
}

// Three runs against one fake HTTP client. With no desktop, the link is opened and also printed.
// With a desktop, it is not printed. With a 404 response, the exit code is 1 and the message names
// the status. Each request is a POST to the daemon's port, carrying the token as a Bearer header.
TEST_F(CommandTest, DashboardPostsTheLinkRequestWithTheTokenAndOpensOrPrintsTheUrl) {
  daemon = DaemonAddress{4321, "tok"};
  const std::string url = "http://127.0.0.1:4321/dashboard/login?code=abc";
  http.set_response({200, R"({"url": ")" + url + R"("})", ""});
  EXPECT_EQ(run({"dashboard"}), 0) << err.str();
  ASSERT_EQ(http.calls(), 1u);
  const HttpRequest request = http.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:4321/dashboard/link");
  EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                      std::pair<std::string, std::string>{"Authorization", "Bearer tok"}),
            request.headers.end());
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_EQ(out.str(), url + "\n");  // no desktop: the link is printed

  // opened is never cleared, so only the first run's URL is checked through it.
  desktop = true;
  out.str("");
  EXPECT_EQ(run({"dashboard"}), 0);
  EXPECT_EQ(out.str().find(url), std::string::npos);

  http.set_response({404, R"({"detail": "Not Found"})", ""});
  EXPECT_EQ(run({"dashboard"}), 1);
  EXPECT_NE(err.str().find("HTTP 404"), std::string::npos);
  // No dashboard run may connect to the engine.
  EXPECT_EQ(connects, 0);
}

// dashboard_url accepts a url at the top level or inside data, and gives an empty string when the
// url is missing or the body is not JSON.
TEST(DashboardUrlTest, TopLevelOrInTheEnvelope) {
  EXPECT_EQ(dashboard_url(R"({"url": "http://a"})"), "http://a");
  EXPECT_EQ(dashboard_url(R"({"success": true, "data": {"url": "http://b"}})"), "http://b");
  EXPECT_EQ(dashboard_url(R"({"data": {}})"), "");
  EXPECT_EQ(dashboard_url("<html>"), "");
}

// A Command is a name, a help line and a builder. The builder registers options on its CLI11
// subcommand and returns the Runner. The shared_ptr keeps the parsed USER alive after the builder
// returns, because the runner executes only after parsing has filled it in.
TEST_F(CommandTest, TheTableTakesFurtherSubcommands) {
  bool ran = false;
  Command login{"login", "Sign in", [&ran](CLI::App& sub) -> Runner {
                  auto user = std::make_shared<std::string>();
                  sub.add_option("USER", *user)->required();
                  return [&ran, user](Session& s) {
                    ran = *user == "ada";
                    s.output() << "hello\n";
                    return 0;
                  };
                }};
  EXPECT_EQ(run({"login", "ada"}, {login}), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(out.str(), "hello\n");
}

}  // namespace
}  // namespace korvane::cli
