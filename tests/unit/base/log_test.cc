// Log lines: control characters in a message are escaped, so an interpolated value cannot
// forge a line or send terminal escapes; the file sink writes the escaped form.
#include "base/log.h"
#include "base/log_escape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace korvane {
namespace {

TEST(LogTest, EscapesControlCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text, caf\xC3\xA9 \\ ok", "plain text, caf\xC3\xA9 \\ ok"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9b" "2J", "csi\\u009b2J"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;
    EXPECT_EQ(needs_log_escape(c.in), c.in != c.out) << c.in;
  }
}

TEST(LogTest, ForgedLineStaysOnOneLineInTheFile) {
  testing::TempDir dir;
  auto file = (dir.path() / "test.log").string();
  configure_logging({.prefix = "[T]", .level = LogLevel::kInfo, .file = file, .to_stderr = false});
  get_logger("korvane.test")->info("client {} connected",
                                   "x\n[T] 2026-01-01 00:00:00 ERROR [forged] boom");
  flush_logs();
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("client x\\n[T] 2026-01-01"), std::string::npos) << text;
  configure_logging({});
}

}  // namespace
}  // namespace korvane
