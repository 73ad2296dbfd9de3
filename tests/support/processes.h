// Process helpers shared by the tests.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane::testing {

// The id of a child that has exited and been reaped: certainly no live process.
inline long dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<long>(child);
}

}  // namespace korvane::testing
