// Post-store propagation: what follows a stored episodic memory of korvane_remember. Each
// step works on the project the remember call was bound to, captured explicitly (never the
// process's default project):
//  1. the project's prime cache entries are dropped at once (a map change that cannot fail),
//     so the very next recall sees the new memory;
//  2. the project's peer agents are told ("memory_stored") through the engine's PeerNotifier,
//     as a background task of the project;
//  3. the memory (its ciphertext) and its store receipt are pushed to the cloud backend when
//     the user is signed in, as background tasks (a failed push is retried later);
//  4. for the global scope, the memory is pinned into the cross-project pool (awaited): the
//     airlock screens the text first, the pool receives the redacted text, and a text whose
//     personal data cannot be redacted is not pinned.
// Steps 2 and 3 never delay or fail the answer: their failures are logged and stop there.
// Engine-loop only.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/enum_text.h"
#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane {

// Where korvane_remember keeps a memory: in this project only, or also pinned into the
// cross-project pool (tagged "scope:global").
enum class MemoryScope { kProject, kGlobal };

// The texts are the tool's argument values ("scope"): they must not change.
constexpr std::array<EnumText<MemoryScope>, 2> enum_texts(MemoryScope) {
  return {{{MemoryScope::kProject, "project"}, {MemoryScope::kGlobal, "global"}}};
}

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
  std::string sync_content;  // the text the user's other machines receive (secrets stripped)
  bool from_sync = false;    // imported from the hub: not pushed back
};

// Runs the steps above for a memory stored in `project`. For MemoryScope::kGlobal it adds
// "global_promotion" (the pool's answer, whatever its status) or "global_promotion_error" (the
// pinning failed outright) to `result`; it returns the answer's scope text: "project",
// "global", or "project (global promotion failed)".
boost::asio::awaitable<std::string> propagate_stored_memory(Engine& engine, Project& project,
                                                            const StoredMemory& stored,
                                                            MemoryScope scope, Json& result);

}  // namespace korvane
