/*
 * Pulls one remote project from the sync hub into a local project, page by page. Each page is
 * fetched on the engine's worker pool from the saved cursor. Its items are filtered, opened with
 * the sync key and imported through import_synced_memory under ToolRunner's write lock, and their
 * outcomes are tallied. After each page the advanced cursor is saved, and the loop ends when the
 * hub reports no more pages or stops answering.
 */
#include "tools/sync_pull.h"

#include <memory>

#include "base/async.h"
#include "base/http_client.h"
#include "base/log.h"
#include "sync/auth_state.h"
#include "sync/hub_client.h"
#include "sync/hub_connection.h"
#include "sync/sync_key.h"
#include "tools/remember.h"
#include "tools/tool_runner.h"

namespace korvane {

namespace {

// The status of an import's answer ("stored", "merged", "skipped"), "" for an error.
std::string import_status(const ToolResult& result) {
  // An empty or failed result, text that is not a JSON object, and an object without status all
  // give "", which the caller counts as failed.
  if (result.empty() || tool_result_failed(result)) return "";
  Json answer;
  if (!py_loads(result.front().value("text", std::string()), answer) || !answer.is_object()) {
    return "";
  }
  return answer.value("status", std::string());
}

}  // namespace

boost::asio::awaitable<Json> pull_synced_memories(Engine& engine, Project& project,
                                                  std::string remote_project) {
  if (remote_project.empty()) remote_project = project.hash();
  if (!sync::sync_enabled(engine)) co_return Json{{"status", "signed_out"}};
  std::optional<sync::SyncKey> key = sync::load_sync_key(engine.home());
  if (!key) {
    co_return Json{{"status", "no_sync_key"},
                   {"message",
                    "Sign in again with a sync passphrase to read other machines' "
                    "memories."}};
  }
  // The fetch lambda copies the shared_ptr, remote_project and cursor, so the pool thread works on
  // its own copies rather than on the coroutine's locals.
  auto connection = std::make_shared<sync::HubConnection>(
      engine.home(), engine.get_settings().cloud_sync_url, engine.find_service<HttpClient>());
  int64_t received = 0, imported = 0, merged = 0, skipped = 0, failed = 0;
  // The cursor is kept per pair of local project and remote project.
  std::string cursor = sync::load_cursor(engine.home(), project.hash(), remote_project);
  std::string status = "pulled";
  for (;;) {
    auto fetch = [connection, remote_project, cursor] {
      return sync::pull_page(*connection, remote_project, cursor);
    };
    std::optional<sync::PulledPage> page = co_await run_on_pool(engine.pool(), fetch);
    // A missing page ends the pull with the counts so far; the cursor stays at its last saved
    // value.
    if (!page) {
      status = "unreachable";
      break;
    }
    for (const sync::PulledItem& item : page->items) {
      ++received;
      // Items that are not episodic, not sealed in the current seal format, or pushed by this
      // device are counted as skipped without being opened.
      if (item.data_type != "episodic" ||
          item.metadata.value("sealed", std::string()) != sync::SYNC_SEAL_FORMAT ||
          item.metadata.value("origin", std::string()) == key->device_id) {
        ++skipped;
        continue;
      }
      std::optional<Json> payload = sync::open_from_sync(*key, item.content);
      if (!payload || !payload->contains("content") || !(*payload)["content"].is_string()) {
        // Sealed under another passphrase, or altered on the way.
        ++failed;
        continue;
      }
      // Only content, an array of topic_tags and a numeric importance are passed on; other payload
      // fields, or these with wrong types, are dropped.
      Json arguments{{"content", (*payload)["content"]}};
      if (auto tags = payload->find("topic_tags"); tags != payload->end() && tags->is_array()) {
        arguments["topic_tags"] = *tags;
      }
      if (auto imp = payload->find("importance"); imp != payload->end() && imp->is_number()) {
        arguments["importance"] = *imp;
      }
      std::string outcome;
      try {
        // The lock is taken per item and released when the try block ends, so other writers can
        // run between imports; a thrown import is logged and leaves outcome empty.
        AsyncMutex::Guard guard = co_await engine.ext<ToolRunner>().write_lock().lock();
        auto call = import_synced_memory(engine, project, arguments);
        ToolResult result = co_await std::move(call);
        outcome = import_status(result);
      } catch (const std::exception& e) {
        named_logger<"korvane.tools.sync_pull">()->warn("Import from sync failed: {}", e.what());
      }
      if (outcome == "stored") {
        ++imported;
      } else if (outcome == "merged") {
        ++merged;
      } else if (outcome == "skipped") {
        // The import's own skip, such as a duplicate, joins the filter's skips in one count.
        ++skipped;
      } else {
        ++failed;
      }
    }
    // Saved after every page, and only when the cursor moved to a non-empty value, so a pull cut
    // short later resumes from this page's end.
    if (page->cursor != cursor && !page->cursor.empty()) {
      cursor = page->cursor;
      sync::save_cursor(engine.home(), project.hash(), remote_project, cursor);
    }
    if (!page->more) break;
  }
  // An empty pull logs nothing.
  if (received > 0) {
    named_logger<"korvane.tools.sync_pull">()->info(
        "Sync pull: {} received, {} imported, {} merged, {} skipped, {} failed", received, imported,
        merged, skipped, failed);
  }
  co_return Json{{"status", status},
                 {"project_hash", remote_project},
                 {"items_received", received},
                 {"imported", imported},
                 {"merged", merged},
                 {"skipped", skipped},
                 {"failed", failed}};
}

}  // namespace korvane
