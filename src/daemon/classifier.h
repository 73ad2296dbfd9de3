// The conversation classifier: decides from fixed patterns and keyword lists alone whether a
// stretch of conversation holds something durable enough to remember, and if so its scope
// ("global" facts about the user, or "project" facts), language, topic tags, importance and
// a condensed form. Asked after every assistant turn, so it uses no model, no database, no
// network and no lock. The caller follows a positive answer with its own remember call.
//
// classify_text is pure and may run on any thread (the patterns are compiled once, on first
// use, and shared read-only). The route runs on the engine loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace korvane::daemon {

class DaemonApp;

// Texts shorter than this (in code points, after trimming) are trivial.
inline constexpr size_t CLASSIFY_MIN_LENGTH = 20;
// The suggested content is cut to this many code points (then back to the last blank).
inline constexpr size_t CLASSIFY_SUMMARY_LIMIT = 600;
inline constexpr size_t CLASSIFY_SUMMARY_SENTENCES = 2;

// The decision for an empty text: {"worth_remembering": false, "reason": "empty"}.
Json empty_decision();

// The decision for `text` (trimmed here as well), one of (keys in this order):
//   {"worth_remembering": false, "reason": "trivial", "language"}
//   {"worth_remembering": false, "reason": "no_trigger_matched", "language"}
//   {"worth_remembering": true, "scope", "language", "topic_tags", "importance",
//    "suggested_content"}
// Matching ignores case with Unicode word boundaries and case folding. An empty text
// answers empty_decision(). Never throws.
Json classify_text(std::string_view text);

// The decision a request body asks for: an empty body, or `text` missing or null, counts as
// empty; nullopt
// when the body is not a JSON object or `text` is not a string. Pure.
std::optional<Json> classify_body(std::string_view body);

// POST /tools/classify: bearer token required; {"success": true, "data": <decision>}; a
// body that is not a JSON object, or a `text` that is not a string, answers 400.
void add_classify_route(DaemonApp& app);

}  // namespace korvane::daemon
