// A conversation text for the classifier benchmarks.
#pragma once

#include <string>

namespace korvane::bench {

// About `bytes` of ordinary English conversation with a project trigger at the end, so
// every pattern scans the whole text before the decision.
inline std::string conversation(size_t bytes) {
  const std::string sentence =
      "We went through the failing job again and looked at the logs from the night run. ";
  std::string text;
  while (text.size() + sentence.size() < bytes - 40) text += sentence;
  text += "In the end we decided to use sqlite.";
  return text;
}

}  // namespace korvane::bench
