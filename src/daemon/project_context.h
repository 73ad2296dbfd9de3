// Which project a request works on: X-Project-Hash when it is a valid hash (after trimming
// and lower-casing), else the hash of X-Workspace-Path, else none (the default project).
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::daemon {

// The project hash a request binds to, or nullopt when it names none.
std::optional<std::string> binding_hash(std::optional<std::string_view> project_hash_header,
                                        std::optional<std::string_view> workspace_path_header);

}  // namespace korvane::daemon
