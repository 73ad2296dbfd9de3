/*
 * Computes a stored memory's vector after the store, then either folds the memory into a
 * near-duplicate or attaches the vector. embed_after_store checks the embedding service and spawns
 * a project background task. The task body calls complete_embedding and logs any exception it
 * throws. complete_embedding generates the vector without any lock, then takes the tool runner's
 * write lock before checking the stored text, running the duplicate check and writing. The guard
 * lives until the coroutine returns, so the check, the fold and the write all happen under one
 * hold of the lock.
 */
#include "tools/embed_after_store.h"

#include "admission/dedup.h"
#include "admission/ima_metrics.h"
#include "annihilation/memory_forgetter.h"
#include "base/ids.h"
#include "base/log.h"
#include "foundation/background_tasks.h"
#include "foundation/project_pool.h"
#include "memory/embedder.h"
#include "memory/episodic_store.h"
#include "priming/prime_cache.h"
#include "tools/tool_runner.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<bool> complete_embedding(Engine& engine, Project& project, std::string memory_id,
                                         std::string user_id, std::string content) {
  ProjectUse use(project);
  const std::optional<Embedding> vector =
      co_await engine.ext<EmbeddingService>().generate_embedding(content);
  // An empty result ends the step with false, and the row keeps no vector.
  if (!vector) co_return false;

  // The lock is taken only after the forward pass, so it is not held while the model runs.
  AsyncMutex::Guard guard = co_await engine.ext<ToolRunner>().write_lock().lock();
  {
    // The memory may have been forgotten, merged into or rewritten meanwhile: the vector
    // belongs to the text as stored.
    auto st = project.db().prepare("SELECT content_hash FROM episodic_memories WHERE id = ?");
    st.bind_all(memory_id);
    // A missing row, or a hash that differs from sha256 of `content`, means the vector no longer
    // describes what is stored, so it is discarded.
    if (!st.step() || st.text_opt(0) != sha256_hex(content)) co_return false;
  }

  const admission::DedupResult dup =
      admission::check_duplicate_vector(project, *vector, user_id, memory_id);
  // Only skip or merge with a found duplicate folds; any other action falls through to the vector
  // write.
  if (dup.duplicate_id && (dup.action == admission::AdmissionAction::kSkip ||
                           dup.action == admission::AdmissionAction::kMerge)) {
    // Skip counts as folded at once. Merge counts as folded only when merge_memories returns a
    // value; otherwise the new memory gets its vector as usual.
    bool folded = dup.action == admission::AdmissionAction::kSkip;
    if (!folded) {
      auto merge_call = admission::merge_memories(project, *dup.duplicate_id, content);
      folded = (co_await std::move(merge_call)).has_value();
    }
    if (folded) {
      if (dup.action == admission::AdmissionAction::kSkip) {
        admission::get_metrics(engine).record_duplicate_skip();
      } else {
        admission::get_metrics(engine).record_duplicate_merge();
      }
      // The newer memory is forgotten only once the older one covers it, and the project's primes
      // are invalidated because its memories changed.
      forget_memory(project, memory_id);
      priming::invalidate_project_primes(project);
      named_logger<"korvane.tools.embed_after_store">()->info(
          "Memory {} repeats memory {} ({}): folded into it", memory_id, *dup.duplicate_id,
          to_string(dup.action));
      co_return false;
    }
  }
  co_return episodic::attach_embedding(project, memory_id, user_id, *vector);
}

namespace {

// The task body: its arguments live in its own frame.
asio::awaitable<void> embedding_task(TaskToken token, Engine& engine, Project& project,
                                     std::string memory_id, std::string user_id,
                                     std::string content) {
  // A stop requested before the task runs ends it without any work.
  if (token.stop_requested()) co_return;
  // Exceptions are caught here, so a failed embedding only logs a warning and the task itself ends
  // normally.
  try {
    auto call = complete_embedding(engine, project, memory_id, user_id, content);
    co_await std::move(call);
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.embed_after_store">()->warn("Vector of memory {} not written: {}",
                                                            memory_id, e.what());
  }
}

}  // namespace

void embed_after_store(Engine& engine, Project& project, std::string memory_id, std::string user_id,
                       std::string content) {
  auto& embeddings = engine.ext<EmbeddingService>();
  // With no configured model, or one already marked unavailable, no task is spawned and the memory
  // stays without a vector.
  if (!embeddings.configured() || embeddings.state() == EmbeddingService::State::kUnavailable) {
    return;
  }
  try {
    project_tasks(project).spawn(
        kEmbedAfterStoreTask, [&engine, &project, memory_id, user_id, content](TaskToken token) {
          return embedding_task(std::move(token), engine, project, memory_id, user_id, content);
        });
  } catch (const std::exception& e) {
    named_logger<"korvane.tools.embed_after_store">()->debug("Embedding step not started: {}",
                                                             e.what());
  }
}

}  // namespace korvane
