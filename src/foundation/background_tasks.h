// The home of background work: named tasks and periodic jobs that run as coroutines on the
// engine loop, each with a stop request, owned by the Engine (process-wide work:
// engine_tasks(engine)) or by a Project (per-project work: project_tasks(project)) and
// stopped before the objects they use are destroyed. A project's tasks run bound to their
// project (foundation/project_binding.h). Engine-loop only.
//
// A task body receives a TaskToken. It sleeps with `co_await token.sleep(d)` (false once a
// stop was requested: the body then returns) and checks `token.stop_requested()` after any
// other wait that can outlast its owner. A body that throws ends its task; the failure is
// logged with the task's name and reaches nobody else.
//
// Shut-down: `co_await stop_all()` stops the tasks one at a time, newest first (a stop
// request, then waiting for that task to end), so a task never outlives one started before
// it: start what others use first. The owner's destructor
// calls cancel_all(), which requests the stops without waiting; a task whose stop was
// requested before it first ran never runs its body.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

class Engine;
class Project;

namespace detail {
struct TaskState;
}

// What a task body sees of its task.
class TaskToken {
 public:
  explicit TaskToken(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  bool stop_requested() const;
  // Whether the stop came from cancel_all (the owner is being destroyed): the body must
  // then return without touching anything of its owner.
  bool cancelled() const;
  // Waits `duration` or until a stop is requested; true when the time passed without one.
  boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration duration) const;
  const std::string& name() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class BackgroundTasks {
 public:
  using Body = std::function<boost::asio::awaitable<void>(TaskToken)>;
  using Job = std::function<boost::asio::awaitable<void>()>;

  struct PeriodicOptions {
    // Runs the job once more when the task ends by a stop (a last flush); not when the
    // owner cancels it on its way out.
    bool run_on_stop = false;
  };

  // `owner` names the owner in log lines ("engine", "project <hash>").
  BackgroundTasks(boost::asio::any_io_executor loop, std::string owner);
  // As the engine's or a project's extension (engine.ext<>() / project.ext<>()).
  explicit BackgroundTasks(Engine& engine);
  explicit BackgroundTasks(Project& project);
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `body` as a task called `name` (several tasks may share a name). False, and
  // nothing starts, once the owner is closed by stop_all() or cancel_all().
  bool spawn(const std::string& name, Body body);
  // Starts a periodic job: `job` runs every `interval` (the first run one interval after
  // the start) until a stop. A job that throws is logged and runs again at the next tick.
  // False, and nothing starts, when a task of this name is running or the owner is closed.
  bool every(const std::string& name, std::chrono::steady_clock::duration interval, Job job,
             PeriodicOptions options);
  bool every(const std::string& name, std::chrono::steady_clock::duration interval, Job job) {
    return every(name, interval, std::move(job), PeriodicOptions{});
  }

  // Whether a task of this name has started and not ended.
  bool running(const std::string& name) const;
  // The names of the running tasks, oldest first.
  std::vector<std::string> names() const;

  // Requests the stop of every task of this name without waiting.
  void request_stop(const std::string& name);
  // Requests the stop of every task of this name and waits until they have ended. Never
  // throws.
  boost::asio::awaitable<void> stop(const std::string& name);
  // Closes the owner to new tasks, then stops the tasks newest first, each one ended before
  // the next is asked. Never throws.
  boost::asio::awaitable<void> stop_all();
  // Closes the owner to new tasks and requests every stop, without waiting.
  void cancel_all() noexcept;
  bool closed() const { return closed_; }

 private:
  void prune();
  boost::asio::any_io_executor loop_;
  std::string owner_;
  // A project's tasks run bound to it (what they publish is that project's); the engine's
  // to none.
  std::shared_ptr<const std::string> binding_;
  std::vector<std::shared_ptr<detail::TaskState>> tasks_;
  bool closed_ = false;
};

// The engine's background work. It is an engine extension: the engine destroys it (and so
// requests every stop) with its other extensions, and no task runs while it does.
BackgroundTasks& engine_tasks(Engine& engine);
// One project's background work, dropped (every stop requested) with the project's state.
BackgroundTasks& project_tasks(Project& project);

// Stops the engine's tasks (newest first), then every open project's, waiting for each; the
// daemon awaits this at shut-down before it destroys the engine. Never throws.
boost::asio::awaitable<void> stop_background_work(Engine& engine);

}  // namespace korvane
