// An in-memory credential store for tests: entries in a map, with switches that make reads
// or writes fail the way a locked or refusing keyring does. Thread-safe (the engine calls
// it from the worker pool).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "crypto/credential_store.h"

namespace korvane::testing {

class FakeCredentialStore : public CredentialStore {
 public:
  bool usable() const override { return true; }

  std::optional<std::string> read(const std::string& service, const std::string& entry) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_reads_) throw CredentialStoreError("keyring locked");
    auto it = entries_.find({service, entry});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void write(const std::string& service, const std::string& entry,
             const std::string& value) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (fail_writes_) throw CredentialStoreError("keyring refused the write");
    entries_[{service, entry}] = value;
  }

  void put(const std::string& service, const std::string& entry, const std::string& value) {
    std::lock_guard lock(mu_);
    entries_[{service, entry}] = value;
  }
  std::optional<std::string> get(const std::string& service, const std::string& entry) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, entry});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void set_fail_reads(bool v) {
    std::lock_guard lock(mu_);
    fail_reads_ = v;
  }
  void set_fail_writes(bool v) {
    std::lock_guard lock(mu_);
    fail_writes_ = v;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace korvane::testing
