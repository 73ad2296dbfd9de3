/*
 * Checks that, without a reachable session bus, the platform credential store still comes back but
 * as unusable and without waiting long, and that the absent store rejects every read and write
 * with CredentialStoreError.
 */
#include "crypto/credential_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvane {
namespace {

// Timed: answering within its probe's limit, not hanging on an absent service, is the point.
TEST(CredentialStoreTimingTest, WithoutASecretServiceTheStoreIsUnusableAndAnswersQuickly) {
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
    MapEnvironment env;
    // A null address leaves the variable unset; the other cases set it empty or to a socket that
    // does not exist.
    if (c.address) env.values()[SESSION_BUS_VARIABLE] = c.address;
    auto start = std::chrono::steady_clock::now();
    // 500 is the probe limit passed in; each case must return in under 2 seconds.
    auto store = make_platform_credential_store(env, 500);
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
