// The conversation classifier: decides from fixed patterns and keyword lists alone whether a
// stretch of conversation holds something durable enough to remember, and if so its scope
// ("global" facts about the user, or "project" facts), language, topic tags, importance and
// a condensed form. Asked after every assistant turn, so it uses no model, no database, no
// network and no lock. The caller follows a positive answer with its own remember call.
//
// classify_text is pure and may run on any thread (the patterns are compiled once, on first
// use, and shared read-only). The route runs on the engine loop, and hands large bodies to
// the worker pool.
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
// Only the first this many code points of a text are scanned.
inline constexpr size_t CLASSIFY_SCAN_LIMIT = 16 * 1024;
// Request bodies from this size on are classified on the worker pool.
inline constexpr size_t CLASSIFY_POOL_BYTES = 64 * 1024;

// The decision for an empty text: {"worth_remembering": false, "reason": "empty"}.
Json empty_decision();

// The decision for `text` (trimmed here as well), one of (keys in this order):
//   {"worth_remembering": false, "reason": "trivial", "language"}
//   {"worth_remembering": false, "reason": "no_trigger_matched", "language"}
//   {"worth_remembering": true, "scope", "language", "topic_tags", "importance",
//    "suggested_content"}
// Matching ignores case with Unicode word boundaries and case folding. An empty text
// answers empty_decision(). A text longer than CLASSIFY_SCAN_LIMIT code points is decided
// on its first CLASSIFY_SCAN_LIMIT only, and the decision then ends with "truncated": true
// and "scanned_characters": CLASSIFY_SCAN_LIMIT. Never throws.
Json classify_text(std::string_view text);

// The decision a request body asks for: an empty body, or `text` missing or null, counts as
// empty; nullopt when the body is not a JSON object or `text` is not a string. `parsed_body`,
// when given, is the body already parsed (a discarded value when it is not JSON). Pure.
std::optional<Json> classify_body(std::string_view body, const Json* parsed_body = nullptr);

// POST /tools/classify: bearer token required; {"success": true, "data": <decision>}; a
// body that is not a JSON object, or a `text` that is not a string, answers 400.
void add_classify_route(DaemonApp& app);

}  // namespace korvane::daemon
