/*
 * Checks how workspace paths become a canonical form and a project hash. The hash is the first 16
 * hex digits of SHA-256 over the normalised path, so every spelling that normalises alike shares a
 * hash. Windows folds case and slash direction; POSIX keeps case.
 */
#include "foundation/project_identity.h"

#include <gtest/gtest.h>

#include "base/ids.h"

namespace korvane {
namespace {

TEST(ProjectIdentityTest, WindowsFormsShareOneHash) {
  std::string a = project_hash_of("C:\\Work\\App", "c:\\users\\u", Platform::kWindows);
  // Forward slashes, a trailing separator and case differences all fold to the same hash.
  EXPECT_EQ(a, project_hash_of("c:/work/app/", "c:\\users\\u", Platform::kWindows));
  EXPECT_EQ(a, project_hash_of("C:\\Work\\App\\.", "c:\\users\\u", Platform::kWindows));
  EXPECT_EQ(normalize_workspace_path("C:\\Work\\App\\.", "c:\\", Platform::kWindows),
            "c:\\work\\app");
  EXPECT_EQ(a, sha256_hex("c:\\work\\app").substr(0, 16));
}

TEST(ProjectIdentityTest, PosixNormalisation) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* normal;
  } cases[] = {
      {"/home/u/app/", "/", "/home/u/app"},
      {"/home/u//app/./x/..", "/", "/home/u/app"},
      {"app", "/home/u", "/home/u/app"},
      {"../v/app", "/home/u", "/home/v/app"},
      {"/..", "/", "/"},
      {"app", "/", "/app"},
      {"./app/", "/", "/app"},
      {"../app", "/", "/app"},
      {"", "/", "/"},
      {"//srv/app", "/", "//srv/app"},  // exactly two leading slashes are kept
  };
  // Relative paths join the cwd and dot segments resolve. A .. at the root stays at the root, so
  // ../app under / gives /app, and an empty path gives the cwd.
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_workspace_path(c.path, c.cwd, Platform::kPosix), c.normal) << c.path;
  }
  EXPECT_NE(project_hash_of("/home/u/App", "/", Platform::kPosix),
            project_hash_of("/home/u/app", "/", Platform::kPosix));
  // python3 -c "import hashlib;print(hashlib.sha256(b'/home/u/app').hexdigest()[:16])"
  EXPECT_EQ(project_hash_of("/home/u/app/", "/", Platform::kPosix),
            sha256_hex("/home/u/app").substr(0, 16));
  // A relative path under the root hashes as its absolute form.
  EXPECT_EQ(project_hash_of("app", "/", Platform::kPosix), sha256_hex("/app").substr(0, 16));
}

TEST(ProjectIdentityTest, ValidHashes) {
  // A valid hash is exactly 16 lowercase hex digits; the next three fail on case, length and a
  // non-hex letter.
  EXPECT_TRUE(is_valid_project_hash("0123456789abcdef"));
  EXPECT_FALSE(is_valid_project_hash("0123456789ABCDEF"));
  EXPECT_FALSE(is_valid_project_hash("0123456789abcde"));
  EXPECT_FALSE(is_valid_project_hash("0123456789abcdeg"));
  EXPECT_EQ(path_last_component("/home/u/app"), "app");
  EXPECT_EQ(path_last_component("/home/u/app/"), "app");
}

}  // namespace
}  // namespace korvane
