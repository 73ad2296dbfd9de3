// A verified update package on disk: unpacking it into a private staging folder and
// swapping its programs into the install directory. Blocking file work: run it on the
// worker pool. Any thread (one call at a time per staging folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_system.h"

namespace korvane::update {

struct PackageLimits {
  size_t max_entries = 10'000;
  uint64_t max_total_bytes = uint64_t{1} << 30;  // unpacked
};

// Unpacks the zip archive `package` into `dest`, an existing empty directory of this user.
// Regular files are written 0755 when the entry marks any execute bit, else 0644;
// directories 0700. Refuses the whole package (UpdateError naming the entry, with whatever
// was written so far left inside `dest` for the caller to remove) when an entry is a
// symbolic link or another special file, when its name is absolute, holds a backslash or
// an empty, "." or ".." component (it could land outside `dest`), when a name comes twice,
// or when the archive passes the limits. Nothing is ever written outside `dest`: files are
// created exclusively and never through a link.
void extract_package(const std::filesystem::path& package, const std::filesystem::path& dest,
                     PackageLimits limits = {});

// The first regular file called `name` in the tree under `root`, shallowest first and in
// name order within a folder; nothing when there is none.
std::optional<std::filesystem::path> find_in_tree(const std::filesystem::path& root,
                                                  const std::string& name);

struct ProgramSwap {
  std::filesystem::path source;  // the new program (in the staging folder)
  std::string name;              // its name in the install directory
};

// Puts the new programs in place through `files`, so that a failure at any step leaves a
// working install:
//  1. each source is copied beside its live program as ".<name>.update" (all of them
//     before anything else changes);
//  2. each live program is copied to "<name>.old" (the previous version, kept);
//  3. each staged copy is renamed over its live name: one rename, so the name always
//     holds a whole program, old or new, and a running process keeps its own file.
// A failure in steps 1-2 removes the staged copies and leaves every live program as it was;
// a failed rename in step 3 puts back the programs already swapped from their ".old"
// copies. Throws UpdateError with the reason in every failing case.
void swap_programs(FileSystem& files, const std::filesystem::path& install_dir,
                   const std::vector<ProgramSwap>& programs);

}  // namespace korvane::update
