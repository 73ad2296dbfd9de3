/*
 * Each accessor returns the service of its type installed on the engine, else a real process-wide
 * one; engine_uuid4 draws through engine_random, so an installed Random also fixes the UUIDs.
 */
#include "foundation/seams.h"

#include "foundation/engine.h"

namespace korvane {

const Environment& engine_env(Engine& engine) {
  if (auto* env = engine.find_service<Environment>()) return *env;
  return process_environment_seam();
}

Random& engine_random(Engine& engine) {
  if (auto* random = engine.find_service<Random>()) return *random;
  static SystemRandom system;
  return system;
}

FileSystem& engine_files(Engine& engine) {
  if (auto* files = engine.find_service<FileSystem>()) return *files;
  static RealFileSystem real;
  return real;
}

std::string engine_uuid4(Engine& engine) { return uuid4(engine_random(engine)); }

}  // namespace korvane
