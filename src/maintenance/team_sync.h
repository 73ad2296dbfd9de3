// Team pattern sync, client side: the project's semantic patterns that are safe to share
// with a team (verified free of personal data, confident enough) are sent to the user's hub
// (the one `korvane login` signed in to), marked as shared and announced on the event bus;
// a pull merges the team's patterns into the project's semantic tier as inherited patterns,
// never as episodes. Signed out, nothing leaves the machine and every answer says so.
//
// Engine-loop only; works on the given project's database; the hub is reached on the
// engine's worker pool. Database errors propagate (SqliteError) to the tool layer.
#pragma once

#include <boost/asio/awaitable.hpp>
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

// Sends the shareable patterns to the team on the hub; once the hub took them, marks them as
// shared (their updated_at, one commit), publishes "team_patterns_pushed" and answers
// {"status": "pushed", "team_id", "patterns_pushed" (the count the hub accepted),
// "patterns" (the first five, cut to 80 characters)}. {"status": "nothing_to_share",
// "patterns_pushed": 0} when there are none. Signed out, the patterns are still marked and
// announced but the status is "not_sent" with a message saying none left the machine; a
// hub that refuses or does not answer gives "not_sent" with its reason, nothing marked.
boost::asio::awaitable<Json> push_patterns(Project& project, std::string team_id);

// Reads the team's patterns from the hub and merges them into the project's semantic tier:
// a pattern new here is stored as an inherited pattern (topics "inherited" and
// "team:<team_id>", confidence less the inheritance tax, not marked clean, so it is never
// shared back); one whose text matches a pattern here is a conflict, resolved by keeping
// the more confident. Answers {"status": "pulled", "team_id", "patterns_received",
// "patterns_merged", "conflicts_resolved"}; signed out or refused, {"status": "not_pulled",
// ..., "message"} with zero counts and nothing touched.
boost::asio::awaitable<Json> pull_patterns(Project& project, std::string team_id);

// team_id, local_shareable_patterns, sync_server, last_push and last_pull (null), status.
Json get_team_status(Project& project, const std::string& team_id);

}  // namespace korvane::team_sync
