// File-system fakes: FailingFileSystem wraps another FileSystem (normally a RealFileSystem
// over a temp directory) and makes chosen calls fail with IoError, so the failure paths of
// backups, snapshots, self-update and annihilation are tests. Test thread only.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/file_system.h"

namespace korvane::testing {

class FailingFileSystem : public FileSystem {
 public:
  explicit FailingFileSystem(FileSystem& inner) : inner_(inner) {}

  // From now on the `nth` call (1 = the next one; 0 = every one) of `operation` ("read_file",
  // "write_file", "rename", "copy_file", "remove", "remove_all", "create_directories",
  // "list_directory", "file_size") whose path contains `fragment` throws IoError without
  // reaching the inner file system.
  void fail(const std::string& operation, std::string fragment = "", int nth = 1) {
    rules_.push_back(Rule{operation, std::move(fragment), nth, 0});
  }
  void clear() { rules_.clear(); }
  // Calls that reached this object (failed or not), per operation.
  int calls(const std::string& operation) const {
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
  }

  std::optional<std::string> read_file(const std::filesystem::path& path) override {
    check("read_file", path);
    return inner_.read_file(path);
  }
  void write_file(const std::filesystem::path& path, std::string_view content,
                  bool secret = false) override {
    check("write_file", path);
    inner_.write_file(path, content, secret);
  }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    check("rename", from, &to);
    inner_.rename(from, to);
  }
  void copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    check("copy_file", from, &to);
    inner_.copy_file(from, to);
  }
  bool remove(const std::filesystem::path& path) override {
    check("remove", path);
    return inner_.remove(path);
  }
  uint64_t remove_all(const std::filesystem::path& path) override {
    check("remove_all", path);
    return inner_.remove_all(path);
  }
  void create_directories(const std::filesystem::path& dir) override {
    check("create_directories", dir);
    inner_.create_directories(dir);
  }
  bool exists(const std::filesystem::path& path) override { return inner_.exists(path); }
  std::vector<std::filesystem::path> list_directory(const std::filesystem::path& dir) override {
    check("list_directory", dir);
    return inner_.list_directory(dir);
  }
  uint64_t file_size(const std::filesystem::path& path) override {
    check("file_size", path);
    return inner_.file_size(path);
  }

 private:
  struct Rule {
    std::string operation;
    std::string fragment;
    int nth;
    int seen;
  };
  void check(const std::string& operation, const std::filesystem::path& path,
             const std::filesystem::path* other = nullptr) {
    ++calls_[operation];
    for (auto& rule : rules_) {
      if (rule.operation != operation) continue;
      const bool matches = rule.fragment.empty() ||
                           path.string().find(rule.fragment) != std::string::npos ||
                           (other && other->string().find(rule.fragment) != std::string::npos);
      if (!matches) continue;
      ++rule.seen;
      if (rule.nth == 0 || rule.seen == rule.nth) {
        throw IoError("injected failure: " + operation + " " + path.string());
      }
    }
  }
  FileSystem& inner_;
  std::vector<Rule> rules_;
  std::map<std::string, int> calls_;
};

}  // namespace korvane::testing
