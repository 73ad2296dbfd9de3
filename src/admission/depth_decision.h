// The depth decision: stage 3 of admission. Decides how deeply content that survived the
// triviality and duplicate checks is kept: its importance, detail level ("full", "summary",
// "key_only"), a refined category, a retention period and, for the shorter levels, a
// summary or key points. With a language-model provider configured (by the user's own API
// key) the provider is asked with one fixed prompt; otherwise, and whenever that call fails
// in any way, a local heuristic decides.
//
// Engine-loop only. The provider request runs on the worker pool through the engine's
// HttpClient and is awaited, so the loop keeps serving meanwhile. API keys never reach a
// log line or an error text.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json_writer.h"

namespace korvane {
class Engine;
struct Settings;
}  // namespace korvane

namespace korvane::admission {

// Provider names (they appear in traces, answers and metrics; must not change).
inline constexpr std::array<std::string_view, 6> SUPPORTED_PROVIDERS = {
    "claude", "openai", "gemini", "grok", "deepseek", "local"};
inline constexpr std::string_view kProviderLocal = "local";
inline constexpr std::string_view kLocalReasoning = "local heuristic (no AI provider configured)";
// Time-out of a provider request (connect and transfer), in seconds.
inline constexpr double kProviderTimeoutSeconds = 15.0;
// Characters of the content sent in the prompt.
inline constexpr size_t kPromptContentLimit = 2000;

struct DepthDecision {
  double importance = 0.5;  // by the prompt's contract 0.0 to 1.0; not clamped
  std::string detail_level = "full";
  std::string category = "general";
  int64_t retention_days = 90;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> key_points;
  std::string reasoning;
  std::string provider = "local";
  double cost_estimate = 0.0;

  // {"importance", "detail_level", "category", "retention_days", "summary", "key_points",
  //  "reasoning", "provider", "cost_estimate" (rounded to six decimals)}.
  Json to_dict() const;
};

// Where the provider choice and the API keys are read. The process environment unless a
// test installs another with engine.set_service<ProviderEnvironment>(...).
class ProviderEnvironment {
 public:
  virtual ~ProviderEnvironment() = default;
  // The variable's value; nullopt when it is not set (an empty value counts as set).
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

class ProcessProviderEnvironment : public ProviderEnvironment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

class MapProviderEnvironment : public ProviderEnvironment {
 public:
  MapProviderEnvironment() = default;
  explicit MapProviderEnvironment(std::map<std::string, std::string> values)
      : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override;
  std::map<std::string, std::string>& values() { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// The engine's installed ProviderEnvironment, else the process environment.
const ProviderEnvironment& provider_environment(Engine& engine);

// DEPTH_DECISION_PROMPT filled in one pass: the first 2000 characters of `content`, the
// category, and the hint as Python writes a float (0.5, 1.0, 0.7999999999999999). Text in
// the content that looks like a placeholder is sent as it stands.
std::string build_depth_prompt(std::string_view content, std::string_view category,
                               double importance_hint);

// The provider named by the first non-empty key variable: ANTHROPIC_API_KEY "claude",
// OPENAI_API_KEY "openai", GOOGLE_API_KEY or GEMINI_API_KEY "gemini", GROK_API_KEY or
// XAI_API_KEY "grok", DEEPSEEK_API_KEY "deepseek"; none gives "local".
std::string get_configured_provider(const ProviderEnvironment& env);
std::string get_configured_provider(Engine& engine);

// The request for one of the five providers, with `key` as its API key and the provider's
// base URL from the settings. Returns nullopt for a name outside the five. The URL of the
// Gemini request carries the key: it must never be logged.
std::optional<HttpRequest> build_provider_request(const Settings& settings,
                                                  std::string_view provider, const std::string& key,
                                                  const std::string& prompt);

// Turns a provider's HTTP answer into a decision: 2xx status, JSON body, the answer text at
// the provider's path, that text a JSON object, its members of the right types. On failure
// returns nullopt and sets `error` to a description that never holds the key or the URL.
std::optional<DepthDecision> parse_provider_response(std::string_view provider,
                                                     const HttpResponse& response,
                                                     std::string& error);

// The local heuristic; pure and synchronous. The pipeline calls it directly when told to
// skip the provider.
DepthDecision _local_depth_decision(std::string_view content, std::string_view category,
                                    double importance_hint);

// The decision for `content`. `provider` (when given) names the provider; otherwise
// KORVANE_AI_PROVIDER when set (even empty), else the detected provider. "local" decides
// locally; an unknown name logs a warning and decides locally; a failed provider call
// (transport, status, body, wrong-typed member, a plain-http base URL that is not loopback)
// logs one warning and decides locally. Never fails. `timeout_seconds` bounds the provider
// request (connect and transfer); callers other than tests keep the default.
boost::asio::awaitable<DepthDecision> get_depth_decision(
    Engine& engine, std::string content, std::string category, double importance_hint,
    std::optional<std::string> provider = std::nullopt,
    double timeout_seconds = kProviderTimeoutSeconds);

}  // namespace korvane::admission
