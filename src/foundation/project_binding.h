// The project a request is bound to, as a value of the request's task: a coroutine
// spawned on a BindingExecutor sees its binding in current_project_binding() whenever it
// runs, and concurrent requests for different projects never see each other's. Work the
// task posts keeps the binding when it captures it and restores it with a BindingScope
// (the event bus does so for its callbacks). Engine loop only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane {

using ProjectBinding = std::shared_ptr<const std::string>;  // a project hash, or null

// The binding of the task running now (null outside a bound task).
ProjectBinding current_project_binding();

// Sets the current binding for its lifetime, restoring the previous one after.
class BindingScope {
 public:
  explicit BindingScope(ProjectBinding binding);
  ~BindingScope();
  BindingScope(const BindingScope&) = delete;
  BindingScope& operator=(const BindingScope&) = delete;

 private:
  ProjectBinding previous_;
};

// An executor that runs everything it is given with a binding in force, forwarding all
// else to the executor it wraps.
template <class Inner>
class BindingExecutor {
 public:
  BindingExecutor(Inner inner, ProjectBinding binding)
      : inner_(std::move(inner)), binding_(std::move(binding)) {}

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const -> BindingExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), binding_};
  }
  template <class Property>
  auto prefer(const Property& p) const -> BindingExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), binding_};
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute([binding = binding_, f = std::forward<F>(f)]() mutable {
      BindingScope scope(std::move(binding));
      std::move(f)();
    });
  }
  friend bool operator==(const BindingExecutor& a, const BindingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.binding_ == b.binding_;
  }
  friend bool operator!=(const BindingExecutor& a, const BindingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class BindingExecutor;
  Inner inner_;
  ProjectBinding binding_;
};

// Runs `work` as a task bound to the project `project_hash` (what it publishes belongs to
// that project) and waits for it: its result or failure is the caller's.
template <class T>
boost::asio::awaitable<T> run_bound(boost::asio::any_io_executor loop, std::string project_hash,
                                    boost::asio::awaitable<T> work) {
  co_return co_await boost::asio::co_spawn(
      BindingExecutor<boost::asio::any_io_executor>(
          std::move(loop), std::make_shared<const std::string>(std::move(project_hash))),
      std::move(work), boost::asio::use_awaitable);
}

}  // namespace korvane
