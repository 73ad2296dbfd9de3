/*
 * Returns the version string compiled in from the generated header.
 */
#include "base/version.h"

#include "korvane_version.h"

namespace korvane {

const char* korvane_version() { return KORVANE_VERSION; }

}  // namespace korvane
