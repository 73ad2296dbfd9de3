// The tools by which users own their memory: korvane_forget removes one memory for good (as
// annihilation removes a project: key destroyed, rows and copies gone, a `forget` receipt),
// korvane_list pages through what the project remembers, newest first. Engine-loop only;
// korvane_forget writes (the dispatcher's write lock), korvane_list only reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/catalogue.h"

namespace korvane {

// Largest page of korvane_list, and the page it answers without a `limit`.
inline constexpr int64_t LIST_MAX_LIMIT = 100;
inline constexpr int64_t LIST_DEFAULT_LIMIT = 20;
// Largest export page, and its size without a `page_size` (the internal `export` argument, which
// `korvane export` sends and the tool's schema leaves out: contents in full, masked unless
// `reveal_secrets`, with classification, source_type and superseded_by).
inline constexpr int64_t LIST_EXPORT_MAX_LIMIT = 5000;
// Characters of content a listed memory shows.
inline constexpr size_t LIST_PREVIEW_CHARS = 200;

// {"status": "forgotten", "memory_id", "tier", ...} or the compact error
// "Memory '<id>' not found.". Store failures throw.
boost::asio::awaitable<ToolResult> handle_forget(Engine& engine, Project& project,
                                                 const Json& arguments);

// {"memories": [...], "count", "next_cursor"}; errors for a malformed `since`, `until` or
// `cursor`.
boost::asio::awaitable<ToolResult> handle_list(Engine& engine, Project& project,
                                               const Json& arguments);

// The opaque paging cursor: Base64 of "<created_at microseconds>|<id>" of the last memory
// of a page; the next page starts after it.
std::string encode_list_cursor(int64_t created_micros, const std::string& id);
std::optional<std::pair<int64_t, std::string>> decode_list_cursor(const std::string& cursor);

}  // namespace korvane
