// korvane_config: shows the main engine settings. Settings are read from the environment
// once at start-up, so a call with arguments changes nothing and says so, echoing what was
// asked for. Read-only; engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/catalogue.h"

namespace korvane {

// The answer's text for a call with arguments.
inline constexpr const char* CONFIG_NOT_CHANGED_MESSAGE =
    "No setting was changed: settings are read from the environment (KORVANE_<NAME>) at "
    "start-up. Set the variable and restart to change one.";

// Without arguments (absent, not an object, or empty): {current_config: {decay_rate,
// working_memory_ttl, promotion_min_count, decay_cycle_interval, encryption_mode,
// embedding_model, embedding_model_path, embedding_dimension}, message}: the model is the
// one loaded from KORVANE_EMBEDDING_MODEL_PATH (its directory's name, path and vector
// length; the one load attempt is made here if none was yet), or "keyword" with nulls when
// none is loaded. With arguments: {updated: <the arguments as received>,
// message: CONFIG_NOT_CHANGED_MESSAGE}.
boost::asio::awaitable<ToolResult> handle_config(Engine& engine, Project& project,
                                                 const Json& arguments);

}  // namespace korvane
