// The korvane command as a process: against a daemon the test starts and without one (the
// engine in its own process), the export/import round trip into a fresh home, a damaged
// project, and --version/--help of every program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "foundation/project_identity.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What run_program reports: the exit code of a program that ended by itself, 128 when it ended on
// a signal, and whatever it wrote to either stream up to the moment it ended or was killed.
struct Outcome {
  int status = -1;  // exit status; -1 when it did not end in time (then killed)
  std::string out, err;
};

// Runs `binary` with `args` in `cwd`, HOME=`home_root`, its standard input an open pipe the
// test never writes to (a program that reads it would wait), and collects both outputs.
Outcome run_program(const std::string& binary, const std::vector<std::string>& args,
                    const fs::path& home_root, const fs::path& cwd,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  // O_CLOEXEC keeps these ends out of the executed program: dup2 in the child gives descriptors 0,
  // 1 and 2 without the flag, so only those survive execv, and the child's write ends close at
  // exit so the parent's reads reach end of file.
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir exits 126 and a failed execv exits 127, so both show up as an ordinary status
    // in the Outcome rather than as a second copy of the test running on.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", home_root.c_str(), 1);
    ::setenv("KORVANE_TELEMETRY_ENABLED", "false", 1);
    ::unsetenv("KORVANE_PROJECT_CWD");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // execv wants non-const char pointers; the strings stay alive until execv replaces the
    // process, and the list ends with the nullptr it requires.
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  const auto deadline = Clock::now() + limit;
  bool out_open = true, err_open = true;
  // Reads until both streams reach end of file or the deadline passes; the 100 ms poll timeout
  // makes the loop look at the clock again even while the program writes nothing.
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // A timeout or a failed poll just goes round again; only the deadline ends the wait.
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? out_open : err_open;
      // POLLHUP counts too: a writer that has closed may be reported only as a hangup, and the
      // read that follows returns 0 and marks that stream closed.
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A read error closes the stream just as end of file does.
      if (n <= 0) {
        open = false;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  // A stream still open here means the deadline passed, so the child is killed; status then stays
  // -1. With both streams closed, waitpid reaps a child that exited by itself.
  if (out_open || err_open) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (!out_open && !err_open) o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  return o;
}

// A home (<tmp>/.korvane) and a workspace (<tmp>/workspace) for the command.
class KorvaneCommandTest : public ::testing::Test {
 protected:
  // The workspace must exist before any command runs, since run_program changes into it in the
  // child.
  KorvaneCommandTest() { fs::create_directories(workspace()); }
  ~KorvaneCommandTest() override {
    // The daemon must leave with status 0 on SIGTERM; its standard error goes with the failure.
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->stderr_text();
    }
  }

  fs::path workspace() const { return home_.tmp.path() / "workspace"; }

  Outcome korvane(const std::vector<std::string>& args) {
    // Every command runs with the temporary directory as HOME and the workspace as its current
    // directory, so the project is picked by the working directory.
    return run_program(KORVANE_BINARY, args, home_.tmp.path(), workspace());
  }
  // The --json answer of a command that must succeed.
  Json korvane_json(std::vector<std::string> args) {
    // --json goes before the subcommand as a global option.
    args.insert(args.begin(), "--json");
    Outcome o = korvane(args);
    // EXPECT rather than ASSERT so the caller still gets a value; after a failed parse it compares
    // against whatever Json py_loads left, and its own checks fail too.
    EXPECT_EQ(o.status, 0) << o.err;
    Json value;
    EXPECT_TRUE(py_loads(o.out, value)) << o.out;
    return value;
  }

  void start_daemon() {
    DaemonProcess::Options options;
    // The daemon gets a port from free_port_window and --no-tray; wait_ready must return a
    // positive value before any command runs.
    options.args = {"--port", std::to_string(free_port_window()), "--no-tray"};
    options.env = {{"KORVANE_TELEMETRY_ENABLED", "false"}};
    daemon_ = std::make_unique<DaemonProcess>(home_, std::move(options));
    ASSERT_GT(daemon_->wait_ready(home_), 0) << daemon_->stderr_text();
  }

  // A JSONL file of `lines` in the temporary directory.
  fs::path write_file(const std::string& name, const std::vector<std::string>& lines) {
    // Lines are written verbatim, each ended by a newline, so deliberately broken lines such as
    // "{broken" reach the importer as they are.
    const fs::path file = home_.tmp.path() / name;
    std::ofstream f(file);
    for (const auto& l : lines) f << l << "\n";
    return file;
  }

  DaemonHome home_;
  // daemon_ is declared after home_, so it is destroyed before the home it runs in.
  std::unique_ptr<DaemonProcess> daemon_;
};

