// The wire formats of the five language-model providers the depth decision may ask: each
// provider's endpoint, model, headers and body for one prompt, where its answer text sits
// in the reply, and how that answer becomes a DepthDecision. Also where each provider's API
// key is read. Pure functions; any thread. API keys never reach an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admission/depth_decision.h"
#include "base/environment.h"
#include "base/http_client.h"

namespace korvane {
struct Settings;
}  // namespace korvane

namespace korvane::admission {

// Whether `name` is one of the five providers ("claude", "openai", "gemini", "grok",
// "deepseek"); "local" is not one of them.
bool is_known_provider(std::string_view name);

// The provider's API key from its variables (the first non-empty of them); "" when none.
std::string provider_key(const Environment& env, std::string_view provider);

// The provider named by the first non-empty key variable: ANTHROPIC_API_KEY "claude",
// OPENAI_API_KEY "openai", GOOGLE_API_KEY or GEMINI_API_KEY "gemini", GROK_API_KEY or
// XAI_API_KEY "grok", DEEPSEEK_API_KEY "deepseek"; none gives "local".
std::string get_configured_provider(const Environment& env);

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

// `text` with every occurrence of `key`, plain or percent-encoded as in a URL, replaced by
// "***".
std::string scrub_key(std::string text, const std::string& key);

}  // namespace korvane::admission
