#include "tools/remember.h"

#include "admission/pii_airlock.h"
#include "admission/pipeline.h"
#include "base/ids.h"
#include "base/pytime.h"
#include "base/regex.h"
#include "base/secrets.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/seams.h"
#include "ledger/ledger.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "memory/keyword_index.h"
#include "memory/memory_records.h"
#include "memory/working_memory.h"
#include "priming/prime_cache.h"
#include "tools/embed_after_store.h"
#include "tools/local_identity.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// Share of a correction's words (by rarity) that the memory it corrects must hold.
constexpr double CORRECTION_MIN_COVERAGE = 0.4;

// A fresh content key of purpose "memory", persisted on its own, and the content under it
// (working memories, which have no row of their own to commit it with).
std::string encrypt_with_content_key(Project& project, const std::string& content) {
  EncryptionEngine& enc = get_encryption_engine(project);
  Transaction tx(project.db());
  PendingKey key = enc.create_persisted_key("memory");
  std::string blob = enc.encrypt(content, key.ref());
  tx.commit();
  key.keep();
  return blob;
}

// Words by which a new memory says that it corrects an earlier one.
const Regex& correction_cue() {
  static const Regex cue(
      R"(\b(correction|corrected|actually|no longer|instead of|replaces|replaced|supersedes|)"
      R"(switched to)\b)",
      Regex::kIgnoreCase);
  return cue;
}

// Topic tags that name a subject (not the language or scope marks the tool adds).
std::vector<std::string> subject_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    if (t.rfind("lang:", 0) == 0 || t.rfind("scope:", 0) == 0 || t == "user-identity") continue;
    out.push_back(py_lower(t));
  }
  return out;
}

// The earlier memory that `content` corrects: one with a correction cue, about the same
// subject (a shared topic tag when the new memory has tags, and at least half of the new
// memory's words by rarity), best text match first. Nothing when the index is off.
std::optional<std::string> corrected_memory(Project& project, const std::string& content,
                                            const std::vector<std::string>& tags) {
  if (!correction_cue().search(content)) return std::nullopt;
  keyword::KeywordIndex& index = project.ext<keyword::KeywordIndex>();
  if (!index.enabled() || !index.lists_loaded()) return std::nullopt;
  const auto subjects = subject_tags(tags);
  for (const auto& hit : index.search(content, 8)) {
    if (hit.coverage < CORRECTION_MIN_COVERAGE) continue;
    auto st = project.db().prepare(
        "SELECT topic_tags FROM episodic_memories WHERE id = ? AND is_decayed = 0");
    st.bind_all(hit.memory_id);
    if (!st.step()) continue;
    if (!subjects.empty()) {
      Json stored;
      bool shared = false;
      if (!st.is_null(0) && py_loads(st.text(0), stored) && stored.is_array()) {
        for (const auto& t : stored) {
          if (t.is_string() && std::find(subjects.begin(), subjects.end(),
                                         py_lower(t.get<std::string>())) != subjects.end()) {
            shared = true;
          }
        }
      }
      if (!shared) continue;
    }
    return hit.memory_id;
  }
  return std::nullopt;
}

// Whether a live episodic memory with this id exists.
bool episode_exists(Project& project, const std::string& id) {
  auto st = project.db().prepare("SELECT 1 FROM episodic_memories WHERE id = ?");
  st.bind_all(id);
  return st.step();
}

// The admission decision in one line: what happened and why.
std::string admission_line(const std::string& action, const Json& ima, const std::string& category,
                           const Json& importance, const std::vector<std::string>& pii) {
  std::string reason;
  if (ima.is_object()) {
    auto stages = ima.find("pipeline_stages");
    if (stages != ima.end() && stages->is_array() && !stages->empty()) {
      auto r = stages->back().find("reason");
      if (r != stages->back().end() && r->is_string()) reason = r->get<std::string>();
    }
  }
  std::string line = action;
  if (!reason.empty()) line += " (" + reason + ")";
  if (!category.empty()) line += ", " + category;
  if (importance.is_number()) line += ", importance " + py_dumps(importance);
  if (!pii.empty()) line += ", personal data masked: " + py_join(pii, ", ");
  return line;
}

