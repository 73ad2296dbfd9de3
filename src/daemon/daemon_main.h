// The daemon executable's entry point (korvane-daemon): start-up, the wait loop and the
// shut-down order. Exit status: 0 after a normal shut-down (signals included), 1 when the
// engine or the listener could not start, 2 for a usage error or when another daemon holds
// the lock, 3 when no port of the window is free. Main thread.
#pragma once

namespace korvane::daemon {

int run_daemon(int argc, char** argv);

}  // namespace korvane::daemon
