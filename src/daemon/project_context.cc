/*
 * Picks a request's project hash from two optional headers. An explicit hash header wins when it
 * is valid after trimming and lower-casing. Otherwise a non-empty workspace path is hashed, and a
 * path that throws or yields an invalid hash gives nullopt.
 */
#include "daemon/project_context.h"

#include "base/text.h"
#include "foundation/project_identity.h"

namespace korvane::daemon {

std::optional<std::string> binding_hash(std::optional<std::string_view> project_hash_header,
                                        std::optional<std::string_view> workspace_path_header) {
  if (project_hash_header) {
    std::string h = py_lower(py_strip(*project_hash_header));
    if (is_valid_project_hash(h)) return h;
  }
  if (workspace_path_header && !workspace_path_header->empty()) {
    try {
      std::string h = project_hash_of(*workspace_path_header);
      if (is_valid_project_hash(h)) return h;
    } catch (const std::exception&) {
      // A path that cannot be hashed binds nothing.
    }
  }
  return std::nullopt;
}

}  // namespace korvane::daemon
