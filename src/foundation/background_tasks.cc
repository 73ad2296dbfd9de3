/*
 * Runs named coroutine tasks on one executor and lets their owner stop them. Each spawn creates a
 * shared TaskState that is held both by the owner's list and by the task's coroutine frame, and
 * the body reaches it only through a TaskToken. A stop sets the state's flag and cancels its wake
 * timer, so a sleeping body resumes and returns. The ending task then cancels the done timer,
 * which wakes whoever awaits its end in stop or stop_all.
 */
#include "foundation/background_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "foundation/engine.h"
#include "foundation/project_binding.h"

namespace korvane {

namespace asio = boost::asio;

namespace detail {
struct TaskState {
  // The done timer never expires on its own, so a wait on it ends only through the cancel in
  // run_task.
  TaskState(asio::any_io_executor ex, std::string n) : name(std::move(n)), wake(ex), done(ex) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  // Cancelling wake resumes only a sleep that is already pending; a later sleep sees the flag
  // first.
  void request_stop() {
    stop_requested = true;
    wake.cancel();
  }
  std::string name;
  bool cancelled = false;   // stopped by cancel_all: the owner is going away
  asio::steady_timer wake;  // a sleeping body waits on it; a stop cancels it
  asio::steady_timer done;  // cancelled when the task has ended
  // Read by the body through its token, and by sleep before and after each wait.
  bool stop_requested = false;
  bool finished = false;
};
}  // namespace detail

namespace {

// The task's frame owns its body and its state, never the owner, so a task that resumes
// after its owner died touches only what it holds.
asio::awaitable<void> run_task(std::shared_ptr<detail::TaskState> state, BackgroundTasks::Body body,
                               std::string owner) {
  std::string failure;
  // A stop requested before the coroutine first runs, such as cancel_all right after spawn, skips
  // the body entirely.
  if (!state->stop_requested) {
    try {
      co_await body(TaskToken(state));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  }
  if (!failure.empty()) {
    named_logger<"korvane.tasks">()->error("Background task {} of {} failed: {}", state->name,
                                           owner, failure);
  }
  // The flag is set before the cancel, so a waiter that checks it from here on returns at once
  // instead of waiting on a timer that was already cancelled.
  state->finished = true;
  state->done.cancel();
}

asio::awaitable<void> run_periodic(std::chrono::steady_clock::duration interval,
                                   BackgroundTasks::Job job,
                                   BackgroundTasks::PeriodicOptions options, TaskToken token) {
  // sleep returns false once a stop is requested, which ends the loop; with a 10s interval the
  // first job runs 10s after the start.
  while (co_await token.sleep(interval)) {
    std::string failure;
    // Only std::exception is caught here; anything else leaves the loop and reaches run_task,
    // which logs it and ends the task.
    try {
      co_await job();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      named_logger<"korvane.tasks">()->error("Periodic job {} failed: {}", token.name(), failure);
  }
  // Not when the owner is being destroyed: the job would use what is going away.
  if (options.run_on_stop && !token.cancelled()) co_await job();
}

asio::awaitable<void> wait_ended(std::shared_ptr<detail::TaskState> state) {
  // A cancel affects only pending waits, so a wait started after done was cancelled would last
  // until time_point::max.
  if (state->finished) co_return;
  boost::system::error_code ec;
  // The error code absorbs the operation_aborted from the cancel, so this wait does not throw for
  // it.
  co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

bool TaskToken::stop_requested() const { return state_->stop_requested; }

bool TaskToken::cancelled() const { return state_->cancelled; }

const std::string& TaskToken::name() const { return state_->name; }

asio::awaitable<bool> TaskToken::sleep(std::chrono::steady_clock::duration duration) const {
  if (state_->stop_requested) co_return false;
  std::shared_ptr<detail::TaskState> state = state_;
  // Setting a new expiry also cancels any wait still pending on this timer.
  state->wake.expires_after(duration);
  boost::system::error_code ec;
  co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Both a timer expiry and a stop's cancel resume here; the flag tells them apart.
  co_return !state->stop_requested;
}

BackgroundTasks::BackgroundTasks(asio::any_io_executor loop, std::string owner)
    : loop_(std::move(loop)), owner_(std::move(owner)) {}

BackgroundTasks::BackgroundTasks(Engine& engine) : BackgroundTasks(engine.loop(), "engine") {}

BackgroundTasks::BackgroundTasks(Project& project)
    : BackgroundTasks(project.engine().loop(), "project " + project.hash()) {
  binding_ = std::make_shared<const std::string>(project.hash());
}

BackgroundTasks::~BackgroundTasks() { cancel_all(); }

void BackgroundTasks::prune() {
  std::erase_if(tasks_, [](const auto& t) { return t->finished; });
}

bool BackgroundTasks::spawn(const std::string& name, Body body) {
  if (closed_) {
    named_logger<"korvane.tasks">()->debug("Background task {} of {} refused: shutting down", name,
                                           owner_);
    return false;
  }
  // Drops ended tasks, so the list holds live tasks plus those that ended since the last prune.
  prune();
  auto state = std::make_shared<detail::TaskState>(loop_, name);
  tasks_.push_back(state);
  if (binding_) {
    asio::co_spawn(BindingExecutor<asio::any_io_executor>(loop_, binding_),
                   run_task(state, std::move(body), owner_), asio::detached);
  } else {
    asio::co_spawn(loop_, run_task(state, std::move(body), owner_), asio::detached);
  }
  return true;
}

bool BackgroundTasks::every(const std::string& name, std::chrono::steady_clock::duration interval,
                            Job job, PeriodicOptions options) {
  // Unlike spawn, this refuses a second live task of the same name.
  if (running(name)) return false;
  return spawn(name, [interval, job = std::move(job), options](TaskToken token) {
    return run_periodic(interval, job, options, std::move(token));
  });
}

bool BackgroundTasks::running(const std::string& name) const {
  for (const auto& t : tasks_) {
    if (!t->finished && t->name == name) return true;
  }
  return false;
}

std::vector<std::string> BackgroundTasks::names() const {
  std::vector<std::string> out;
  for (const auto& t : tasks_) {
    if (!t->finished) out.push_back(t->name);
  }
  return out;
}

void BackgroundTasks::request_stop(const std::string& name) {
  for (const auto& t : tasks_) {
    if (t->name == name) t->request_stop();
  }
}

asio::awaitable<void> BackgroundTasks::stop(const std::string& name) {
  // Collected first because tasks_ can change while this coroutine is suspended: spawn appends and
  // another stop prunes.
  std::vector<std::shared_ptr<detail::TaskState>> mine;
  for (const auto& t : tasks_) {
    if (t->name == name) mine.push_back(t);
  }
  // Every match is asked before any is awaited, so they wind down together; the waits go newest
  // first.
  for (const auto& t : mine) t->request_stop();
  for (auto it = mine.rbegin(); it != mine.rend(); ++it) co_await wait_ended(*it);
  prune();
}

asio::awaitable<void> BackgroundTasks::stop_all() {
  // Set before any await, so a task that spawns while stopping is refused.
  closed_ = true;
  // A copy: tasks started by a stopping task are refused, but the list may be pruned.
  std::vector<std::shared_ptr<detail::TaskState>> all = tasks_;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    (*it)->request_stop();
    if (!(*it)->finished)
      named_logger<"korvane.tasks">()->debug("Waiting for background task {} of {}", (*it)->name,
                                             owner_);
    co_await wait_ended(*it);
  }
  prune();
}

void BackgroundTasks::cancel_all() noexcept {
  closed_ = true;
  for (const auto& t : tasks_) {
    try {
      // Set before the stop, so a body woken by it already sees cancelled() true and skips
      // run_on_stop.
      t->cancelled = true;
      t->request_stop();
    } catch (...) {
    }
  }
}

BackgroundTasks& engine_tasks(Engine& engine) { return engine.ext<BackgroundTasks>(); }

BackgroundTasks& project_tasks(Project& project) { return project.ext<BackgroundTasks>(); }

asio::awaitable<void> stop_background_work(Engine& engine) {
  co_await engine_tasks(engine).stop_all();
  // By hash: a project may be closed while another one's tasks are awaited.
  std::vector<std::string> hashes;
  for (Project* project : engine.open_projects()) hashes.push_back(project->hash());
  for (const auto& hash : hashes) {
    // The project is looked up again after each await. One that is gone is skipped, and one
    // without a BackgroundTasks extension is left alone, because find_ext does not create it.
    for (Project* project : engine.open_projects()) {
      if (project->hash() != hash) continue;
      if (auto* tasks = project->find_ext<BackgroundTasks>()) co_await tasks->stop_all();
      break;
    }
  }
}

}  // namespace korvane
