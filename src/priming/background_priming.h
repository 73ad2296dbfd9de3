// The background priming job: refresh the usage patterns of user "local", predict topics,
// and, when the user has no live prime, prime for the first three predicted topics. Called
// by the scheduler (the daemon) and the local MCP server's upkeep loop, with the write lock
// held by the caller where there is one. Engine-loop only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "foundation/engine.h"

namespace korvane::priming {

// Does nothing and answers false unless both `pmp_enabled` and `pmp_background_prime` are
// set. Otherwise refreshes, predicts `pmp_prediction_depth` topics, primes for them with
// trigger "background_prediction" when `check_if_primed` is false (logging "PMP: primed for
// <topics>"), persists the prediction metrics, and answers true. Failures are logged as
// "PMP prime skipped: ..." at debug level and never thrown.
boost::asio::awaitable<bool> run_background_priming(Project& project);

}  // namespace korvane::priming
