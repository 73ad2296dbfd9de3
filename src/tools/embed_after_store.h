// The step that follows an episodic store when a model is configured: the memory is stored
// at once without its vector (so a remember never waits for a forward pass), and this task
// computes the vector on the worker pool, then, under the write lock, compares it with the
// newest memories as the duplicate check would have (a near-duplicate is folded into the
// memory it repeats: "skip" keeps the older one as it is, "merge" appends the new text to
// it, and the new memory is then forgotten), or else writes the vector and its RELATED_TO
// edges. Until then the memory is found by its words.
//
// Engine loop only. The task belongs to the project's background tasks ("embed_after_store").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "foundation/engine.h"

namespace korvane {

inline constexpr const char* kEmbedAfterStoreTask = "embed_after_store";

// Starts the follow-up of memory `memory_id` holding `content` (as stored) of `user_id`.
// Does nothing without a configured model or once the model proved unavailable. Never
// throws; failures are logged.
void embed_after_store(Engine& engine, Project& project, std::string memory_id, std::string user_id,
                       std::string content);

// The follow-up itself, awaited (what the task runs). True when the vector was written,
// false when the memory was folded into an older one, had changed or was gone, or no model
// is available. Throws what the database throws.
boost::asio::awaitable<bool> complete_embedding(Engine& engine, Project& project,
                                                std::string memory_id, std::string user_id,
                                                std::string content);

}  // namespace korvane
