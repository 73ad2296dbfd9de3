#include "base/environment.h"

#include <cstdlib>

namespace korvane {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  // The one place that reads the process environment.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

const Environment& process_environment_seam() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace korvane
