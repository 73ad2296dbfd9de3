// Credentials in the airlock: every known format is found as personal data of type "secret",
// redacted whole, and masked to its first characters; prose that only talks about
// passwords and tokens is left alone.
#include "base/secrets.h"

#include <gtest/gtest.h>

#include "admission/pii_airlock.h"
#include "base/text.h"
#include "support/secret_samples.h"

namespace korvane::admission {
namespace {

using testing::secret_samples;

TEST(SecretsTest, EveryFormatIsDetectedRedactedAndMasked) {
  for (const auto& s : secret_samples()) {
    SCOPED_TRACE(s.format);
    PIIDetectionResult found = detect_pii(s.sentence);
    ASSERT_TRUE(found.pii_found);
    EXPECT_TRUE(has_secret_tag(found.pii_types)) << Json(found.pii_types).dump();
    EXPECT_TRUE(contains_secret(s.sentence));

    // The span is the credential itself (an assignment's value, not its name).
    auto spans = find_secrets(s.sentence);
    ASSERT_EQ(spans.size(), 1u);
    const long secret_len = static_cast<long>(cp_len(s.secret));
    EXPECT_EQ(spans[0].second - spans[0].first, secret_len);

    for (const std::string& out : {strip_secrets(s.sentence), strip_pii(s.sentence)}) {
      EXPECT_EQ(out.find(s.secret), std::string::npos) << out;
      EXPECT_NE(out.find("[SECRET]"), std::string::npos) << out;
      EXPECT_FALSE(contains_secret(out)) << out;
    }

    const std::string masked = mask_secrets(s.sentence);
    const size_t shown = std::min<size_t>(SECRET_SHOWN_CHARS, cp_len(s.secret) / 3);
    EXPECT_NE(masked.find(cp_cut(s.secret, shown) + "\u2026[secret]"), std::string::npos) << masked;
    EXPECT_EQ(masked.find(s.secret), std::string::npos) << masked;
    EXPECT_FALSE(contains_secret(masked)) << masked;
  }
}

TEST(SecretsTest, MaskKeepsTenCharactersOfALongKeyAndAThirdOfAShortOne) {
  EXPECT_EQ(mask_secrets("key sk_test_51HxQw2LkT9aBcDeFgHiJkLmNoPqRs here"),
            "key sk_test_51\u2026[secret] here");
  EXPECT_EQ(mask_secrets("password=hunter22"), "password=hu\u2026[secret]");
}

TEST(SecretsTest, ProseAboutCredentialsIsNotASecret) {
  for (const char* text : {
           "Rotate the password every 90 days and never commit tokens.",
           "password: see the team vault",
           "The token expires after fifteen minutes.",
           "We moved from sk_live keys to restricted keys.",
           "Use the desk-booking-service-config repository for office seats.",
           "AKIA prefixes mark long-term AWS access keys.",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(contains_secret(text));
    EXPECT_FALSE(has_secret_tag(detect_pii(text).pii_types));
    EXPECT_EQ(mask_secrets(text), text);
  }
}

TEST(SecretsTest, JsonValuesAreRedactedAtAnyDepthKeysLeftAlone) {
  Json value{{"token=abcd1234", {{"list", {"ok", "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8"}}}},
             {"n", 3}};
  strip_secrets_in_place(value);
  EXPECT_EQ(value, (Json{{"token=abcd1234", {{"list", {"ok", "[SECRET]"}}}}, {"n", 3}}));
}

}  // namespace
}  // namespace korvane::admission
