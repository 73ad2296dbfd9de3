// Phase 3 of annihilation: every stored embedding vector is replaced by random noise, so
// that journal or log residue of the vectors holds only noise before keys and content are
// touched. Engine-loop only; synchronous SQL on the project's connection.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/engine.h"
#include "memory/embedder.h"

namespace korvane {

// A noise vector as JSON array text: `dimension` values, each a secure random byte b
// mapped to b / 128.0 - 1.0 (multiples of 1/128 from -1.0 to 0.9921875).
std::string random_embedding(size_t dimension = EMBEDDING_DIM);

// Replaces the embedding of every episodic and semantic row whose column is not SQL NULL
// (the JSON text "null" counts) with a fresh noise vector as long as the stored one
// (EMBEDDING_DIM values where the stored text is not a non-empty array), in one
// transaction. Returns the number replaced. Throws SqliteError (nothing is changed then).
int64_t poison_all_embeddings(Project& project);

}  // namespace korvane
