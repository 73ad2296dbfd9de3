// The version of this build (KORVANE_VERSION of the generated korvane_version.h) for code
// that should not recompile when it changes, such as the default of the `app_version`
// setting. Pure; any thread.
#pragma once

namespace korvane {

// The project version, e.g. "0.8.0". A static string.
const char* korvane_version();

}  // namespace korvane
