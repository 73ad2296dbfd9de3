// Rows written straight into a project's tables with chosen times, tags and vectors, so
// pattern and cache tests control exactly what the detectors and the primer read. Contents
// are stored under the legacy plaintext key reference, which reads back as the text itself.
#pragma once

#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/sqlite.h"
#include "foundation/engine.h"

namespace korvane::testing {

struct Row {
  std::string created_at = "2026-01-01T09:00:00.000Z";
  std::vector<std::string> tags{};
  std::string content = "a memory";
  double relevance = 1.0;
  bool decayed = false;
  std::string embedding{};  // JSON text, empty for none
  std::string user = "local";
  std::string raw_tags{};  // stored as given instead of `tags` when set
};

inline std::string add_row(Project& project, const Row& row) {
  Db& db = project.db();
  std::string id = uuid4();
  std::string tags = row.raw_tags.empty() ? py_dumps(Json(row.tags)) : row.raw_tags;
  db.run(
      "INSERT INTO episodic_memories (id, user_id, encrypted_content, encryption_key_ref, "
      "embedding, content_hash, topic_tags, relevance_score, is_decayed, created_at) "
      "VALUES (?, ?, ?, 'mvp-plaintext', ?, ?, ?, ?, ?, ?)",
      id, row.user, Blob{row.content},
      row.embedding.empty() ? std::optional<std::string>() : std::optional(row.embedding), id, tags,
      row.relevance, row.decayed ? 1 : 0, row.created_at);
  for (const auto& t : row.tags) {
    db.run("INSERT OR IGNORE INTO topics (name) VALUES (?)", t);
    db.run("INSERT OR IGNORE INTO memory_topics (memory_id, topic_name) VALUES (?, ?)", id, t);
  }
  return id;
}

inline void add_edge(Project& project, const std::string& from, const std::string& to,
                     const char* type) {
  project.db().run(
      "INSERT INTO memory_relationships (id, source_id, target_id, relationship_type) "
      "VALUES (?, ?, ?, ?)",
      uuid4(), from, to, type);
}

}  // namespace korvane::testing
