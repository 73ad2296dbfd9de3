// The remember tool: stores one piece of information in the request's project, as an
// episodic memory after the admission pipeline (the default) or as a working memory, with
// the airlock's checks and a store receipt. Runs under the dispatcher's write lock.
// Engine-loop only.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

// korvane_remember's handler.
boost::asio::awaitable<ToolResult> handle_remember(Engine& engine, Project& project,
                                                   const Json& arguments);

// What a stored episodic memory hands to the propagation that follows it.
struct StoredMemory {
  std::string memory_id;
  std::string receipt_id;
  std::vector<std::string> topic_tags;
  Json importance;
  std::string classification;
  std::vector<std::string> pii_types;
  std::string content;
  std::string ciphertext;  // the content under the call's own content key
};

// Post-store propagation after an episodic store: the project's prime cache entries are
// invalidated at once; peer notification and cloud push (background work that is not wired
// in yet) follow; then, for scope "global",
// pinning into the cross-project pool, which adds "global_promotion" or
// "global_promotion_error" to `result` and returns the scope text.
boost::asio::awaitable<std::string> propagate_stored_memory(Engine& engine, Project& project,
                                                            const StoredMemory& stored,
                                                            const std::string& scope,
                                                            Json& result);

}  // namespace korvane
