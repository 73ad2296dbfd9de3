// Credentials of every format the airlock knows, each in a sentence an agent might remember.
// All are made up; none is a working credential.
#pragma once

#include <string>
#include <vector>

namespace korvane::testing {

struct SecretSample {
  const char* format;
  std::string secret;    // the credential itself (for an assignment: its value)
  std::string sentence;  // a memory holding it
};

inline const std::vector<SecretSample>& secret_samples() {
  static const std::vector<SecretSample> samples = {
      {"stripe test key", "sk_test_51HxQw2LkT9aBcDeFgHiJkLmNoPqRs",
       "The staging payments service uses the key sk_test_51HxQw2LkT9aBcDeFgHiJkLmNoPqRs for "
       "checkout sessions."},
      {"stripe live key", "sk_live_9vQ2mX7pL4rT8wZ1nB6cY3dF",
       "Production billing runs with sk_live_9vQ2mX7pL4rT8wZ1nB6cY3dF configured in the vault."},
      {"webhook secret", "whsec_Zq81xLmN4pR7tV2wY5bC9dF3gH6j",
       "Incoming webhooks are verified with whsec_Zq81xLmN4pR7tV2wY5bC9dF3gH6j in the handler."},
      {"github token", "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8",
       "The release workflow pushes tags using ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8 as bot."},
      {"github fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz",
       "Dependabot reads private packages with "
       "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz since March."},
      {"aws access key", "AKIAIOSFODNN7EXAMPLE",
       "Nightly exports upload to the archive bucket with access key AKIAIOSFODNN7EXAMPLE."},
      {"slack token", "xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOpQrStUvWx",
       "Deploy notifications post to the ops channel through "
       "xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOpQrStUvWx."},
      {"model provider key", "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z",
       "The summarizer worker calls the language model with "
       "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z."},
      {"google api key", "AIzaSyD4x9Qm2L7pR1tV8wZ3bN6cF0gH5jK2mQa",
       "Maps geocoding in the store locator uses AIzaSyD4x9Qm2L7pR1tV8wZ3bN6cF0gH5jK2mQa."},
      {"jwt",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
       "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "Smoke tests authenticate with the service token "
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
       "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U when they hit the gateway."},
      {"pem private key",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7yQ2n1xTzQ9kR4mP8wL3vB6cN0dF5gH2jK7\n"
       "-----END RSA PRIVATE KEY-----",
       "The SFTP deploy user authenticates with this key:\n-----BEGIN RSA PRIVATE KEY-----\n"
       "MIIEowIBAAKCAQEA7yQ2n1xTzQ9kR4mP8wL3vB6cN0dF5gH2jK7\n-----END RSA PRIVATE KEY-----\n"
       "and its host fingerprint is pinned."},
      {"password assignment", "Hunter2!vaultQ",
       "Local admin login for the reporting database is password=Hunter2!vaultQ on every "
       "developer laptop."},
      {"token assignment", "Zr7Kp2Lq9Wm4xT",
       "The metrics scraper sends token=Zr7Kp2Lq9Wm4xT as a query parameter to the exporter."},
      {"password in a url", "S3cr3tPwQ8",
       "Reporting connects through postgres://app:S3cr3tPwQ8@db.internal:5432/app for reads."},
  };
  return samples;
}

}  // namespace korvane::testing
