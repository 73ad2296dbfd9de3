#include "sync/sync_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.h"

namespace korvane::sync {
namespace {

// Few iterations: the derivation's cost is not what is tested.
constexpr int kFast = 1000;

// Two machines with the same passphrase and the account's salt open each other's items; a
// different passphrase, another salt or an altered text opens nothing.
TEST(SyncKeyTest, OnlyTheSamePassphraseAndSaltOpenWhatWasSealed) {
  const Json payload{{"content", "deploys go through the blue-green switch"},
                     {"topic_tags", {"deploy"}},
                     {"importance", 0.7}};
  const SyncKey first{derive_sync_key("correct-horse", "salt-of-account", kFast), "a"};
  const std::string sealed = seal_for_sync(first, payload);
  EXPECT_EQ(sealed.find("blue-green"), std::string::npos);

  const SyncKey second{derive_sync_key("correct-horse", "salt-of-account", kFast), "b"};
  ASSERT_TRUE(open_from_sync(second, sealed));
  EXPECT_EQ(*open_from_sync(second, sealed), payload);

  struct Case {
    const char* what;
    SyncKey key;
    std::string text;
  };
  std::string altered = sealed;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  const Case refused[] = {
      {"other passphrase", {derive_sync_key("wrong-horse", "salt-of-account", kFast), "c"}, sealed},
      {"other salt", {derive_sync_key("correct-horse", "salt-of-other", kFast), "c"}, sealed},
      {"altered text", second, altered},
      {"not base64", second, "not base64!"},
  };
  for (const Case& c : refused) EXPECT_FALSE(open_from_sync(c.key, c.text)) << c.what;
}

// The key file is private, keeps the machine's identifier across sign-ins, and a damaged
// file counts as no key.
TEST(SyncKeyTest, KeyFileIsPrivateAndKeepsTheMachineIdentifier) {
  testing::TempDir dir;
  const std::filesystem::path home = dir.path() / ".korvane";
  EXPECT_FALSE(load_sync_key(home));
  const SyncKey saved = save_sync_key(home, derive_sync_key("one", "salt", kFast));
  struct stat st {};
  ASSERT_EQ(::stat((home / SYNC_KEY_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const SyncKey again = save_sync_key(home, derive_sync_key("two", "salt", kFast));
  EXPECT_EQ(again.device_id, saved.device_id);
  ASSERT_TRUE(load_sync_key(home));
  EXPECT_EQ(load_sync_key(home)->key, again.key);

  std::ofstream(home / SYNC_KEY_FILE) << "{\"key\": 5}";
  EXPECT_FALSE(load_sync_key(home));
}

}  // namespace
}  // namespace korvane::sync
