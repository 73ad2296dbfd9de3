#include "crypto/credential_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace korvane {
namespace {

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CredentialStore, WithoutASecretServiceTheStoreIsUnusableAndAnswersQuickly) {
  struct Case {
    const char* name;
    const char* address;
  };
  const Case cases[] = {
      {"no session bus", nullptr},
      {"empty address", ""},
      {"nobody listening", "unix:path=/nonexistent/korvane-test-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
    auto start = std::chrono::steady_clock::now();
    auto store = make_platform_credential_store(500);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->usable());
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  }
}

TEST(CredentialStore, AbsentStoreRefusesEveryCall) {
  AbsentCredentialStore store;
  EXPECT_FALSE(store.usable());
  EXPECT_THROW(store.read("korvane-daemon", "salt:x"), CredentialStoreError);
  EXPECT_THROW(store.write("korvane-daemon", "salt:x", "00"), CredentialStoreError);
}

}  // namespace
}  // namespace korvane