// What the caller asked, with the tool's defaults and the scope's tags applied.
struct RememberRequest {
  std::string content;
  std::vector<std::string> tags;
  Json importance;
  MemoryTier tier = MemoryTier::kEpisodic;
  MemoryScope scope = MemoryScope::kProject;
  std::optional<std::string> supersedes;
  bool verbose = false;
  // The creation time an import keeps (`korvane import`; outside the tool's schema).
  std::optional<DateTime> created_at;
  // A memory another machine of the user pushed: its receipt and answer say so and it is
  // not pushed again.
  bool from_sync = false;
};

// Personal data, category and importance of the content to store.
struct Assessment {
  admission::PIIDetectionResult pii;
  std::string category;
};

Assessment assess(const std::string& content, Json& importance) {
  Assessment a{admission::detect_pii(content), admission::classify_content(content)};
  const double automatic = admission::assess_importance(content, a.category, a.pii.pii_found);
  importance = tool_args::py_max(importance, automatic);
  return a;
}

asio::awaitable<ToolResult> remember_working(Project& project, RememberRequest req) {
  const Assessment a = assess(req.content, req.importance);
  // Refused before its content key is written, so a refusal leaves nothing behind.
  wm_check_content(req.content);
  StoredMemory stored;
  stored.ciphertext = encrypt_with_content_key(project, req.content);
  // A working memory lives for its session from now on: an import keeps no earlier time.
  WorkingMemory record(new_record_stamp(project.engine()), kLocalUser, kLocalUser, req.content,
                       kCurrentSession);
  record.topic_tags = req.tags;
  record.importance = req.importance.get<double>();
  std::string id = wm_store(project, kCurrentSession, record);
  if (!req.verbose) {
    co_return json_result(Json{{"status", "stored"},
                               {"memory_id", id},
                               {"tier", to_string(MemoryTier::kWorking)},
                               {"ttl_seconds", record.calculate_ttl()},
                               {"admission", admission_line("stored", nullptr, a.category,
                                                            req.importance, a.pii.pii_types)}});
  }
  Json result;
  result["status"] = "stored";
  result["memory_id"] = id;
  result["tier"] = to_string(MemoryTier::kWorking);
  result["ttl_seconds"] = record.calculate_ttl();
  result["topic_tags"] = req.tags;
  result["importance"] = req.importance;
  result["encrypted"] = true;
  result["pii_detected"] = a.pii.pii_types;
  result["classification"] = a.category;
  result["scope"] =
      req.scope == MemoryScope::kGlobal ? "global (skipped -- tier must be episodic)" : "project";
  co_return json_result(result);
}

// The answer of a remember that admission skipped or merged; nullopt when it stores.
std::optional<Json> admission_answer(const admission::IMAPipelineResult& run, bool verbose) {
  if (run.action == admission::AdmissionAction::kSkip) {
    std::string reason = "ima_filtered";
    if (!run.pipeline_stages.empty()) {
      const Json& last = run.pipeline_stages.back();
      auto it = last.find("reason");
      if (it != last.end() && it->is_string() && !it->get<std::string>().empty()) {
        reason = it->get<std::string>();
      }
    }
    Json skipped{{"status", "skipped"}, {"reason", reason}};
    if (verbose) {
      skipped["ima"] = run.to_json();
    } else {
      skipped["admission"] =
          admission_line("skipped", run.to_json(), run.category, Json(run.importance), {});
    }
    return skipped;
  }
  if (run.action == admission::AdmissionAction::kMerge) {
    Json merged{{"status", "merged"},
                {"merged_into", run.merge_target_id ? Json(*run.merge_target_id) : Json(nullptr)}};
    if (verbose) {
      merged["ima"] = run.to_json();
    } else {
      merged["admission"] =
          admission_line("merged", run.to_json(), run.category, Json(run.importance), {});
    }
    return merged;
  }
  return std::nullopt;
}

