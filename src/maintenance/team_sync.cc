/*
 * Shares a project's semantic patterns with a team through a hub, and pulls the team's patterns
 * back. get_shareable_patterns selects the candidates. Push sends them from the worker pool and
 * stamps them as shared; without a signed-in hub it stamps them without sending. Pull either
 * raises local confidence when the text conflicts with an existing pattern, or stores a new
 * inherited memory that can never be shared again. Team status reports the candidate count and the
 * server without contacting it.
 */
#include "maintenance/team_sync.h"

#include <algorithm>
#include <memory>

#include "base/async.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "foundation/events.h"
#include "memory/memory_rows.h"
#include "memory/semantic_store.h"
#include "sync/auth_state.h"
#include "sync/hub_connection.h"

namespace korvane::team_sync {

std::vector<ShareablePattern> get_shareable_patterns(Project& project) {
  // Only patterns marked clean of personal data with at least MIN_SHARE_CONFIDENCE qualify, most
  // confident first with id breaking ties, at most MAX_SHARED_PATTERNS. The LEFT JOIN keeps
  // patterns that have no topics, and for those the FILTER yields an empty array.
  auto st = project.db().prepare(
      "SELECT sm.id, sm.pattern_description, sm.confidence_score, sm.source_episodic_count, "
      "sm.created_at, json_group_array(mt.topic_name) FILTER (WHERE mt.topic_name IS NOT NULL) "
      "FROM semantic_memories sm LEFT JOIN memory_topics mt ON mt.memory_id = sm.id "
      "WHERE sm.pii_verified_clean = 1 AND sm.confidence_score >= ? "
      "GROUP BY sm.id ORDER BY sm.confidence_score DESC, sm.id LIMIT ?");
  st.bind(1, MIN_SHARE_CONFIDENCE);
  st.bind(2, MAX_SHARED_PATTERNS);
  std::vector<ShareablePattern> out;
  while (st.step()) {
    ShareablePattern p;
    p.id = st.text(0);
    p.pattern = st.text_opt(1).value_or("");
    p.confidence = st.is_null(2) ? 0.0 : st.real(2);
    p.source_count = st.is_null(3) ? 0 : st.integer(3);
    p.created_at = st.text_opt(4).value_or("");
    // One JSON array (SQLite's json_group_array), not a joined text: a topic may hold any
    // character, a comma included.
    p.topic_tags = rows::decode_text_list(st.text_opt(5));
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

constexpr double kTeamTimeoutSeconds = 15.0;
constexpr size_t kTeamAnswerBytes = 8 * 1024 * 1024;

Json preview_of(const std::vector<ShareablePattern>& patterns) {
  Json preview = Json::array();
  // The preview holds at most five patterns, each description shortened with cp_cut to 80.
  for (size_t i = 0; i < patterns.size() && i < 5; ++i) {
    preview.push_back(
        Json{{"pattern", cp_cut(patterns[i].pattern, 80)}, {"confidence", patterns[i].confidence}});
  }
  return preview;
}

int64_t mark_shared(Project& project, const std::vector<ShareablePattern>& patterns,
                    const std::string& team_id) {
  Engine& engine = project.engine();
  Db& db = project.db();
  const std::string now = engine_now_iso(engine);
  int64_t shared = 0;
  {
    Transaction tx(db);
    for (const ShareablePattern& p : patterns) {
      // Marking as shared is only an updated_at stamp. changes() counts rows actually found, so an
      // id deleted since the select adds nothing. All stamps share one transaction, so either
      // every stamp lands or none does.
      db.run("UPDATE semantic_memories SET updated_at = ? WHERE id = ?", now, p.id);
      shared += db.changes();
    }
    tx.commit();
  }
  // The event and the log line come after the commit and carry the count of stamped rows.
  publish_event(engine, event_type::TEAM_PATTERNS_PUSHED,
                Json{{"team_id", team_id}, {"patterns_pushed", shared}});
  named_logger<"korvane.tesko.team_sync">()->info("Pushed {} patterns to team {}", shared, team_id);
  return shared;
}

// Why a hub answer is a refusal, in words for the agent.
std::string refusal_of(const sync::HubConnection::Answer& answer, const std::string& team_id) {
  // A status of 0 is read as no answer from the hub at all.
  if (answer.status == 0) return "The hub did not answer; nothing left this machine.";
  if (answer.status == 403) return "Not a member of team " + team_id + " on the hub.";
  if (answer.status == 401) return "The hub refused the sign-in; sign in again.";
  return "The hub refused the request (status " + std::to_string(answer.status) + ").";
}

std::shared_ptr<sync::HubConnection> hub_connection(Engine& engine) {
  return std::make_shared<sync::HubConnection>(engine.home(), engine.get_settings().cloud_sync_url,
                                               engine.find_service<HttpClient>());
}

}  // namespace

boost::asio::awaitable<Json> push_patterns(Project& project, std::string team_id) {
  Engine& engine = project.engine();
  std::vector<ShareablePattern> patterns = get_shareable_patterns(project);
  // This emptiness check comes before the sign-in check, so an empty project answers
  // nothing_to_share even when not signed in.
  if (patterns.empty()) co_return Json{{"status", "nothing_to_share"}, {"patterns_pushed", 0}};

  // When not signed in, the patterns are still stamped as shared, while patterns_sent reports
  // zero.
  if (!sync::sync_enabled(engine)) {
    const int64_t shared = mark_shared(project, patterns, team_id);
    co_return Json{{"status", "not_sent"},
                   {"team_id", team_id},
                   {"patterns_pushed", shared},
                   {"patterns_sent", 0},
                   {"patterns", preview_of(patterns)},
                   {"message", "Not signed in to a hub: " + std::to_string(shared) +
                                   " patterns were marked as shared but none left this machine; "
                                   "sign in with korvane login --hub URL to share them."}};
  }
  Json sent = Json::array();
  for (const ShareablePattern& p : patterns) {
    sent.push_back(Json{{"pattern", p.pattern},
                        {"topic_tags", p.topic_tags},
                        {"confidence", p.confidence},
                        {"source_count", p.source_count}});
  }
  auto connection = hub_connection(engine);
  // The body is serialised once, before the hop to the pool. The lambda owns it, along with a
  // shared pointer to the connection, so the pool task holds nothing from this coroutine's frame.
  auto send = [connection, body = py_dumps(Json{{"team_id", team_id}, {"patterns", sent}})] {
    return connection->send_authorized("/team/push", body, kTeamTimeoutSeconds, kTeamAnswerBytes);
  };
  sync::HubConnection::Answer answer = co_await run_on_pool(engine.pool(), send);
  // A refused or missing answer stamps nothing and reports zero pushed.
  if (!answer.ok() || !sync::success_true(*answer.body)) {
    co_return Json{{"status", "not_sent"},
                   {"team_id", team_id},
                   {"patterns_pushed", 0},
                   {"patterns_sent", 0},
                   {"message", refusal_of(answer, team_id)}};
  }
  const Json& data = answer.body->value("data", Json::object());
  // patterns_pushed reports the hub's accepted count, which defaults to zero. The local stamp
  // count that mark_shared returns is ignored on this path.
  const int64_t accepted = data.value("accepted", int64_t{0});
  mark_shared(project, patterns, team_id);
  co_return Json{{"status", "pushed"},
                 {"team_id", team_id},
                 {"patterns_pushed", accepted},
                 {"patterns", preview_of(patterns)}};
}

boost::asio::awaitable<Json> pull_patterns(Project& project, std::string team_id) {
  Engine& engine = project.engine();
  auto not_pulled = [&](const std::string& message) {
    return Json{{"status", "not_pulled"}, {"team_id", team_id},      {"patterns_received", 0},
                {"patterns_merged", 0},   {"conflicts_resolved", 0}, {"message", message}};
  };
  if (!sync::sync_enabled(engine)) {
    co_return not_pulled("Not signed in to a hub; sign in with korvane login --hub URL.");
  }
  auto connection = hub_connection(engine);
  auto fetch = [connection, body = py_dumps(Json{{"team_id", team_id}})] {
    return connection->send_authorized("/team/pull", body, kTeamTimeoutSeconds, kTeamAnswerBytes);
  };
  sync::HubConnection::Answer answer = co_await run_on_pool(engine.pool(), fetch);
  if (!answer.ok() || !sync::success_true(*answer.body)) {
    co_return not_pulled(refusal_of(answer, team_id));
  }
  const Json& data = answer.body->value("data", Json::object());
  const Json patterns = data.value("patterns", Json::array());
  // Every received confidence is lowered by this tax and clamped to [0, 1]. For example, with a
  // tax of 0.1, a confidence of 0.9 becomes 0.8 and 0.05 becomes 0.
  const double tax = engine.get_settings().inheritance_confidence_tax;
  int64_t received = 0, merged = 0, conflicts = 0;
  for (const Json& p : patterns) {
    // Entries that are not objects, or whose pattern is blank after stripping, are skipped without
    // counting as received.
    if (!p.is_object()) continue;
    const std::string text = p.value("pattern", std::string());
    if (py_strip(text).empty()) continue;
    ++received;
    const double confidence = std::clamp(p.value("confidence", 0.0) - tax, 0.0, 1.0);
    // Same text (letter case and outer blanks aside) as a pattern here: the conflict is
    // resolved by keeping the more confident of the two.
    auto same = project.db().prepare(
        "SELECT id, confidence_score FROM semantic_memories "
        "WHERE lower(trim(pattern_description)) = ? ORDER BY confidence_score DESC LIMIT 1");
    // The stored side is lowered and trimmed in SQL, the received side by py_lower and py_strip.
    // Only the most confident local match is compared.
    same.bind(1, py_lower(py_strip(text)));
    if (same.step()) {
      ++conflicts;
      const std::string id = same.text(0);
      const double local = same.is_null(1) ? 0.0 : same.real(1);
      // Only a strictly higher inherited confidence replaces the local one. Either way the entry
      // counts as a resolved conflict and is not merged.
      if (confidence > local) {
        Transaction tx(project.db());
        project.db().run("UPDATE semantic_memories SET confidence_score = ? WHERE id = ?",
                         confidence, id);
        tx.commit();
      }
      continue;
    }
    SemanticMemory memory(new_record_stamp(engine), "local", "local", text);
    memory.pattern_description = text;
    memory.confidence_score = confidence;
    memory.source_episodic_count = p.value("source_count", int64_t{0});
    memory.pii_verified_clean = false;  // inherited: never shared back
    // The tags start with "inherited" and "team:<id>", followed by the hub's string tags. Tags
    // that are not strings are dropped.
    memory.topic_tags = {"inherited", "team:" + team_id};
    if (auto tags = p.find("topic_tags"); tags != p.end() && tags->is_array()) {
      for (const Json& tag : *tags) {
        if (tag.is_string()) memory.topic_tags.push_back(tag.get<std::string>());
      }
    }
    // Each store is awaited before the next received pattern is examined.
    auto store = semantic::store(project, std::move(memory));
    co_await std::move(store);
    ++merged;
  }
  named_logger<"korvane.tesko.team_sync">()->info(
      "Pulled {} patterns from team {}: {} merged, {} conflicts resolved", received, team_id,
      merged, conflicts);
  co_return Json{{"status", "pulled"},
                 {"team_id", team_id},
                 {"patterns_received", received},
                 {"patterns_merged", merged},
                 {"conflicts_resolved", conflicts}};
}

namespace {

// The hub signed in to, else the configured team sync server.
std::string team_server(Engine& engine) {
  // A non-empty hub_url in the sign-in state wins; otherwise the configured team_sync_url is used.
  if (std::optional<Json> state = sync::read_auth_state(engine.home())) {
    const std::string hub = sync::text_of(*state, "hub_url");
    if (!hub.empty()) return hub;
  }
  return engine.get_settings().team_sync_url;
}

}  // namespace

Json get_team_status(Project& project, const std::string& team_id) {
  // last_push and last_pull are always null and status is always "ready". Nothing is sent to the
  // server.
  return Json{{"team_id", team_id},
              {"local_shareable_patterns", get_shareable_patterns(project).size()},
              {"sync_server", team_server(project.engine())},
              {"last_push", nullptr},
              {"last_pull", nullptr},
              {"status", "ready"}};
}

}  // namespace korvane::team_sync
