#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "base/pytime.h"
#include "base/secrets.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "memory/episodic_store.h"
#include "memory/memory_records.h"
#include "memory/memory_rows.h"
#include "memory/working_memory.h"
#include "tools/local_identity.h"
#include "tools/memory_tools.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// One listed memory before its content is read: only the page's contents are decrypted.
struct ListEntry {
  int64_t created_micros = 0;
  std::string id;
  MemoryTier tier = MemoryTier::kEpisodic;
  std::string created_at;
  std::vector<std::string> topics;
  Json importance;
  Json relevance;
  bool superseded = false;
  std::string superseded_by;  // the later memory that corrects this one, when known
  std::optional<std::string> working_content;  // working memories are held in the clear
};

// Newest first; equal times by id, descending, so the order is total and a cursor exact.
bool newer(const ListEntry& a, const ListEntry& b) {
  return std::tie(a.created_micros, a.id) > std::tie(b.created_micros, b.id);
}

bool has_topic(const std::vector<std::string>& tags, const std::string& wanted) {
  const std::string lowered = py_lower(wanted);
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& t) { return py_lower(t) == lowered; });
}

// The memory that supersedes `id` (the latest edge when several do), or "".
std::string superseded_by(Db& db, const std::string& id) {
  auto st = db.prepare(
      "SELECT target_id FROM memory_relationships WHERE source_id = ? AND "
      "relationship_type = ? ORDER BY rowid DESC LIMIT 1");
  st.bind_all(id, std::string(episodic::SUPERSEDED_BY));
  return st.step() ? st.text(0) : std::string();
}

struct EpisodicDetail {
  std::string content;
  std::optional<std::string> classification;
  std::optional<std::string> source_type;
};

EpisodicDetail episodic_detail(Project& project, const std::string& id) {
  auto st = project.db().prepare(
      "SELECT encrypted_content, encryption_key_ref, classification, source_type "
      "FROM episodic_memories WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) return {};
  std::optional<std::string> blob;
  if (!st.is_null(0)) blob = st.blob(0);
  return {episodic::decrypt_content(get_encryption_engine(project), blob, st.text_opt(1)),
          st.text_opt(2), st.text_opt(3)};
}

}  // namespace

std::string encode_list_cursor(int64_t created_micros, const std::string& id) {
  return base64_encode(std::to_string(created_micros) + "|" + id);
}

std::optional<std::pair<int64_t, std::string>> decode_list_cursor(const std::string& cursor) {
  std::optional<std::string> text = base64_decode(cursor);
  if (!text) return std::nullopt;
  const size_t bar = text->find('|');
  if (bar == std::string::npos || bar == 0 || bar + 1 >= text->size()) return std::nullopt;
  int64_t micros = 0;
  const char* first = text->data();
  auto [ptr, ec] = std::from_chars(first, first + bar, micros);
  if (ec != std::errc() || ptr != first + bar) return std::nullopt;
  return std::make_pair(micros, text->substr(bar + 1));
}

