#include "memory/project_reset.h"

#include <exception>

#include "base/log.h"
#include "foundation/project_generation.h"
#include "memory/working_memory.h"

namespace korvane {

namespace {

// The session under which the tools keep working memories.
constexpr const char* kToolSession = "current";

}  // namespace

void ProjectResetHooks::add(const void* key, Hook hook) {
  for (auto& [k, h] : hooks_) {
    if (k == key) {
      h = std::move(hook);
      return;
    }
  }
  hooks_.emplace_back(key, std::move(hook));
}

void ProjectResetHooks::remove(const void* key) {
  std::erase_if(hooks_, [key](const auto& entry) { return entry.first == key; });
}

void ProjectResetHooks::run(Project& project) {
  // A copy: a hook may add or remove hooks.
  auto hooks = hooks_;
  for (auto& [key, hook] : hooks) {
    try {
      hook(project);
    } catch (const std::exception& e) {
      named_logger<"korvane.db.project_reset">()->error("Project reset hook failed for {}: {}",
                                                        project.hash(), e.what());
    }
  }
}

uint64_t ProjectResetHooks::generation(const std::string& project_hash) const {
  auto it = generations_.find(project_hash);
  return it == generations_.end() ? 0 : it->second;
}

uint64_t reset_generation(Project& project) {
  return project.engine().ext<ProjectResetHooks>().generation(project.hash());
}

void reset_project_state(Project& project) {
  Engine& engine = project.engine();
  // First: work waiting on the write lock sees the reset even if a hook below fails.
  engine.ext<ProjectResetHooks>().bump_generation(project.hash());
  engine.ext<ProjectResetHooks>().run(project);
  project.ext<WorkingMemoryStore>().flush(kToolSession);
  project.reset_extensions();
  try {
    engine.ext<SeenGenerations>().note(project);
  } catch (const std::exception& e) {
    // The next look then sees a change and resets once more: harmless.
    named_logger<"korvane.db.project_reset">()->warn("Reset generation of {} unread: {}",
                                                     project.hash(), e.what());
  }
}

bool catch_up_with_resets(Project& project) {
  if (!project.engine().ext<SeenGenerations>().changed(project)) return false;
  named_logger<"korvane.db.project_reset">()->info(
      "Project {} was reset by another process; dropping this process's copies", project.hash());
  reset_project_state(project);
  return true;
}

}  // namespace korvane
