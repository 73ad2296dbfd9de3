// How the decision ledger stores a receipt's hashes and lists of memory ids, and the readers
// that answer either stored form. Anyone who reads decision_receipts rows (the ledger, the
// audit export, tests) reads these columns through here. Thread: that of the connection.
//
// A stored format that must not change. Rows written since the compact form keep each
// 64-digit lower-case hex hash (merkle_hash, prev_merkle_hash, context_hash, response_hash)
// as its 32 bytes, and a list of memory ids that are all lower-case UUIDs
// (memories_accessed, memories_created) as the byte 0x01 then 16 bytes per id, both as
// BLOBs. Any other value (an empty list is "[]"), and every row written before, is hex or
// JSON text: a hash text is never exactly 32 bytes long, and JSON never starts with 0x01.
// The readers answer the text the receipt was made with, on which its chain hash was
// computed, so both forms verify alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"

namespace korvane {

// A stored hash as its text; nullopt for NULL.
std::optional<std::string> read_receipt_hash(const Statement& st, int column);

// A stored list of memory ids of either form (NULL and "" are empty). Throws Error when the
// value is neither the compact form nor a JSON array of texts.
std::vector<std::string> read_receipt_ids(const Statement& st, int column);

// The number of ids in a stored list of either form; 0 for NULL or an unreadable value.
int64_t stored_receipt_id_count(const Statement& st, int column);

}  // namespace korvane
