// korvane_receipt: one decision receipt in full, or the newest receipts of user "local"
// (optionally of one type) with the ledger's chain check. Read-only; engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

// With a non-empty `receipt_id`: {"receipt": {...}} or the compact error "Receipt <id> not
// found."; otherwise {receipts: [{id, type, memories_accessed (count), memories_created
// (count), merkle_hash (16 characters and "..."), created_at}], chain_length, chain_valid}
// for the newest `limit` (default 20) receipts, filtered by `receipt_type` when given.
// Ledger failures throw.
boost::asio::awaitable<ToolResult> handle_receipt(Engine& engine, Project& project,
                                                  const Json& arguments);

}  // namespace korvane
