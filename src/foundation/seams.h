// The engine's seams to the world outside the process, in one place: environment,
// randomness and files (time is engine.clock(), its text engine_now_iso() in events.h). Each
// returns the service a composition root or a test installed with engine.set_service<T>(...), else
// the real one; components use these and never std::chrono::system_clock, getenv, RAND_bytes or
// <filesystem> calls directly for work a test must control. Engine-loop only (the returned objects
// say what else they allow).
#pragma once

#include <string>

#include "base/environment.h"
#include "base/file_system.h"
#include "base/random.h"

namespace korvane {

class Engine;

const Environment& engine_env(Engine& engine);
Random& engine_random(Engine& engine);
FileSystem& engine_files(Engine& engine);

// A UUID4 drawn from the engine's Random.
std::string engine_uuid4(Engine& engine);

}  // namespace korvane
