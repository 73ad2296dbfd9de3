#include "tools/remember.h"

#include "admission/pii_airlock.h"
#include "admission/pipeline.h"
#include "base/ids.h"
#include "crypto/encryption_engine.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "memory/memory_records.h"
#include "memory/working_memory.h"
#include "priming/prime_cache.h"
#include "tools/local_identity.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::awaitable<ToolResult> handle_remember(Engine& engine, Project& project,
                                            const Json& arguments) {
  std::string content = tool_args::text(arguments, "content", "");
  std::vector<std::string> tags = tool_args::text_list(arguments, "topic_tags", {});
  Json importance = tool_args::number(arguments, "importance", 0.5);
  std::string tier = tool_args::text(arguments, "tier", "episodic");
  std::string scope = tool_args::text(arguments, "scope", "project");
  std::optional<std::string> language = tool_args::optional_text(arguments, "language");

  if (language && !language->empty()) tags.push_back("lang:" + *language);
  if (scope == "global") {
    tags.push_back("scope:global");
    tags.push_back("user-identity");
    importance = tool_args::py_max(importance, 0.95);
  }

  co_await ensure_ready(project);

  Json ima = nullptr;
  if (tier == "episodic") {
    admission::IMAPipelineResult run =
        co_await admission::run(project, content, tags, importance.get<double>(), kLocalUser);
    if (run.action == "skip") {
      std::string reason = "ima_filtered";
      if (!run.pipeline_stages.empty()) {
        const Json& last = run.pipeline_stages.back();
        auto it = last.find("reason");
        if (it != last.end() && it->is_string() && !it->get<std::string>().empty()) {
          reason = it->get<std::string>();
        }
      }
      co_return json_result(
          Json{{"status", "skipped"}, {"reason", reason}, {"ima", run.to_json()}});
    }
    if (run.action == "merge") {
      priming::invalidate_project_primes(project);  // the merged memory changed
      co_return json_result(
          Json{{"status", "merged"},
               {"merged_into", run.merge_target_id ? Json(*run.merge_target_id) : Json(nullptr)},
               {"ima", run.to_json()}});
    }
    content = run.content;
    importance = run.importance;
    ima = run.to_json();
  }

  admission::PIIDetectionResult pii = admission::detect_pii(content);
  std::string category = admission::classify_content(content);
  double automatic = admission::assess_importance(content, category, pii.pii_found);
  importance = tool_args::py_max(importance, automatic);

  StoredMemory stored;
  Json result;
  result["status"] = "stored";
  if (tier == "working") {
    // Refused before its content key is written, so a refusal leaves nothing behind.
    wm_check_content(content);
    stored.ciphertext = encrypt_with_content_key(project, content);
    WorkingMemory record(new_record_stamp(project.engine()), kLocalUser, kLocalUser, content,
                         kCurrentSession);
    record.topic_tags = tags;
    record.importance = importance.get<double>();
    std::string id = wm_store(project, kCurrentSession, record);
    result["memory_id"] = id;
    result["tier"] = "working";
    result["ttl_seconds"] = record.calculate_ttl();
    result["topic_tags"] = tags;
    result["importance"] = importance;
    result["encrypted"] = true;
    result["pii_detected"] = pii.pii_types;
    result["classification"] = category;
    result["scope"] = scope == "global" ? "global (skipped -- tier must be episodic)" : "project";
    co_return json_result(result);
  }

  EpisodicMemory record(new_record_stamp(project.engine()), kLocalUser, kLocalUser, content,
                        kCurrentSession);
  record.pii_tags = pii.pii_types;
  record.classification = category;
  record.topic_tags = tags;
  record.confidence_score = 1.0;
  record.relevance_score = 1.0;
  record.source_type = "chat";
  // The content key is written in the store's own transaction: one commit for both.
  EncryptionEngine& encryption = get_encryption_engine(project);
  PendingKey content_key;
  std::function<void()> with_row = [&] {
    content_key = encryption.create_persisted_key("memory");
    stored.ciphertext = encryption.encrypt(content, content_key.ref());
  };
  // Named before co_await: temporaries with destructors inside a co_await expression are
  // mishandled by this compiler.
  auto store_call = episodic::store(project, record, std::move(with_row));
  std::string id = co_await std::move(store_call);
  content_key.keep();
  DecisionReceiptModel receipt = create_receipt(
      project,
      {.receipt_type = "store",
       .user_id = kLocalUser,
       .memories_created = {id},
       .context_hash = sha256_hex(content),
       .metadata =
           Json{{"tier", "episodic"}, {"classification", category}, {"pii_types", pii.pii_types}}});

  result["memory_id"] = id;
  result["tier"] = "episodic";
  result["topic_tags"] = tags;
  result["importance"] = importance;
  result["encrypted"] = true;
  result["pii_detected"] = pii.pii_types;
  result["classification"] = category;
  result["receipt_id"] = receipt.id;
  if (tier == "episodic") result["ima"] = ima;

  std::string final_scope = "project";
  if (tier == "episodic") {
    stored.memory_id = id;
    stored.receipt_id = receipt.id;
    stored.topic_tags = tags;
    stored.importance = importance;
    stored.classification = category;
    stored.pii_types = pii.pii_types;
    stored.content = content;
    final_scope = co_await propagate_stored_memory(engine, project, stored, scope, result);
  } else if (scope == "global") {
    final_scope = "global (skipped -- tier must be episodic)";
  }
  result["scope"] = final_scope;
  co_return json_result(result);
}

}  // namespace korvane
