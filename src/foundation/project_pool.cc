/*
 * Tracks, per project, how many ProjectUse holders it has and when it was last used. It closes
 * database connections that are neither held nor the default project's: oldest first when one more
 * must fit under the cap, by idle age, or all at once. Release listeners run after each successful
 * close.
 */
#include "foundation/project_pool.h"

#include <sys/resource.h>

#include <algorithm>

#include "base/log.h"
#include "foundation/engine.h"

namespace korvane {

namespace {

size_t cap_from_descriptor_limit() {
  rlimit rl{};
  // Worked example: a soft limit of 1024 leaves 960 spare, 960 / 8 = 120, clamped to 64; a limit
  // of 256 gives 192 / 8 = 24; an unlimited or unreadable limit counts as 1024.
  size_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<size_t>(rl.rlim_cur)
                     : 1024;
  // Room for the listener, logs, the global database and connections first.
  size_t spare = limit > 64 ? limit - 64 : 0;
  return std::clamp<size_t>(spare / 8, 4, 64);
}

}  // namespace

ProjectPool::ProjectPool(Engine& engine) : engine_(engine) { set_limits(0, 300); }

void ProjectPool::set_limits(size_t max_open, double idle_seconds) {
  max_open_ = max_open ? max_open : cap_from_descriptor_limit();
  idle_seconds_ = idle_seconds;
}

void ProjectPool::touch(const Project& p) {
  state_[&p].last_used = engine_.clock().monotonic_seconds();
}

bool ProjectPool::in_use(const Project& p) const {
  auto it = state_.find(&p);
  return it != state_.end() && it->second.uses > 0;
}

size_t ProjectPool::open_count() const {
  size_t n = 0;
  for (Project* p : engine_.open_projects()) n += p->db_open() ? 1 : 0;
  return n;
}

bool ProjectPool::close_if_spare(Project& p) {
  if (!p.db_open() || in_use(p) || p.hash() == engine_.default_project_hash()) return false;
  try {
    p.close_db();
  } catch (const std::exception& e) {
    named_logger<"korvane.db.sqlite_init">()->debug("Pool close failed for {}: {}", p.hash(),
                                                    e.what());
    return false;
  }
  named_logger<"korvane.db.sqlite_init">()->debug("Closed idle project DB {}", p.hash());
  // Listeners run only after a close that succeeded, never when close_db threw.
  for (const auto& release : release_) release(p);
  return true;
}

void ProjectPool::make_room_for(Project& opening) {
  size_t open = open_count();
  while (open + 1 > max_open_) {
    Project* oldest = nullptr;
    double oldest_use = 0;
    for (Project* cand : engine_.open_projects()) {
      if (cand == &opening || !cand->db_open() || in_use(*cand) ||
          cand->hash() == engine_.default_project_hash()) {
        continue;
      }
      // operator[] adds an entry with last_used 0 for a project never touched, so it counts as the
      // oldest and is closed first.
      double used = state_[cand].last_used;
      if (!oldest || used < oldest_use) {
        oldest = cand;
        oldest_use = used;
      }
    }
    // When nothing can be closed, or a close fails, the loop ends and the new connection goes over
    // the cap.
    if (!oldest || !close_if_spare(*oldest)) return;
    --open;
  }
}

void ProjectPool::on_release(std::function<void(Project&)> release) {
  release_.push_back(std::move(release));
}

size_t ProjectPool::close_idle() {
  double cutoff = engine_.clock().monotonic_seconds() - idle_seconds_;
  size_t closed = 0;
  for (Project* p : engine_.open_projects()) {
    if (state_[p].last_used < cutoff && close_if_spare(*p)) ++closed;
  }
  return closed;
}

size_t ProjectPool::close_spare() {
  size_t closed = 0;
  for (Project* p : engine_.open_projects()) closed += close_if_spare(*p) ? 1 : 0;
  return closed;
}

ProjectUse::ProjectUse(Project& p) : pool_(p.engine().ext<ProjectPool>()), project_(&p) {
  ++pool_.state_[project_].uses;
  pool_.touch(p);
}

// Uses are counted, so nested holders of one project keep it held until the last one ends.
ProjectUse::~ProjectUse() { --pool_.state_[project_].uses; }

}  // namespace korvane
