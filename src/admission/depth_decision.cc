/*
 * Decides how deeply admitted content is kept by asking a language-model provider with one fixed
 * prompt, or by a local heuristic. get_depth_decision resolves a provider name, builds the prompt
 * around the content, runs the request through the engine's HttpClient on the worker pool and
 * parses the answer into a DepthDecision. Every failure route (an unknown name, a plain-http URL
 * that is not loopback, no client, a thrown transport error, an unparseable answer) ends in the
 * local heuristic. Routes that reach the provider stage go through local_fallback, which first
 * scrubs the API key from the logged error. The heuristic picks a detail level from the hint, the
 * category and the word count, then builds a summary or key points from the text.
 */
#include "admission/depth_decision.h"

#include <cmath>
#include <exception>
#include <utility>

#include "admission/provider_wire.h"
#include "base/async.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/seams.h"
#include "foundation/settings.h"

namespace korvane::admission {

namespace {

// DEPTH_DECISION_PROMPT, cut at its three placeholders ({content}, {category},
// {importance_hint}); filling is one pass of concatenation, so text inside the content is
// never taken for a placeholder.
constexpr std::string_view kPromptHead =
    "You are a memory importance evaluator for a software development AI assistant.\n"
    "\n"
    "Analyze the following content and decide how it should be stored in long-term memory.\n"
    "\n"
    "Content to evaluate:\n"
    "---\n";
// The prompt is assembled from the head, the content, this piece, the category, the next piece,
// the hint and the tail, in that order.
constexpr std::string_view kPromptAfterContent =
    "\n"
    "---\n"
    "\n"
    "Context category (from heuristic): ";
constexpr std::string_view kPromptAfterCategory = "\nHeuristic importance hint: ";
constexpr std::string_view kPromptTail =
    "\n"
    "\n"
    "Respond ONLY with a JSON object (no markdown, no explanation):\n"
    "{\n"
    "  \"importance\": <float 0.0-1.0>,\n"
    "  \"detail_level\": \"<full|summary|key_only>\",\n"
    "  \"category\": "
    "\"<architecture|bug_fix|configuration|security|preference|performance|documentation|"
    "general>\",\n"
    "  \"retention_days\": <integer 7-365>,\n"
    "  \"summary\": \"<one-line summary if detail_level is summary or key_only, else null>\",\n"
    "  \"key_points\": [<list of key points if detail_level is key_only, else null>],\n"
    "  \"reasoning\": \"<brief explanation of your decision>\"\n"
    "}\n"
    "\n"
    "Guidelines:\n"
    "- importance 0.9-1.0: Architectural decisions, critical bug fixes, security issues\n"
    "- importance 0.6-0.8: Configuration changes, preferences, moderate decisions\n"
    "- importance 0.3-0.5: General context, minor details\n"
    "- importance 0.0-0.2: Should not have reached this stage\n"
    "\n"
    "- detail_level \"full\": Store entire content (architectural decisions, complex bug "
    "fixes)\n"
    "- detail_level \"summary\": Store a condensed version (long discussions, verbose "
    "explanations)\n"
    "- detail_level \"key_only\": Store only key facts (configuration values, simple "
    "preferences)\n";

// Looked up by linear scan. A category not in the table, such as "misc" or an empty string, gets
// 90 days, while "general" gets only 30.
int64_t local_retention(std::string_view category) {
  static const std::array<std::pair<std::string_view, int64_t>, 8> table = {{
      {"architecture", 365},
      {"security", 365},
      {"bug_fix", 180},
      {"performance", 180},
      {"configuration", 90},
      {"preference", 365},
      {"documentation", 90},
      {"general", 30},
  }};
  for (const auto& [name, days] : table)
    if (name == category) return days;
  return 90;
}

// The key is scrubbed from the description before logging, so a transport error that echoes the
// key never reaches the warning line.
DepthDecision local_fallback(std::string_view provider, std::string description,
                             const std::string& key, std::string_view content,
                             std::string_view category, double importance_hint) {
  description = scrub_key(std::move(description), key);
  named_logger<"korvane.ima.ai_bridge">()->warn("AI Bridge error ({}): {}. Falling back to local.",
                                                provider, description);
  return _local_depth_decision(content, category, importance_hint);
}

}  // namespace

// An absent summary or key_points is written as JSON null rather than being left out, so the
// object always has all nine members.
Json DepthDecision::to_json() const {
  Json d = Json::object();
  d["importance"] = importance;
  d["detail_level"] = detail_level;
  d["category"] = category;
  d["retention_days"] = retention_days;
  d["summary"] = summary ? Json(*summary) : Json(nullptr);
  if (key_points) {
    Json points = Json::array();
    for (const auto& p : *key_points) points.push_back(p);
    d["key_points"] = std::move(points);
  } else {
    d["key_points"] = nullptr;
  }
  d["reasoning"] = reasoning;
  d["provider"] = provider;
  d["cost_estimate"] = py_round(cost_estimate, 6);
  return d;
}

const ProviderEnvironment& provider_environment(Engine& engine) { return engine_env(engine); }

std::string build_depth_prompt(std::string_view content, std::string_view category,
                               double importance_hint) {
  std::string prompt;
  // The 256 spare bytes cover the category and the hint. When the content is later cut to the
  // limit, the reservation is merely larger than needed.
  prompt.reserve(kPromptHead.size() + kPromptTail.size() + content.size() + 256);
  prompt += kPromptHead;
  // Only the first kPromptContentLimit characters are sent, so a long text adds at most 2000
  // characters to the prompt.
  prompt += cp_cut(content, kPromptContentLimit);
  prompt += kPromptAfterContent;
  prompt += category;
  prompt += kPromptAfterCategory;
  prompt += py_float_repr(importance_hint);
  prompt += kPromptTail;
  return prompt;
}

std::string get_configured_provider(Engine& engine) {
  return get_configured_provider(provider_environment(engine));
}

DepthDecision _local_depth_decision(std::string_view content, std::string_view category,
                                    double importance_hint) {
  const size_t words = py_word_count(content);
  DepthDecision d;
  if (importance_hint >= 0.8 || category == "architecture" || category == "security") {
    d.detail_level = "full";
  } else if (words > 300) {
    d.detail_level = "summary";
  } else if (importance_hint <= 0.4 || category == "configuration" || category == "preference") {
    d.detail_level = "key_only";
  } else {
    d.detail_level = "full";
  }
  // Retention depends on the category only, whatever detail level was chosen.
  d.retention_days = local_retention(category);

  if (d.detail_level == "summary") {
    // Newlines become spaces so that a sentence break spanning lines still splits on ". ". For
    // example, "Use A. Then B. Finally C" keeps "Use A" and "Then B", which are rejoined as "Use
    // A. Then B" and given a final dot.
    std::string flat(content);
    for (char& c : flat)
      if (c == '\n') c = ' ';
    std::vector<std::string> pieces = py_split(flat, ". ");
    if (pieces.size() > 2) pieces.resize(2);
    std::string summary = py_strip(py_join(pieces, ". "));
    if (!summary.ends_with('.')) summary += '.';
    d.summary = std::move(summary);
  } else if (d.detail_level == "key_only") {
    std::vector<std::string> points;
    // Lines are stripped. Empty lines and lines of 200 or more characters are skipped, and at most
    // 10 are kept. If every line is skipped, key_points is an empty list rather than nullopt.
    for (const std::string& line : py_split(py_strip(content), "\n")) {
      std::string trimmed = py_strip(line);
      if (trimmed.empty() || cp_len(trimmed) >= 200) continue;
      points.push_back(std::move(trimmed));
      if (points.size() == 10) break;
    }
    d.key_points = std::move(points);
  }

  // The heuristic does not refine anything: importance is the hint unchanged and the category is
  // echoed back.
  d.importance = importance_hint;
  d.category = std::string(category);
  d.reasoning = std::string(kLocalReasoning);
  d.provider = std::string(kProviderLocal);
  d.cost_estimate = 0.0;
  return d;
}

asio::awaitable<DepthDecision> get_depth_decision(Engine& engine, std::string content,
                                                  std::string category, double importance_hint,
                                                  std::optional<std::string> provider,
                                                  double timeout_seconds) {
  // Precedence is the explicit argument, then KORVANE_AI_PROVIDER whenever it is set (even empty),
  // then the detected provider.
  const ProviderEnvironment& env = provider_environment(engine);
  std::string name;
  if (provider) {
    name = *provider;
  } else if (auto explicit_name = env.get("KORVANE_AI_PROVIDER")) {
    name = *explicit_name;
  } else {
    name = get_configured_provider(env);
  }

  if (name == kProviderLocal) co_return _local_depth_decision(content, category, importance_hint);
  if (!is_known_provider(name)) {
    named_logger<"korvane.ima.ai_bridge">()->warn("Unknown provider '{}', falling back to local",
                                                  name);
    co_return _local_depth_decision(content, category, importance_hint);
  }

  // The key is also passed to every later local_fallback, so any error text built from the request
  // can be scrubbed of it.
  const std::string key = provider_key(env, name);
  std::optional<HttpRequest> request = build_provider_request(
      engine.get_settings(), name, key, build_depth_prompt(content, category, importance_hint));
  request->timeout_seconds = timeout_seconds;
  // A key travels only over TLS, or to a loopback fake of the provider.
  if (!(request->url.starts_with("https://") ||
        (request->url.starts_with("http://") && is_loopback_url(request->url)))) {
    co_return local_fallback(name, "base URL must use https", key, content, category,
                             importance_hint);
  }
  // The client is looked up on every call, so a test can install or remove one between calls.
  HttpClient* client = engine.find_service<HttpClient>();
  if (!client) {
    co_return local_fallback(name, "no HTTP client installed", key, content, category,
                             importance_hint);
  }

  HttpResponse response;
  std::string failure;
  try {
    // The request stays in this frame while the pool works on it; the lambda only points at
    // it (a lambda owning non-trivial captures is destroyed twice by this compiler's
    // coroutine lowering).
    const HttpRequest& req = *request;
    response = co_await run_on_pool(engine.pool(), [client, &req] { return client->perform(req); });
  } catch (const std::exception& e) {
    // The exception text is only recorded here; the fallback runs after the try block.
    failure = std::string("request failed: ") + e.what();
  }
  if (!failure.empty())
    co_return local_fallback(name, failure, key, content, category, importance_hint);

  std::string error;
  // On failure the parser leaves its reason in `error`, which then becomes the warning text.
  std::optional<DepthDecision> decision = parse_provider_response(name, response, error);
  if (!decision) co_return local_fallback(name, error, key, content, category, importance_hint);
  named_logger<"korvane.ima.ai_bridge">()->debug(
      "AI depth decision from {}: importance={}, detail_level={}", name,
      py_format_fixed(decision->importance, 2), decision->detail_level);
  co_return std::move(*decision);
}

}  // namespace korvane::admission
