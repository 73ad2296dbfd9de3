// Team pattern sync, client side: the project's semantic patterns that are safe to share
// with a team (verified free of personal data, confident enough) are selected, marked as
// shared and announced on the event bus; status and pull answer what this version can.
// No pattern leaves the machine and nothing is merged: the team sync server (the setting
// `team_sync_url`) is only named, never contacted, and every answer says so.
//
// Engine-loop only; works on the given project's database. Database errors propagate
// (SqliteError) to the tool layer.
#pragma once

#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane::team_sync {

inline constexpr double MIN_SHARE_CONFIDENCE = 0.6;
inline constexpr int MAX_SHARED_PATTERNS = 50;

struct ShareablePattern {
  std::string id;
  std::string pattern;                  // pattern_description ("" when null)
  std::vector<std::string> topic_tags;  // every topic of the memory, each as stored
  double confidence = 0.0;              // 0.0 when null
  int64_t source_count = 0;             // source_episodic_count, 0 when null
  std::string created_at;
};

// The semantic memories with pii_verified_clean = 1 and confidence >= 0.6, most confident
// first, at most 50, each with all its topics.
std::vector<ShareablePattern> get_shareable_patterns(Project& project);

// Marks the shareable patterns as shared (their updated_at, one commit), publishes
// "team_patterns_pushed" and answers how many were marked. Because no server is contacted,
// the answer's status is "not_sent" with a message saying nothing left the machine (never
// "pushed"); {"status": "nothing_to_share", "patterns_pushed": 0} when there are none.
Json push_patterns(Project& project, const std::string& team_id);

// The fixed answer of this version: nothing received, nothing merged; the database is not
// touched.
Json pull_patterns(Engine& engine, const std::string& team_id);

// team_id, local_shareable_patterns, sync_server, last_push and last_pull (null), status.
Json get_team_status(Project& project, const std::string& team_id);

}  // namespace korvane::team_sync
