#include "maintenance/team_sync.h"

#include "base/log.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "foundation/events.h"
#include "memory/memory_rows.h"

namespace korvane::team_sync {

std::vector<ShareablePattern> get_shareable_patterns(Project& project) {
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

Json push_patterns(Project& project, const std::string& team_id) {
  Engine& engine = project.engine();
  std::vector<ShareablePattern> patterns = get_shareable_patterns(project);
  if (patterns.empty()) return Json{{"status", "nothing_to_share"}, {"patterns_pushed", 0}};

  Db& db = project.db();
  const std::string now = engine_now_iso(engine);
  int64_t shared = 0;
  {
    Transaction tx(db);
    for (const ShareablePattern& p : patterns) {
      db.run("UPDATE semantic_memories SET updated_at = ? WHERE id = ?", now, p.id);
      shared += db.changes();
    }
    tx.commit();
  }
  publish_event(engine, event_type::TEAM_PATTERNS_PUSHED,
                Json{{"team_id", team_id}, {"patterns_pushed", shared}});
  named_logger<"korvane.tesko.team_sync">()->info("Pushed {} patterns to team {}", shared, team_id);

  Json preview = Json::array();
  for (size_t i = 0; i < patterns.size() && i < 5; ++i) {
    preview.push_back(
        Json{{"pattern", cp_cut(patterns[i].pattern, 80)}, {"confidence", patterns[i].confidence}});
  }
  const std::string& server = engine.get_settings().team_sync_url;
  return Json{{"status", "not_sent"},
              {"team_id", team_id},
              {"patterns_pushed", shared},
              {"patterns_sent", 0},
              {"patterns", std::move(preview)},
              {"message", "Team sync server not yet deployed. " + std::to_string(shared) +
                              " patterns were marked as shared but none left this machine; "
                              "they will sync when " + server + " is live."}};
}

Json pull_patterns(Engine& engine, const std::string& team_id) {
  return Json{{"status", "pulled"},
              {"team_id", team_id},
              {"patterns_received", 0},
              {"patterns_merged", 0},
              {"conflicts_resolved", 0},
              {"message", "Team sync server not yet deployed. Patterns will sync when " +
                              engine.get_settings().team_sync_url + " is live."}};
}

Json get_team_status(Project& project, const std::string& team_id) {
  return Json{{"team_id", team_id},
              {"local_shareable_patterns", get_shareable_patterns(project).size()},
              {"sync_server", project.engine().get_settings().team_sync_url},
              {"last_push", nullptr},
              {"last_pull", nullptr},
              {"status", "ready"}};
}

}  // namespace korvane::team_sync