// The episodic tier (and the semantic tier, stored as an episodic memory without admission).
asio::awaitable<ToolResult> remember_episodic(Engine& engine, Project& project,
                                              RememberRequest req) {
  // With a model, the vector is computed after the store (embed_after_store), and the
  // duplicate check by meaning with it; admission compares content hashes meanwhile.
  const bool embed_later = engine.ext<EmbeddingService>().configured();
  Json ima = nullptr;
  if (req.tier == MemoryTier::kEpisodic) {
    admission::IMAPipelineResult run =
        co_await admission::run(project, req.content, req.tags, req.importance.get<double>(),
                                kLocalUser, false, !embed_later);
    if (auto answer = admission_answer(run, req.verbose)) {
      // The merged memory changed.
      if (run.action == admission::AdmissionAction::kMerge) {
        priming::invalidate_project_primes(project);
      }
      co_return json_result(*answer);
    }
    req.content = run.content;
    req.importance = run.importance;
    ima = run.to_json();
  }
  const std::string& content = req.content;
  const std::vector<std::string>& tags = req.tags;
  const Assessment a = assess(content, req.importance);
  const Json& importance = req.importance;

  // The earlier memory this one corrects, named by the caller or found by its words; looked
  // up before the store, so the new memory never finds itself.
  std::optional<std::string> corrected = req.supersedes && !req.supersedes->empty()
                                             ? req.supersedes
                                             : corrected_memory(project, content, tags);

  RecordStamp stamp = new_record_stamp(project.engine());
  if (req.created_at) stamp.created_at = *req.created_at;
  EpisodicMemory record(stamp, kLocalUser, kLocalUser, content, kCurrentSession);
  record.pii_tags = a.pii.pii_types;
  record.classification = a.category;
  record.topic_tags = tags;
  record.confidence_score = 1.0;
  record.relevance_score = 1.0;
  record.source_type = "chat";
  // The content key is written in the store's own transaction: one commit for both.
  EncryptionEngine& encryption = get_encryption_engine(project);
  PendingKey content_key;
  StoredMemory stored;
  // The copy the cloud push sends: a credential never leaves the machine, even encrypted.
  stored.sync_content = has_secret_tag(a.pii.pii_types) ? strip_secrets(content) : content;
  std::function<void()> with_row = [&] {
    content_key = encryption.create_persisted_key("memory");
    stored.ciphertext = encryption.encrypt(stored.sync_content, content_key.ref());
  };
  // Named before co_await: temporaries with destructors inside a co_await expression are
  // mishandled by this compiler.
  auto store_call = episodic::store(
      project, record, std::move(with_row),
      embed_later ? episodic::EmbedWhen::kAfterStore : episodic::EmbedWhen::kBeforeStore);
  std::string id = co_await std::move(store_call);
  content_key.keep();
  if (embed_later) embed_after_store(engine, project, id, kLocalUser, content);
  Json receipt_metadata = Json{{"tier", to_string(MemoryTier::kEpisodic)},
                               {"classification", a.category},
                               {"pii_types", a.pii.pii_types}};
  if (req.from_sync) receipt_metadata["source"] = IMPORTED_FROM_SYNC;
  std::vector<std::string> accessed;
  if (corrected) {
    // The earlier memory is kept; the edge marks it superseded, and the store's receipt
    // names it.
    Transaction tx(project.db());
    project.db().run(
        "INSERT OR IGNORE INTO memory_relationships "
        "(id, source_id, target_id, relationship_type, strength) VALUES (?, ?, ?, ?, 1.0)",
        engine_uuid4(engine), *corrected, id, std::string(episodic::SUPERSEDED_BY));
    tx.commit();
    receipt_metadata["supersedes"] = *corrected;
    accessed.push_back(*corrected);
  }
  DecisionReceiptModel receipt = create_receipt(project, {.receipt_type = "store",
                                                          .user_id = kLocalUser,
                                                          .memories_accessed = accessed,
                                                          .memories_created = {id},
                                                          .context_hash = sha256_hex(content),
                                                          .metadata = receipt_metadata});

  Json result;
  result["status"] = "stored";
  result["memory_id"] = id;
  result["tier"] = to_string(MemoryTier::kEpisodic);
  result["topic_tags"] = tags;
  result["importance"] = importance;
  result["encrypted"] = true;
  result["pii_detected"] = a.pii.pii_types;
  result["classification"] = a.category;
  result["receipt_id"] = receipt.id;
  if (req.tier == MemoryTier::kEpisodic) result["ima"] = ima;

  std::string final_scope = "project";
  if (req.tier == MemoryTier::kEpisodic) {
    stored.memory_id = id;
    stored.receipt_id = receipt.id;
    stored.topic_tags = tags;
    stored.importance = importance;
    stored.classification = a.category;
    stored.pii_types = a.pii.pii_types;
    stored.content = content;
    stored.from_sync = req.from_sync;
    final_scope = co_await propagate_stored_memory(engine, project, stored, req.scope, result);
  } else if (req.scope == MemoryScope::kGlobal) {
    final_scope = "global (skipped -- tier must be episodic)";
  }
  result["scope"] = final_scope;
  if (corrected) result["supersedes"] = *corrected;
  if (!req.verbose) {
    Json brief{
        {"status", "stored"},
        {"memory_id", id},
        {"admission", admission_line("stored", ima, a.category, importance, a.pii.pii_types)},
        {"receipt_id", receipt.id}};
    if (corrected) brief["supersedes"] = *corrected;
    if (req.from_sync) brief["source"] = IMPORTED_FROM_SYNC;
    if (final_scope != "project") brief["scope"] = final_scope;
    for (const char* key : {"global_promotion", "global_promotion_error"}) {
      if (result.contains(key)) brief[key] = result[key];
    }
    co_return json_result(brief);
  }
  co_return json_result(result);
}