asio::awaitable<ToolResult> handle_list(Engine&, Project& project, const Json& arguments) {
  std::optional<MemoryTier> tier;
  if (std::optional<std::string> text = tool_args::optional_text(arguments, "tier")) {
    tier = parse<MemoryTier>(*text);
    // The schema check refuses it first; callers that bypass it get its words.
    if (!tier) co_return error_result(tool_args::choice_error<MemoryTier>("tier"));
  }
  const std::optional<std::string> topic = tool_args::optional_text(arguments, "topic");
  // The export page (`korvane export`; outside the tool's schema): larger pages, contents
  // in full, and the fields an export keeps.
  const bool export_page = tool_args::flag(arguments, "export");
  // The schema bounds `limit`; an export page's size is `page_size`.
  const int64_t limit =
      export_page
          ? std::clamp<int64_t>(tool_args::integer(arguments, "page_size", LIST_EXPORT_MAX_LIMIT),
                                1, LIST_EXPORT_MAX_LIMIT)
          : std::clamp<int64_t>(tool_args::integer(arguments, "limit", LIST_DEFAULT_LIMIT), 1,
                                LIST_MAX_LIMIT);
  std::optional<int64_t> since, until;
  for (const char* key : {"since", "until"}) {
    std::optional<std::string> text = tool_args::optional_text(arguments, key);
    if (!text || text->empty()) continue;
    std::optional<DateTime> parsed = parse_iso(*text);
    if (!parsed) {
      co_return error_result(std::string("Argument '") + key +
                             "' is not an ISO 8601 time: " + *text);
    }
    (std::string_view(key) == "since" ? since : until) = parsed->micros;
  }
  std::optional<std::pair<int64_t, std::string>> after;
  if (std::optional<std::string> cursor = tool_args::optional_text(arguments, "cursor");
      cursor && !cursor->empty()) {
    after = decode_list_cursor(*cursor);
    if (!after) co_return error_result("Invalid cursor: " + *cursor);
  }

  co_await ensure_ready(project);
  std::vector<ListEntry> entries;
  auto keep = [&](ListEntry& e, const std::vector<std::string>& tags) {
    if (topic && !topic->empty() && !has_topic(tags, *topic)) return;
    if (since && e.created_micros < *since) return;
    if (until && e.created_micros >= *until) return;
    if (after && !(std::tie(e.created_micros, e.id) < std::tie(after->first, after->second))) {
      return;
    }
    e.topics = tags;
    entries.push_back(std::move(e));
  };

  if (!tier || *tier == MemoryTier::kEpisodic) {
    // Newest first down the created_at index, from the cursor's row on, until the page (and
    // one more, to know there is a next page) is full: a page costs its own rows and the
    // rows the filters pass over, not the whole project.
    std::optional<std::string> bound;
    if (after) {
      auto at = project.db().prepare("SELECT created_at FROM episodic_memories WHERE id = ?");
      at.bind_all(after->second);
      if (at.step()) bound = at.text_opt(0);
    }
    auto st = project.db().prepare(
        bound ? "SELECT id, topic_tags, relevance_score, created_at FROM episodic_memories "
                "WHERE created_at <= ? ORDER BY created_at DESC, id DESC"
              : "SELECT id, topic_tags, relevance_score, created_at FROM episodic_memories "
                "ORDER BY created_at DESC, id DESC");
    if (bound) st.bind_all(*bound);
    size_t kept = 0;
    while (kept <= static_cast<size_t>(limit) && st.step()) {
      ListEntry e;
      e.id = st.text(0);
      e.tier = MemoryTier::kEpisodic;
      const std::optional<std::string> created = st.text_opt(3);
      std::optional<DateTime> at = created ? parse_iso(*created) : std::nullopt;
      e.created_micros = at ? at->micros : 0;
      e.created_at = at ? py_str(*at) : created.value_or("");
      e.importance = nullptr;  // episodic rows keep no importance of their own
      e.relevance = st.is_null(2) ? Json(nullptr) : Json(st.real(2));
      const size_t before = entries.size();
      keep(e, rows::decode_text_list(st.text_opt(1)));
      if (entries.size() == before) continue;
      ++kept;
      ListEntry& listed = entries.back();
      listed.superseded_by = superseded_by(project.db(), listed.id);
      listed.superseded = !listed.superseded_by.empty();
    }
  }
  if (!tier || *tier == MemoryTier::kWorking) {
    for (const WorkingMemory& m : wm_get_all(project, kCurrentSession)) {
      ListEntry e;
      e.id = m.id;
      e.tier = MemoryTier::kWorking;
      e.created_micros = m.created_at.micros;
      e.created_at = py_str(m.created_at);
      e.importance = m.importance;
      e.relevance = nullptr;
      e.working_content = m.content;
      keep(e, m.topic_tags);
    }
  }

  std::sort(entries.begin(), entries.end(), newer);
  const bool more = static_cast<int64_t>(entries.size()) > limit;
  if (more) entries.resize(static_cast<size_t>(limit));

  const bool reveal = export_page && tool_args::flag(arguments, "reveal_secrets");
  Json memories = Json::array();
  for (const ListEntry& e : entries) {
    EpisodicDetail detail;
    if (e.working_content) {
      detail.content = *e.working_content;
    } else {
      detail = episodic_detail(project, e.id);
    }
    const std::string& content = detail.content;
    if (export_page) {
      Json m{{"id", e.id},
             {"tier", to_string(e.tier)},
             {"created_at", e.created_at},
             {"topics", e.topics},
             {"importance", e.importance},
             {"relevance", e.relevance},
             {"classification", detail.classification ? Json(*detail.classification) : Json()},
             {"source_type", detail.source_type ? Json(*detail.source_type) : Json()},
             {"superseded_by", e.superseded ? Json(e.superseded_by) : Json()},
             {"content", reveal ? content : mask_secrets(content)}};
      memories.push_back(std::move(m));
      continue;
    }
    Json item{{"id", e.id},
              {"tier", to_string(e.tier)},
              {"created_at", e.created_at},
              {"topics", e.topics},
              {"importance", e.importance},
              {"relevance", e.relevance},
              {"superseded", e.superseded},
              // Credentials show masked (before the cut, which could leave
              // a piece no pattern knows); korvane_inspect can reveal them.
              {"content", cp_cut(mask_secrets(content), LIST_PREVIEW_CHARS)}};
    // The chain of corrections: the memory that supersedes this one.
    if (e.superseded) item["superseded_by"] = e.superseded_by;
    memories.push_back(std::move(item));
  }
  Json result;
  const size_t count = memories.size();
  result["memories"] = std::move(memories);
  result["count"] = count;
  result["next_cursor"] =
      more ? Json(encode_list_cursor(entries.back().created_micros, entries.back().id))
           : Json(nullptr);
  co_return json_result(result);
}

}  // namespace korvane
