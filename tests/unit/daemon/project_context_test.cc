/*
 * Tests binding_hash, which picks a request's project hash from two optional header values. A
 * trimmed 16-character hexadecimal hash wins, lowercased. Otherwise a non-empty workspace path is
 * hashed with project_hash_of, and otherwise there is no binding.
 */
#include "daemon/project_context.h"

#include <gtest/gtest.h>

#include "foundation/project_identity.h"

namespace korvane::daemon {
namespace {

TEST(BindingHashTest, ValidHashWinsThenWorkspacePathThenNothing) {
  const std::string ws = "/home/user/project";
  const std::string ws_hash = project_hash_of(ws);
  struct Case {
    std::optional<std::string> hash_header;
    std::optional<std::string> path_header;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"0123456789ABCDEF ", std::nullopt, "0123456789abcdef"},
      {" \t0123456789abcdef\n", ws, "0123456789abcdef"},
      {"0123456789abcde", ws, ws_hash},    // 15 characters
      {"0123456789abcdeg", ws, ws_hash},   // not hex
      {"0123456789abcdef0", ws, ws_hash},  // 17 characters
      {"", ws, ws_hash},
      {std::nullopt, ws, ws_hash},
      {"0123456789abcdeg", std::nullopt, std::nullopt},
      {"0123456789abcdeg", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The views point into the case's own strings, which outlive the call.
    std::optional<std::string_view> h, p;
    if (c.hash_header) h = *c.hash_header;
    if (c.path_header) p = *c.path_header;
    EXPECT_EQ(binding_hash(h, p), c.expected)
        << (c.hash_header ? *c.hash_header : "<none>") << " / "
        << (c.path_header ? *c.path_header : "<none>");
  }
}

}  // namespace
}  // namespace korvane::daemon
