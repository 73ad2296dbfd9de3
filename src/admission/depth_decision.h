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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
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
// The longest provider answer read (the decision is a few hundred tokens); a longer one is
// cut off there and counts as a failed call.
inline constexpr size_t kProviderAnswerBytes = 1024 * 1024;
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
  Json to_json() const;
};

// Where the provider choice and the API keys are read: the engine's Environment seam
// (engine_env), so a test installs engine.set_service<Environment>(MapEnvironment{...}).
using ProviderEnvironment = Environment;
using ProcessProviderEnvironment = ProcessEnvironment;
using MapProviderEnvironment = MapEnvironment;

// engine_env(engine): the installed Environment, else the process environment.
const ProviderEnvironment& provider_environment(Engine& engine);

// DEPTH_DECISION_PROMPT filled in one pass: the first 2000 characters of `content`, the
// category, and the hint as Python writes a float (0.5, 1.0, 0.7999999999999999). Text in
// the content that looks like a placeholder is sent as it stands.
std::string build_depth_prompt(std::string_view content, std::string_view category,
                               double importance_hint);

// get_configured_provider(env) (provider_wire.h) with the engine's environment.
std::string get_configured_provider(Engine& engine);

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
