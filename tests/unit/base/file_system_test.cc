/*
 * Tests the real file system against a temporary directory: directory and secret-file modes,
 * byte-exact content, listing and removal counts, and the errors for missing files.
 * FailingFileSystem wraps the real one and makes chosen calls throw, matched by method name, a
 * path substring and which call number. It counts every call, failed ones included, until clear()
 * removes the rules.
 */
#include "base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/errors.h"
#include "support/fake_file_system.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(FileSystemTest, RealFileSystemReadsWritesAndLists) {
  testing::TempDir tmp;
  RealFileSystem files;
  const fs::path dir = tmp.path() / "a" / "b";
  files.create_directories(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Created directories get mode 0700 regardless of umask.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(files.read_file(dir / "missing").has_value());
  // The content has an embedded NUL, so the write and the read must keep all 9 bytes.
  files.write_file(dir / "z.txt", std::string("two\0bytes", 9));
  files.write_file(dir / "secret", "s", /*secret=*/true);
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files.read_file(dir / "z.txt"), std::string("two\0bytes", 9));
  EXPECT_EQ(files.file_size(dir / "z.txt"), 9u);

  files.copy_file(dir / "z.txt", dir / "c.txt");
  files.rename(dir / "c.txt", dir / "m.txt");
  std::vector<fs::path> names;
  for (const auto& p : files.list_directory(dir)) names.push_back(p.filename());
  // Names are expected in this order. The copy was renamed, so c.txt is gone.
  EXPECT_EQ(names, (std::vector<fs::path>{"m.txt", "secret", "z.txt"}));
  EXPECT_TRUE(files.list_directory(tmp.path() / "nowhere").empty());

  EXPECT_TRUE(files.remove(dir / "m.txt"));
  EXPECT_FALSE(files.remove(dir / "m.txt"));
  EXPECT_THROW(files.rename(dir / "m.txt", dir / "n.txt"), IoError);
  EXPECT_THROW(files.file_size(dir / "m.txt"), IoError);
  // Four entries go: a, a/b, and the two files left in b.
  EXPECT_EQ(files.remove_all(tmp.path() / "a"), 4u);
  EXPECT_FALSE(files.exists(dir));
}

TEST(FileSystemTest, FailingFileSystemFailsTheChosenCallOnly) {
  testing::TempDir tmp;
  RealFileSystem real;
  testing::FailingFileSystem files(real);
  // Fails only the second write_file call whose path contains "target". A count of 0, as on the
  // next line, fails every matching call.
  files.fail("write_file", "target", 2);  // the second write to a "target" path
  files.fail("rename", "", 0);            // every rename
  files.write_file(tmp.path() / "target", "old");
  EXPECT_THROW(files.write_file(tmp.path() / "target", "new"), IoError);
  EXPECT_EQ(files.read_file(tmp.path() / "target"), "old");  // nothing reached the disk
  files.write_file(tmp.path() / "target", "third");          // only the second one failed
  files.write_file(tmp.path() / "other", "x");
  EXPECT_THROW(files.rename(tmp.path() / "other", tmp.path() / "moved"), IoError);
  EXPECT_TRUE(files.exists(tmp.path() / "other"));
  // Four writes were made: three to "target", one of them the failed second, and one to "other".
  EXPECT_EQ(files.calls("write_file"), 4);
  files.clear();
  files.rename(tmp.path() / "other", tmp.path() / "moved");
  EXPECT_EQ(files.read_file(tmp.path() / "moved"), "x");
}

}  // namespace
}  // namespace korvane