// The remember tool's body; `from_sync` marks a memory imported from the user's hub.
asio::awaitable<ToolResult> remember_as(Engine& engine, Project& project, const Json& arguments,
                                        bool from_sync) {
  RememberRequest req;
  req.from_sync = from_sync;
  req.content = tool_args::text(arguments, "content", "");
  req.tags = tool_args::text_list(arguments, "topic_tags", {});
  req.importance = tool_args::number(arguments, "importance", 0.5);
  // The published schema lists the tier and scope texts; callers that bypass its check
  // (an import) get its words for any other text.
  std::optional<MemoryTier> tier =
      parse<MemoryTier>(tool_args::text(arguments, "tier", "episodic"));
  if (!tier) co_return error_result(tool_args::choice_error<MemoryTier>("tier"));
  req.tier = *tier;
  std::optional<MemoryScope> scope =
      parse<MemoryScope>(tool_args::text(arguments, "scope", "project"));
  if (!scope) co_return error_result(tool_args::choice_error<MemoryScope>("scope"));
  req.scope = *scope;
  std::optional<std::string> language = tool_args::optional_text(arguments, "language");
  req.supersedes = tool_args::optional_text(arguments, "supersedes");
  req.verbose = arguments.is_object() && arguments.value("verbose", false) == true;
  if (std::optional<std::string> text = tool_args::optional_text(arguments, "created_at");
      text && !text->empty()) {
    std::optional<DateTime> at = parse_iso(*text);
    if (!at) co_return error_result("Argument 'created_at' is not an ISO 8601 time: " + *text);
    req.created_at = DateTime{at->micros, false, 0};  // stored zone-less, in UTC
  }

  if (language && !language->empty()) req.tags.push_back("lang:" + *language);
  if (req.scope == MemoryScope::kGlobal) {
    req.tags.push_back("scope:global");
    req.tags.push_back("user-identity");
    req.importance = tool_args::py_max(req.importance, 0.95);
  }

  co_await ensure_ready(project);
  if (req.supersedes && !req.supersedes->empty()) {
    if (req.tier != MemoryTier::kEpisodic) {
      co_return error_result("Argument 'supersedes' needs tier 'episodic'");
    }
    if (!episode_exists(project, *req.supersedes)) {
      co_return error_result("Memory '" + *req.supersedes + "' not found (supersedes).");
    }
  }
  if (req.tier == MemoryTier::kWorking) {
    auto call = remember_working(project, std::move(req));
    co_return co_await std::move(call);
  }
  auto call = remember_episodic(engine, project, std::move(req));
  co_return co_await std::move(call);
}

}  // namespace

asio::awaitable<ToolResult> handle_remember(Engine& engine, Project& project,
                                            const Json& arguments) {
  return remember_as(engine, project, arguments, /*from_sync=*/false);
}

asio::awaitable<ToolResult> import_synced_memory(Engine& engine, Project& project,
                                                 const Json& arguments) {
  return remember_as(engine, project, arguments, /*from_sync=*/true);
}

}  // namespace korvane
