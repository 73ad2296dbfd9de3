/*
 * Unpacks an update zip into a staging folder, finds a program in the unpacked tree, and swaps
 * programs into the install directory. extract_package throws UpdateError for any entry that could
 * leave the folder, is a link or a special file, repeats a name, or goes past the entry or size
 * limits; RAII deleters close the libzip handles on every exit. swap_programs places staged copies
 * beside the live programs and keeps backups as "<name>.old". It then renames each staged copy
 * over its live name and, when a rename fails, tries to put the earlier ones back.
 */
#include "update/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "update/update_manifest.h"

namespace fs = std::filesystem;

namespace korvane::update {

namespace {

// zip_discard closes the archive without writing anything back, which suits an archive opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Closes the output descriptor when a refusal throws partway through an entry.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// [[noreturn]] lets callers use refuse where they would write a throw, with no fall-through after
// it.
[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw UpdateError("entry '" + name + "' refused: " + why);
}

// The entry's relative path components; refuses names that could leave the folder.
std::vector<std::string> safe_components(const std::string& name, bool& is_dir) {
  // "bin/korvane-daemon" gives {bin, korvane-daemon}, and "bin/" sets is_dir and gives {bin};
  // "a//b", "./a" and "a/../b" each contain an empty, "." or ".." part and are refused.
  if (name.empty()) refuse(name, "empty name");
  if (name.front() == '/') refuse(name, "absolute path");
  if (name.find('\\') != std::string::npos) refuse(name, "backslash in name");
  is_dir = name.back() == '/';
  const std::string body = is_dir ? name.substr(0, name.size() - 1) : name;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = body.find('/', start);
    std::string part = body.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") refuse(name, "path leaves the package");
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Accepts a folder that already exists, because several entries share parent folders: "bin/a" and
// "bin/b" both pass through bin.
void make_dir(const fs::path& dir, const std::string& name) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) refuse(name, std::string("cannot create folder: ") + std::strerror(errno));
  struct stat st {};
  // lstat: an existing name must be a real folder made by this extraction, never a link.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) refuse(name, "name clash");
}

}  // namespace

void extract_package(const fs::path& package, const fs::path& dest, PackageLimits limits) {
  int err = 0;
  // ZIP_CHECKCONS asks libzip to check the archive's consistency when it opens it; on failure,
  // libzip's error code is turned into text.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw UpdateError("cannot open package: " + why);
  }
  // The entry count is checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    throw UpdateError("package has too many entries");
  }
  uint64_t total = 0;
  std::vector<char> buffer(65'536);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) throw UpdateError("cannot read an entry name");
    const std::string name = raw;
    bool is_dir = false;
    const std::vector<std::string> parts = safe_components(name, is_dir);

    // The Unix mode sits in the high 16 bits of the external attributes. An entry from any other
    // system keeps mode 0, so its trailing slash alone decides file or folder, and it is never
    // made executable.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode = static_cast<mode_t>(attributes >> 16);
    }
    const mode_t type = mode & S_IFMT;
    if (type == S_IFLNK) refuse(name, "symbolic link");
    if (type != 0 && type != S_IFREG && type != S_IFDIR) refuse(name, "special file");
    if (type == S_IFDIR) is_dir = true;
    // A name that ends in "/" while its mode says regular file is refused rather than guessed.
    if (is_dir && type == S_IFREG) refuse(name, "file named as a folder");

    fs::path target = dest;
    // Parent folders are made one component at a time, so make_dir can check each one with lstat
    // before anything is written beneath it.
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      target /= parts[k];
      make_dir(target, name);
    }
    target /= parts.back();
    if (is_dir) {
      make_dir(target, name);
      continue;
    }

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      refuse(name, "cannot read its size");
    }
    // Written as a subtraction so the sum cannot overflow: with a limit of 100 and 90 already
    // counted, a declared size of 20 exceeds 100−90=10 and is refused.
    if (st.size > limits.max_total_bytes - total) throw UpdateError("package unpacks too large");
    total += st.size;

    Fd out;
    // Any execute bit in the entry's mode gives 0755; otherwise the file gets 0644.
    const mode_t file_mode = (mode & 0111) ? 0755 : 0644;
    // O_EXCL makes a second entry of the same name fail with EEXIST, and O_NOFOLLOW refuses a link
    // at the last component.
    out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (out.fd < 0) {
      refuse(name, errno == EEXIST ? std::string("name comes twice")
                                   : std::string("cannot create: ") + std::strerror(errno));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za.get(), i, 0));
    if (!in) refuse(name, zip_strerror(za.get()));
    uint64_t written = 0;
    while (true) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) refuse(name, zip_file_strerror(in.get()));
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      // The declared size that was counted against the limit is also enforced while reading, so an
      // entry cannot write more than its stat says.
      if (written > st.size) refuse(name, "longer than it declares");
      // write may write fewer bytes than asked or be interrupted, so the loop continues from off
      // until the whole chunk is written.
      for (zip_int64_t off = 0; off < n;) {
        const ssize_t w = ::write(out.fd, buffer.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          refuse(name, std::string("cannot write: ") + std::strerror(errno));
        }
        off += w;
      }
    }
    // The mode is set explicitly: the process's umask must not strip the execute bit.
    if (::fchmod(out.fd, file_mode) != 0 || ::fsync(out.fd) != 0) {
      refuse(name, std::string("cannot finish: ") + std::strerror(errno));
    }
  }
}

