// Small generated BERT models for tests: written, and encoded as the numpy reference does,
// by tests/support/bert_reference.py run with Debian's /usr/bin/python3 (which has numpy).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::testing {

inline std::string bert_reference_script() {
  return std::string(KORVANE_SOURCE_DIR) + "/tests/support/bert_reference.py";
}

// Whether the reference can run (python3 with numpy at /usr/bin/python3).
inline bool numpy_available() {
  return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

// Writes a model into `dir` (options as the script takes them, e.g. "--dtype f16").
// Returns false when the script failed.
inline bool write_bert_model(const std::filesystem::path& dir, const std::string& options = "") {
  const std::string cmd =
      "/usr/bin/python3 " + bert_reference_script() + " write '" + dir.string() + "' " + options;
  return std::system(cmd.c_str()) == 0;
}

// The reference's {"ids": [[...]], "vectors": [[...]]} for `texts`; null on failure.
inline nlohmann::json reference_encode(const std::filesystem::path& dir,
                                       const std::vector<std::string>& texts) {
  const auto input = dir / "reference_input.json";
  {
    std::ofstream out(input);
    out << nlohmann::json(texts).dump();
  }
  const std::string cmd = "/usr/bin/python3 " + bert_reference_script() + " encode '" +
                          dir.string() + "' < '" + input.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return nullptr;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  if (pclose(pipe) != 0) return nullptr;
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace korvane::testing
