// The one user and session the local tools act for: priming, snapshots and the working
// memory of a local install are kept under these names.
#pragma once

namespace korvane {

inline constexpr const char* kLocalUser = "local";
inline constexpr const char* kCurrentSession = "current";

}  // namespace korvane
