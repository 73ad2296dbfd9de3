/*
 * Unit tests for parse_command_line, run through a helper that prepends a program path and
 * captures the exit code and both output streams. A returned CommandLine means the daemon should
 * run. No result means it should exit with the recorded code: 0 after --version or --help, and 2
 * after any usage error.
 */
#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "korvane_version.h"

namespace korvane::daemon {
namespace {

struct Outcome {
  std::optional<CommandLine> cl;
  int code = -1;
  std::string out, err;
};

Outcome parse(std::vector<const char*> args) {
  // args is taken by value so the program path can be put in front; the pointers stay valid
  // because they all point to string literals.
  args.insert(args.begin(), "/usr/bin/korvane-daemon");
  Outcome o;
  std::ostringstream out, err;
  o.cl = parse_command_line(static_cast<int>(args.size()), args.data(), o.code, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(CommandLineTest, DefaultsAndValues) {
  auto o = parse({});
  ASSERT_TRUE(o.cl);
  // Without --port the parsed port is 0, even though the help text names 19741 as the default.
  EXPECT_EQ(o.cl->port, 0);
  EXPECT_EQ(o.cl->log_level, LogLevel::kInfo);
  EXPECT_FALSE(o.cl->no_tray);

  o = parse({"--port", "20000", "--log-level", "WARNING", "--no-tray"});
  ASSERT_TRUE(o.cl);
  EXPECT_EQ(o.cl->port, 20000);
  EXPECT_EQ(o.cl->log_level, LogLevel::kWarning);
  EXPECT_TRUE(o.cl->no_tray);

  o = parse({"--port=0"});
  ASSERT_TRUE(o.cl);
  EXPECT_EQ(o.cl->port, 0);
}

TEST(CommandLineTest, VersionPrintsProgramAndVersion) {
  auto o = parse({"--version"});
  EXPECT_FALSE(o.cl);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "korvane-daemon " KORVANE_VERSION "\n");
}

TEST(CommandLineTest, HelpCarriesTheDescription) {
  auto o = parse({"--help"});
  EXPECT_FALSE(o.cl);
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("KORVANE Daemon v" KORVANE_VERSION), std::string::npos);
  EXPECT_NE(o.out.find("Port to bind (default: 19741, auto-increments if busy)"),
            std::string::npos);
}

TEST(CommandLineTest, UsageErrorsExitTwoWithAUsageLine) {
  // Log levels must be in upper case, ports must lie between 0 and 65535, unknown options are
  // refused, and an option needs its value.
  const std::vector<std::vector<const char*>> bad = {
      {"--log-level", "TRACE"},
      {"--log-level", "info"},
      {"--port", "70000"},
      {"--port", "-1"},
      {"--port", "abc"},
      {"--bogus"},
      {"--port"},
  };
  for (const auto& args : bad) {
    auto o = parse(args);
    EXPECT_FALSE(o.cl) << args[0];
    EXPECT_EQ(o.code, 2) << args[0];
    // The usage line must begin the error output, and the program-prefixed error message must
    // follow somewhere after it.
    EXPECT_EQ(o.err.rfind("usage: korvane-daemon [-h] [--port PORT]", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("korvane-daemon: error: "), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace korvane::daemon
