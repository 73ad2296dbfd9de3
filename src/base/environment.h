// The process environment as an interface, so tests decide what a component sees of it
// (provider keys, the home directory, the default project). Components read it through
// the engine's seam (engine_env(engine) in foundation/seams.h), never with getenv.
// ProcessEnvironment reads the real environment (any thread, no state); MapEnvironment is
// the fake.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvane {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nothing when it is not set (an empty value counts as set).
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The value when set and not empty, else `fallback`.
  std::string get_or(const std::string& name, const std::string& fallback) const {
    auto v = get(name);
    return v && !v->empty() ? *v : fallback;
  }
};

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

class MapEnvironment : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string>& values() { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// The process's own environment (a ProcessEnvironment).
const Environment& process_environment_seam();

}  // namespace korvane
