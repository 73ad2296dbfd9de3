/*
 * Runs what follows a stored episodic memory. The project's primes are dropped synchronously,
 * background peer notification and cloud pushes are started, and for the global scope the pinning
 * into the cross-project pool is awaited. The background half lives in start_background_steps,
 * where the notification, the memory push and the receipt push each sit in their own try block. A
 * failure in one of them is logged at debug level and does not stop the next. Only the pinning can
 * change the answer, through the returned scope text and the keys it adds to `result`.
 */
#include "tools/propagation.h"

#include "base/log.h"
#include "base/pytime.h"
#include "foundation/background_tasks.h"
#include "foundation/peer_notifier.h"
#include "inheritance/global_pool.h"
#include "priming/prime_cache.h"
#include "sync/cloud_sync.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// The task name under which every notification is spawned among the project's tasks.
constexpr const char* kNotifyTask = "propagation.notify_peers";

// Runs as the spawned task. It returns at once if a stop was already requested. It logs only when
// at least one peer was told and the token was not cancelled meanwhile, so a count of zero or less
// logs nothing.
asio::awaitable<void> notify_peers_task(TaskToken token, Project& project, Json data) {
  if (token.stop_requested()) co_return;
  PeerNotifier& notifier = project.engine().ext<PeerNotifier>();
  // The call is created first and then awaited as its own step; the task's copy of the payload is
  // moved into it.
  auto call = notifier.notify_peers(project, "memory_stored", std::move(data));
  const int64_t count = co_await std::move(call);
  if (count > 0 && !token.cancelled())
    named_logger<"korvane.tools.propagation">()->debug("Notified {} peers of a stored memory",
                                                       count);
}

// Starts the peer notification and the cloud pushes; nothing here waits or throws.
void start_background_steps(Engine& engine, Project& project, const StoredMemory& stored) {
  try {
    // The payload is built here and captured by value, so the task keeps its own copy once
    // `stored` is gone. The project is captured by reference, so it must outlive the task.
    Json data{{"memory_id", stored.memory_id},
              {"topic_tags", stored.topic_tags},
              {"importance", stored.importance},
              {"classification", stored.classification}};
    project_tasks(project).spawn(kNotifyTask, [&project, data](TaskToken token) {
      return notify_peers_task(std::move(token), project, data);
    });
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.propagation">()->debug("Peer notification not started: {}",
                                                       e.what());
  }

  // Whether the user is signed in is decided by the push itself, off the engine loop, so
  // the answer never waits for the state file.
  if (stored.from_sync) return;
  // If looking up CloudSync throws, `cloud` stays null and the receipt push below is skipped as
  // well. If the lookup succeeds but the memory push throws, `cloud` is already set and the
  // receipt push is still tried.
  sync::CloudSync* cloud = nullptr;
  try {
    cloud = &engine.ext<sync::CloudSync>();
    // The memory travels as bytes (its ciphertext), stamped with the current wall-clock time in
    // ISO form. A separate sync payload carries the stripped text for the user's other machines.
    cloud->push_memory_background(sync::SyncItem{
        .project_hash = project.hash(),
        .data_type = "episodic",
        .item_id = stored.memory_id,
        .content = stored.ciphertext,
        .content_is_bytes = true,
        .metadata = Json{{"topic_tags", stored.topic_tags},
                         {"classification", stored.classification},
                         {"importance", stored.importance},
                         {"pii_types", stored.pii_types},
                         {"created_at",
                          iso_format(DateTime::from_system(std::chrono::system_clock::now()))}},
        .sync_payload = Json{{"content", stored.sync_content},
                             {"topic_tags", stored.topic_tags},
                             {"importance", stored.importance}}});
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.propagation">()->debug("Background push scheduling failed: {}",
                                                       e.what());
  }
  // A memory with an empty receipt id gets no receipt push.
  if (!cloud || stored.receipt_id.empty()) return;
  try {
    // Compact text of {receipt_id, type, memory_id}, sent as text.
    std::string receipt = py_dumps(
        Json{{"receipt_id", stored.receipt_id}, {"type", "store"}, {"memory_id", stored.memory_id}},
        {.compact = true});
    // The receipt travels as plain text under its own id and the "receipt" data type, with no sync
    // payload.
    cloud->push_memory_background(sync::SyncItem{.project_hash = project.hash(),
                                                 .data_type = "receipt",
                                                 .item_id = stored.receipt_id,
                                                 .content = std::move(receipt),
                                                 .content_is_bytes = false,
                                                 .metadata = Json{{"receipt_type", "store"}},
                                                 .sync_payload = std::nullopt});
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.propagation">()->debug("Background push scheduling failed: {}",
                                                       e.what());
  }
}

}  // namespace

// Invalidation and the background steps both run before the scope check, so a project-scoped
// memory gets them too; only the pinning depends on the scope.
asio::awaitable<std::string> propagate_stored_memory(Engine& engine, Project& project,
                                                     const StoredMemory& stored, MemoryScope scope,
                                                     Json& result) {
  // The project's primes would hide the new memory: they go at once (a map change that
  // cannot fail), not in the background, so the very next recall cannot see a stale list.
  priming::invalidate_project_primes(project);
  start_background_steps(engine, project, stored);
  // A project-scoped memory leaves `result` untouched.
  if (scope != MemoryScope::kGlobal) co_return "project";
  try {
    // If pinning throws, the assignment below never runs, so `result` holds the error key and no
    // "global_promotion" key at all. The warning names the memory id.
    Json pinned = pin_episodic_to_global(project, stored.memory_id, std::nullopt, stored.content);
    result["global_promotion"] = pinned;
    co_return "global";
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.propagation">()->warn("Global pinning failed for {}: {}",
                                                      stored.memory_id, e.what());
    result["global_promotion_error"] = e.what();
    co_return "project (global promotion failed)";
  }
}

}  // namespace korvane