// Searches breadth first, with each folder's entries sorted by name, so the shallowest match wins
// and a tie at one depth is settled the same way every run. Links are neither matched nor
// followed, and a folder that cannot be read counts as empty.
std::optional<fs::path> find_in_tree(const fs::path& root, const std::string& name) {
  std::deque<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path dir = folders.front();
    folders.pop_front();
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      if (e.is_symlink(ec)) continue;
      if (e.is_regular_file(ec) && e.path().filename() == name) return e.path();
    }
    for (const auto& e : entries) {
      if (!e.is_symlink(ec) && e.is_directory(ec)) folders.push_back(e.path());
    }
  }
  return std::nullopt;
}

void swap_programs(FileSystem& files, const fs::path& install_dir,
                   const std::vector<ProgramSwap>& programs) {
  // Each staged copy is hidden as ".<name>.update" inside the install directory, so the final step
  // is a rename within one folder.
  auto staged = [&](const ProgramSwap& p) { return install_dir / ("." + p.name + ".update"); };
  auto live = [&](const ProgramSwap& p) { return install_dir / p.name; };
  auto old = [&](const ProgramSwap& p) { return install_dir / (p.name + ".old"); };
  auto drop_staged = [&] {
    for (const auto& p : programs) {
      try {
        files.remove(staged(p));
      } catch (const std::exception&) {
      }
    }
  };

  // Records which live names existed, so a rollback knows whether to restore a backup or remove
  // the new file.
  std::vector<bool> had_live;
  // The first phase only copies and changes no live name, so any failure here just drops the
  // staged copies and rethrows; a program with no live copy gets no backup.
  try {
    for (const auto& p : programs) {
      files.remove(staged(p));  // a leftover of an interrupted update
      files.copy_file(p.source, staged(p));
    }
    for (const auto& p : programs) {
      const bool present = files.exists(live(p));
      had_live.push_back(present);
      if (!present) continue;
      // The backup is copied rather than renamed, so the live name keeps a whole program until the
      // rename below.
      files.remove(old(p));
      files.copy_file(live(p), old(p));
    }
  } catch (const std::exception& e) {
    drop_staged();
    throw UpdateError(e.what());
  }

  // Renames in order. When rename i fails, programs 0 to i−1 are rolled back, each by renaming its
  // .old over it or by removing it when nothing was there before; errors during the rollback are
  // swallowed so the first error is the one thrown.
  for (size_t i = 0; i < programs.size(); ++i) {
    try {
      files.rename(staged(programs[i]), live(programs[i]));
    } catch (const std::exception& e) {
      for (size_t k = 0; k < i; ++k) {
        try {
          if (had_live[k]) {
            files.rename(old(programs[k]), live(programs[k]));
          } else {
            files.remove(live(programs[k]));
          }
        } catch (const std::exception&) {
        }
      }
      drop_staged();
      throw UpdateError(e.what());
    }
  }
}

}  // namespace korvane::update
