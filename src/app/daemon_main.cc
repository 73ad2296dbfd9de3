// korvane-daemon: the per-user background service.
#include "app/tray.h"
#include "daemon/daemon_main.h"

int main(int argc, char** argv) {
  return korvane::daemon::run_daemon(argc, argv, &korvane::tray::start_tray);
}