// Three notes: one with importance and a space-separated created_at, one with an ISO timestamp and
// offset, and one with no created_at at all.
const std::vector<std::string> kNotes = {
    R"({"content": "The payments service retries failed card charges three times with exponential backoff.", "topics": ["billing"], "importance": 0.8, "created_at": "2025-03-01 10:00:00"})",
    R"({"content": "Staging deployments go through the ArgoCD application named web-stage.", "topics": ["infra"], "created_at": "2025-04-02T08:30:00+00:00"})",
    R"({"content": "Image thumbnails are generated lazily by a Lambda function behind the CDN origin.", "topics": ["media"]})",
};

// The contents of the memories a search finds.
std::set<std::string> found(const Json& answer) {
  // Gathers content from all three tiers, reading a missing tier as an empty array; a set, so
  // ranking order and a memory found in two tiers do not matter.
  std::set<std::string> contents;
  for (const char* tier : {"working", "episodic", "semantic"}) {
    for (const Json& m : answer.value(tier, Json::array())) contents.insert(m.value("content", ""));
  }
  return contents;
}

TEST_F(KorvaneCommandTest, WithoutADaemonTheEngineRunsInTheCommand) {
  Outcome status = korvane({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("connection: engine in this process"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("workspace: " + workspace().string()), std::string::npos);

  const fs::path file = write_file("notes.jsonl", {kNotes[0], "{broken", kNotes[1]});
  Outcome imported = korvane({"import", file.string()});
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.err.find(file.string() + ":2: not JSON"), std::string::npos) << imported.err;
  EXPECT_NE(imported.out.find("Imported 2 new"), std::string::npos) << imported.out;

  Json list = korvane_json({"list"});
  ASSERT_EQ(list["count"], 2) << list.dump();
  // The list answer must keep the note's own created_at exactly as given in the file.
  EXPECT_EQ(list["memories"][1]["created_at"], "2025-03-01 10:00:00");
  const std::string id = list["memories"][0]["id"];
  Outcome table = korvane({"list"});
  EXPECT_NE(table.out.find(id), std::string::npos);
  EXPECT_NE(table.out.find("ID  "), std::string::npos);

  Outcome forgotten = korvane({"forget", id});
  EXPECT_EQ(forgotten.status, 0) << forgotten.err;
  // Forgetting the same id twice is an error with this exact message and status 1.
  Outcome again = korvane({"forget", id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "korvane: Memory '" + id + "' not found.\n");
  EXPECT_EQ(korvane_json({"list"})["count"], 1);

  Outcome dashboard = korvane({"dashboard"});
  EXPECT_EQ(dashboard.status, 1);
  EXPECT_EQ(dashboard.err, "korvane: the dashboard needs the daemon: start korvane-daemon\n");

  // --project names another workspace: a project of its own.
  const fs::path other = home_.tmp.path() / "other";
  fs::create_directories(other);
  // --project points at another folder, which has its own empty project, so the count is 0 there.
  EXPECT_EQ(korvane_json({"list", "--project", other.string()})["count"], 0);
}

TEST_F(KorvaneCommandTest, WithADaemonCallsGoThroughItsToolRoutes) {
  start_daemon();
  Outcome status = korvane({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("connection: daemon"), std::string::npos) << status.out;

  const fs::path file = write_file("notes.jsonl", kNotes);
  Outcome imported = korvane({"--json", "import", file.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  Json report;
  ASSERT_TRUE(py_loads(imported.out, report));
  EXPECT_EQ(report["stored"], 3) << report.dump();

  // Three notes with --limit 2 must leave a cursor for the rest.
  Json list = korvane_json({"list", "--limit", "2"});
  EXPECT_EQ(list["count"], 2);
  EXPECT_TRUE(list["next_cursor"].is_string());
  const std::string id = list["memories"][0]["id"];
  Json shown = korvane_json({"show", id});
  EXPECT_EQ(shown["memory"]["id"], id);
  Outcome missing = korvane({"show", "no-such-id"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("not found"), std::string::npos);

  // What the daemon's database holds is what the command reported.
  const std::string hash = project_hash_of(workspace().string());
  EXPECT_TRUE(fs::exists(home_.home() / "projects" / hash / "korvane.db"));
  Json search = korvane_json({"search", "card charges retry backoff"});
  EXPECT_EQ(found(search).count(
                "The payments service retries failed card charges three times with exponential "
                "backoff."),
            1u)
      << search.dump();
}

TEST_F(KorvaneCommandTest, ExportImportRoundTripFindsTheSameMemoriesInAFreshHome) {
  start_daemon();
  ASSERT_EQ(korvane({"import", write_file("notes.jsonl", kNotes).string()}).status, 0);
  const fs::path exported = home_.tmp.path() / "export.jsonl";
  Outcome out = korvane({"export", "--output", exported.string()});
  ASSERT_EQ(out.status, 0) << out.err;
  // Export warns on standard error that the file is in the clear and creates it 0600.
  EXPECT_NE(out.err.find("in the clear"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Outcome md = korvane({"export", "--format", "md"});
  EXPECT_EQ(md.status, 0);
  EXPECT_NE(md.out.find("## "), std::string::npos);

  const std::vector<std::string> questions = {
      "card charges retry backoff", "staging deployments ArgoCD", "image thumbnails Lambda CDN"};
  // Search answers from the daemon's home, kept to compare with the fresh home after import.
  std::vector<std::set<std::string>> before;
  for (const auto& q : questions) before.push_back(found(korvane_json({"search", q})));
  const Json list_before = korvane_json({"list"});

  // A fresh home without a daemon: the command opens the engine itself.
  DaemonHome fresh;
  const fs::path fresh_ws = fresh.tmp.path() / "workspace";
  fs::create_directories(fresh_ws);
  Outcome imported =
      run_program(KORVANE_BINARY, {"import", exported.string()}, fresh.tmp.path(), fresh_ws);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("Imported 3 new"), std::string::npos) << imported.out;
  for (size_t i = 0; i < questions.size(); ++i) {
    Outcome o =
        run_program(KORVANE_BINARY, {"--json", "search", questions[i]}, fresh.tmp.path(), fresh_ws);
    Json answer;
    ASSERT_TRUE(py_loads(o.out, answer)) << o.err;
    // A non-empty answer before keeps the comparison below from passing on two empty sets.
    EXPECT_FALSE(before[i].empty()) << questions[i];
    EXPECT_EQ(found(answer), before[i]) << questions[i];
  }
  Outcome listed = run_program(KORVANE_BINARY, {"--json", "list"}, fresh.tmp.path(), fresh_ws);
  Json list_after;
  ASSERT_TRUE(py_loads(listed.out, list_after));
  ASSERT_EQ(list_after["count"], list_before["count"]);
  // Entries are compared index by index, so both lists must come back in the same order.
  for (size_t i = 0; i < list_after["memories"].size(); ++i) {
    EXPECT_EQ(list_after["memories"][i]["created_at"], list_before["memories"][i]["created_at"]);
    EXPECT_EQ(list_after["memories"][i]["topics"], list_before["memories"][i]["topics"]);
    EXPECT_EQ(list_after["memories"][i]["content"], list_before["memories"][i]["content"]);
  }

  // Importing the same export again merges or skips: nothing is stored twice.
  Outcome twice = run_program(KORVANE_BINARY, {"--json", "import", exported.string()},
                              fresh.tmp.path(), fresh_ws);
  Json report;
  ASSERT_TRUE(py_loads(twice.out, report)) << twice.err;
  EXPECT_EQ(report["stored"], 0) << report.dump();
}

TEST_F(KorvaneCommandTest, ADamagedProjectWithoutADaemonIsAClearError) {
  const fs::path db =
      home_.home() / "projects" / project_hash_of(workspace().string()) / "korvane.db";
  fs::create_directories(db.parent_path());
  std::string garbage;
  // 200 lines of text stand where the database belongs; the command must refuse them, say no
  // daemon is running, and leave the bytes untouched.
  for (int i = 0; i < 200; ++i) garbage += "not a database, line " + std::to_string(i) + "\n";
  std::ofstream(db, std::ios::binary) << garbage;
  Outcome o = korvane({"list"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("korvane: cannot open the project of " + workspace().string()),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("no daemon is running"), std::string::npos) << o.err;
  std::ifstream in(db, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), garbage);
}

TEST(ProgramsTest, EveryProgramAnswersVersionAndHelpWithoutStarting) {
  TempDir dir;
  struct Case {
    std::string binary;
    std::string version;
  };
  const Case cases[] = {{KORVANE_BINARY, "korvane 0."},
                        {KORVANE_MCP_BINARY, "korvane-mcp 0."},
                        {KORVANE_AUDIT_BINARY, "korvane-audit 0."},
                        {KORVANE_DAEMON_BINARY, "korvane-daemon 0."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    // Standard input stays open: a program that served or read it would not end.
    Outcome v =
        run_program(c.binary, {"--version"}, dir.path(), dir.path(), std::chrono::seconds(20));
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(v.out.starts_with(c.version)) << v.out;
    Outcome h = run_program(c.binary, {"--help"}, dir.path(), dir.path(), std::chrono::seconds(20));
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_NE(h.out.find("--version"), std::string::npos) << h.out;
  }
  // Answering --version or --help must not start a daemon in the temporary home, so no daemon_port
  // file is written there.
  EXPECT_FALSE(fs::exists(dir.path() / ".korvane" / "daemon_port"));
}

}  // namespace
}  // namespace korvane::testing
