// Key derivation at a test's pace: the engine's key derivation runs a few thousand
// iterations instead of the real count, so a test spends milliseconds, not seconds, per
// project. What is tested is what the keys protect, never the derivation's cost.
// Test thread, before the engine derives its first key.
#pragma once

#include "crypto/master_keys.h"
#include "foundation/engine.h"

namespace korvane::testing {

// The iteration count tests derive master keys with.
inline constexpr int FAST_KEY_ITERATIONS = 1000;

// Makes `engine` derive its master keys with `iterations` (FAST_KEY_ITERATIONS unless a
// test asks for fewer).
inline void use_fast_key_derivation(Engine& engine, int iterations = FAST_KEY_ITERATIONS) {
  engine.ext<MasterKeys>().set_iterations_for_testing(iterations);
}

}  // namespace korvane::testing
