/*
 * Classifies a text against fixed, case-insensitive regular expressions that are compiled once
 * into a shared table. Short or greeting-like texts are trivial. Global triggers about the user
 * are tried before project triggers, and the first group with any match sets the scope, the tags
 * and the highest importance. classify_text trims and caps the scanned text, classify_scanned
 * builds the decision with a language guess and a two-sentence summary, and classify_body pulls
 * `text` out of a JSON body. The route runs classify_body inline for small bodies and on the
 * engine's worker pool for bodies of CLASSIFY_POOL_BYTES or more.
 */
#include "daemon/classifier.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/async.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/text.h"
#include "daemon/app.h"
#include "daemon/router.h"

namespace korvane::daemon {

namespace {

// A pattern whose match adds `tag` to the decision and raises its importance to at least
// `importance`.
struct Trigger {
  Regex regex;
  const char* tag;
  double importance;
};

// A keyword pattern that marks the text as language `code`; hints are tried in table order and the
// first match wins.
struct Hint {
  Regex regex;
  const char* code;
};

struct Patterns {
  std::vector<Trigger> global;
  std::vector<Trigger> project;
  std::vector<Hint> languages;
  std::vector<Regex> trivial;
  // The lookbehind splits at the whitespace after ., ! or ?, so each sentence keeps its own
  // punctuation.
  Regex sentence_break{R"((?<=[.!?])\s+)"};
};

Trigger trigger(const char* pattern, const char* tag, double importance) {
  return Trigger{Regex(pattern, Regex::kIgnoreCase), tag, importance};
}

// Compiled once (thread-safe static initialisation) and shared read-only.
const Patterns& patterns() {
  static const Patterns p = [] {
    Patterns out;
    out.global.push_back(
        trigger(R"(\b(i am|i'?m|my name is|i work as|i'?m a|i'?m an)\b)", "identity", 0.95));
    out.global.push_back(
        trigger(R"(\b(i prefer|i like|i hate|i want|i don'?t want|i never|i always)\b)",
                "preference", 0.9));
    out.global.push_back(
        trigger(R"(\b(speak|speaks|language|native|mother tongue)\b)", "language", 0.9));
    out.global.push_back(
        trigger(R"(\b(timezone|time zone|i live|i'?m in|located in)\b)", "location", 0.85));
    out.global.push_back(
        trigger(R"(\b(my (work|coding|writing) style|how i (work|code|write))\b)", "style", 0.9));
    // Bare "always" or "never" anywhere matches this trigger, so any text containing either word
    // is scoped global.
    out.global.push_back(trigger(R"(\b(remember (about )?me|always|never|across all projects)\b)",
                                 "user-rule", 0.95));

    out.project.push_back(
        trigger(R"(\b(decide|decided|chose|using|switching to|let'?s use)\b)", "decision", 0.85));
    out.project.push_back(trigger(R"(\b(architecture|architectural|schema|api design|interface)\b)",
                                  "architecture", 0.9));
    out.project.push_back(
        trigger(R"(\b(database|postgres|sqlite|mysql|mongo|redis)\b)", "database", 0.75));
    out.project.push_back(
        trigger(R"(\b(framework|library|package|dependency)\b)", "dependency", 0.7));
    out.project.push_back(trigger(R"(\b(bug|fix|issue|root cause|workaround)\b)", "bugfix", 0.8));
    out.project.push_back(trigger(
        R"(\b(config|configuration|setting|environment variable|env var)\b)", "config", 0.7));
    out.project.push_back(
        trigger(R"(\b(deploy|deployment|release|production|staging)\b)", "deployment", 0.7));
    out.project.push_back(trigger(R"(\b(refactor|migrate|migration|rewrite)\b)", "refactor", 0.75));
    out.project.push_back(trigger(R"(\b(plan|roadmap|next step|todo|sprint)\b)", "planning", 0.65));
    out.project.push_back(
        trigger(R"(\b(test|testing|smoke test|integration test|e2e)\b)", "testing", 0.6));

    // Order matters: a text containing both "ich" and "mais" reports "de", because German is
    // checked before French.
    const std::pair<const char*, const char*> hints[] = {
        {R"(\b(çünkü|ama|değil|şey|nasıl|nedir|şimdi|sonra|bence|benim|senin|gibi|yapıyorum|)"
         R"(yaparım|olmalı|olur|olmaz|tamam|evet|hayır|teşekkür|kardeş)\b)",
         "tr"},
        {R"(\b(ich|du|sie|wir|nicht|haben|sein|werden|aber|weil)\b)", "de"},
        {R"(\b(je|tu|nous|vous|n'est|c'est|parce que|mais|aussi)\b)", "fr"},
        {R"(\b(yo|tú|nosotros|porque|pero|también|esta|este)\b)", "es"},
    };
    for (const auto& [pattern, code] : hints) {
      out.languages.push_back(Hint{Regex(pattern, Regex::kIgnoreCase), code});
    }
    // Anchored with ^ and $, so only a whole text made of one such word plus trailing ., ! or ?
    // matches; "thanks!" does, "thanks, that fixed it" does not.
    out.trivial.emplace_back(
        R"(^(hi|hello|hey|merhaba|selam|thanks|teşekkür|ok|tamam|evet|no|hayır)[.!?]*$)",
        Regex::kIgnoreCase);
    out.trivial.emplace_back(R"(^(test|deneme|ping|pong)[.!?]*$)", Regex::kIgnoreCase);
    return out;
  }();
  return p;
}

// English is never detected from keywords; it is only the default when no hint matches.
std::string detect_language(const RegexSubject& subject) {
  for (const auto& hint : patterns().languages) {
    if (hint.regex.matches_anywhere(subject)) return hint.code;
  }
  return "en";
}

// The first two sentences, cut to CLASSIFY_SUMMARY_LIMIT code points and back to the last
// blank, with "..." appended when cut.
std::string summarize(const std::string& text) {
  // Two splits give the first two sentences and the rest, which is dropped.
  auto sentences = patterns().sentence_break.split(text, static_cast<int>(CLASSIFY_SUMMARY_SENTENCES));
  // For example, "A. B. C. D." splits into "A.", "B." and "C. D."; the third piece is dropped,
  // leaving "A. B.".
  if (sentences.size() > CLASSIFY_SUMMARY_SENTENCES) sentences.resize(CLASSIFY_SUMMARY_SENTENCES);
  std::string summary = py_strip(py_join(sentences, " "));
  if (cp_len(summary) <= CLASSIFY_SUMMARY_LIMIT) return summary;
  std::string cut = cp_cut(summary, CLASSIFY_SUMMARY_LIMIT);
  // Backing off to the last blank keeps a word from being cut in half; with no blank at all, the
  // hard cut stays. "..." comes after the cut, so the result can reach CLASSIFY_SUMMARY_LIMIT + 3
  // code points.
  const size_t blank = cut.rfind(' ');
  if (blank != std::string::npos) cut.resize(blank);
  return cut + "...";
}

Json classify_scanned(const std::string& text);

}  // namespace

Json empty_decision() {
  Json j = Json::object();
  j["worth_remembering"] = false;
  j["reason"] = "empty";
  return j;
}

Json classify_text(std::string_view raw) {
  std::string text = py_strip(raw);
  if (text.empty()) return empty_decision();
  // Only the head of a long text is scanned: the patterns' cost grows with the text, and a
  // conversation's durable facts are no less likely in its first CLASSIFY_SCAN_LIMIT code
  // points. The answer says when the text was cut.
  const bool cut = text.size() > CLASSIFY_SCAN_LIMIT && cp_len(text) > CLASSIFY_SCAN_LIMIT;
  // Trimmed again because the cut can end on whitespace.
  if (cut) text = py_strip(cp_cut(text, CLASSIFY_SCAN_LIMIT));
  Json decision = classify_scanned(text);
  if (cut) {
    decision["truncated"] = true;
    decision["scanned_characters"] = CLASSIFY_SCAN_LIMIT;
  }
  return decision;
}

namespace {

Json classify_scanned(const std::string& text) {
  const Patterns& p = patterns();
  // Checked for UTF-8 once, then shared by every pattern.
  const RegexSubject subject(text);

  auto negative = [&](const char* reason) {
    Json j = Json::object();
    j["worth_remembering"] = false;
    j["reason"] = reason;
    // Negative decisions still carry a language guess, computed on the same shared subject.
    j["language"] = detect_language(subject);
    return j;
  };

  // Length is counted in code points, so 19 two-byte letters are still under the limit of 20. The
  // loop stops at the first trivial pattern that matches.
  bool trivial = cp_len(text) < CLASSIFY_MIN_LENGTH;
  for (const auto& re : p.trivial) {
    if (trivial) break;
    trivial = re.matches_anywhere(subject);
  }
  if (trivial) return negative("trivial");

  std::set<std::string> tags;
  double importance = 0.0;
  std::string scope;
  for (const auto* group : {&p.global, &p.project}) {
    for (const auto& t : *group) {
      if (!t.regex.matches_anywhere(subject)) continue;
      tags.insert(t.tag);
      importance = std::max(importance, t.importance);
    }
    if (!tags.empty()) {
      // A matched global trigger settles the scope; project triggers are then ignored.
      scope = group == &p.global ? "global" : "project";
      break;
    }
  }
  if (tags.empty()) return negative("no_trigger_matched");

  Json j = Json::object();
  j["worth_remembering"] = true;
  j["scope"] = scope;
  j["language"] = detect_language(subject);
  Json list = Json::array();
  for (const auto& tag : tags) list.push_back(tag);  // std::set: unique, ascending
  j["topic_tags"] = std::move(list);
  j["importance"] = py_round(importance, 2);
  // The summary is built from the scanned text, so a cut text is summarized from its head only.
  j["suggested_content"] = summarize(text);
  return j;
}

}  // namespace

std::optional<Json> classify_body(std::string_view body, const Json* parsed_body) {
  // The raw body is checked first, so an all-whitespace body gives the empty decision without
  // being parsed.
  if (py_strip(body).empty()) return empty_decision();
  Json own;
  if (!parsed_body) {
    // Parsed here only when no value came already parsed; `own` holds that value for as long as
    // `parsed` refers to it.
    if (!py_loads(body, own)) return std::nullopt;
    parsed_body = &own;
  }
  const Json& parsed = *parsed_body;
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("text");
  // A missing "text" or "text": null counts as empty, not as an error; a number, array or object
  // under "text" gives nullopt.
  if (it == parsed.end() || it->is_null()) return empty_decision();
  if (!it->is_string()) return std::nullopt;
  return classify_text(it->get<std::string>());
}

void add_classify_route(DaemonApp& app) {
  app.router().add("POST", "/tools/classify",
                   [](RequestContext& ctx) -> boost::asio::awaitable<Response> {
                     if (auto refusal = ctx.require_bearer()) co_return *refusal;
                     std::optional<Json> decision;
                     const Request& request = ctx.request;
                     if (request.body.size() >= CLASSIFY_POOL_BYTES) {
                       // A large text is classified on the worker pool (its JSON was parsed
                       // there too), so that the loop keeps answering meanwhile.
                       auto job = [&request] {
                         return classify_body(request.body, request.parsed_body.get());
                       };
                       decision = co_await run_on_pool(ctx.project.engine().pool(), job);
                     } else {
                       // Small bodies are parsed and classified inline on the loop.
                       decision = classify_body(request.body);
                     }
                     if (!decision) {
                       co_return Response::detail(
                           400, "Body must be a JSON object whose text is a string or null");
                     }
                     co_return Response::ok(*decision);
                   });
}

}  // namespace korvane::daemon
