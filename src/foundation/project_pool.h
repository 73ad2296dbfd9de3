// Project connections are a bounded resource. Project objects (and their in-memory state:
// working memory, keys, ledger head) live for the process, but their database connections
// are closed when idle and, least recently used first, when opening one more would pass
// the cap; a closed project reopens on its next db() (and re-runs init_database, since
// close_db clears initialized()). Never closed: the default project, and any project held
// by a ProjectUse. Every request holds one for its whole run; background work that keeps
// using a project across co_await must hold one too. Engine loop only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane {

class Engine;
class Project;

class ProjectPool {
 public:
  explicit ProjectPool(Engine& engine);

  // The cap on open project connections (the default project's included); 0 derives it
  // from the process's descriptor limit (about eight descriptors per open project),
  // between 4 and 64. Idle: close_idle() closes connections unused this long.
  void set_limits(size_t max_open, double idle_seconds);
  size_t max_open() const { return max_open_; }

  // Marks the project used now (lookups and db() do this).
  void touch(const Project& p);
  // Before `opening` opens its connection: closes least recently used idle connections
  // until one more fits under the cap (goes over it when every open one is in use).
  void make_room_for(Project& opening);
  // Closes the connections unused for the idle time; returns how many.
  size_t close_idle();
  // Closes every connection that may be closed (descriptors ran short); returns how many.
  size_t close_spare();
  size_t open_count() const;
  bool in_use(const Project& p) const;
  // Runs `release` on each project whose connection the pool closed (idle, or to make
  // room), after the close: per-project state that a later use can rebuild (the keyword
  // index's lists) gives its memory back with the connection's page cache. A listener must
  // not throw.
  void on_release(std::function<void(Project&)> release);

 private:
  friend class ProjectUse;
  struct State {
    size_t uses = 0;
    double last_used = 0;
  };
  bool close_if_spare(Project& p);
  Engine& engine_;
  size_t max_open_ = 0;
  double idle_seconds_ = 300;
  std::unordered_map<const Project*, State> state_;
  std::vector<std::function<void(Project&)>> release_;
};

// Holds a project in use: the engine never closes its connection while a ProjectUse of it
// lives.
class ProjectUse {
 public:
  explicit ProjectUse(Project& p);
  ~ProjectUse();
  ProjectUse(const ProjectUse&) = delete;
  ProjectUse& operator=(const ProjectUse&) = delete;

 private:
  ProjectPool& pool_;
  const Project* project_;
};

}  // namespace korvane
