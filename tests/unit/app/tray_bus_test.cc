// The tray icon on a real session bus: a private dbus-daemon started by the test, a stand-in
// notification area (StatusNotifierWatcher) on its own thread, and calls a panel would make.
// Skipped when dbus-daemon is not installed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/tray.h"
#include "base/errors.h"
#include "support/temp_home.h"

extern char** environ;

namespace korvane::tray {
namespace {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's stdout becomes the pipe's write end, so the address that --print-address writes
    // can be read here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child closes its copy of the read end. The parent closes the write end right after the
    // spawn, so a daemon that exits before printing a newline ends the read loop with end-of-file
    // instead of blocking it.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // On a failed spawn, pid_ is reset to -1 so the destructor sends no signal. The address stays
    // empty, which the test asserts against.
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // Reads one byte at a time and stops at the first newline, so only the address line is kept,
    // without its line break.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  // Terminates the daemon and reaps it so no zombie process outlives the test.
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Opens a synchronous connection that authenticates as a client and says hello to the message bus.
// The error out-parameter is not used, so a failure shows up only as a null return.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A notification area: owns org.kde.StatusNotifierWatcher and records registrations.
class Watcher {
 public:
  // Runs its own main context and loop on a separate thread, so the watcher can answer
  // RegisterStatusNotifierItem while the test thread blocks in synchronous calls. The constructor
  // returns only after the object is exported and the name request has been answered, so
  // start_tray finds the watcher on the bus.
  explicit Watcher(const std::string& address) {
    std::promise<void> ready;
    thread_ = std::thread([this, address, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bus_ = connect(address);
      static const char* xml =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
            // The "&s" format borrows the string out of params. It is copied into registered_
            // under the mutex before the call returns, because the test thread reads it through
            // registered().
            const gchar* name = nullptr;
            g_variant_get(params, "(&s)", &name);
            auto* w = static_cast<Watcher*>(self);
            std::lock_guard<std::mutex> lock(w->mutex_);
            w->registered_ = name;
            // A null value sends an empty reply, which completes the caller's synchronous call.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      // The object is exported before the name is requested, so a call that arrives as soon as the
      // name is owned finds a handler. The Watcher pointer is the user data the handler casts
      // back.
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // Signals the constructor only after the setup above. The loop then runs until the
      // destructor queues its quit.
      ready.set_value();
      g_main_loop_run(loop_);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
  }
  // The quit is queued as an idle source on the watcher's own context, so g_main_loop_quit runs on
  // the watcher thread. The loop and context are released only after join, because the thread uses
  // them until it returns.
  ~Watcher() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::string registered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_;
  }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::string registered_;
};

TEST(TrayBusTest, PanelSeesTheIconAndItsMenuAndQuitSetsTheShutDownEvent) {
  // Skips when no dbus-daemon can be found on PATH, instead of failing.
  if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dbus-daemon";
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);
  korvane::testing::TempDir dir;
  const daemon::DaemonPaths paths(dir.path());
  std::atomic<int> quits{0};

  // A session without a notification area: the start fails and the daemon goes on.
  EXPECT_THROW(start_tray([&] { ++quits; }, paths, "0.5.0"), Error);

  // From here on, the bus has a watcher, so the same call that threw above must succeed.
  Watcher watcher(bus.address());
  auto stop = start_tray([&] { ++quits; }, paths, "0.5.0");
  ASSERT_TRUE(stop);
  // The expected bus name is built from the process id plus the suffix "-1"; for example, pid 4321
  // gives "org.kde.StatusNotifierItem-4321-1".
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  EXPECT_EQ(watcher.registered(), item);

  // A separate connection plays the panel, so every call below crosses the bus like a real panel's
  // would.
  GDBusConnection* panel = connect(bus.address());
  // The expected reply type "(v)" makes a reply of any other shape come back as null, which the
  // assertion then catches.
  GVariant* title = g_dbus_connection_call_sync(
      panel, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  ASSERT_TRUE(title);
  GVariant* value = nullptr;
  g_variant_get(title, "(v)", &value);
  EXPECT_STREQ(g_variant_get_string(value, nullptr), "KORVANE Daemon v0.5.0");
  g_variant_unref(value);
  g_variant_unref(title);

  // GetLayout is asked for the tree from root id 0 with depth -1 and no property filter. The
  // labels are nested inside the reply, so it is checked as printed text.
  GVariant* layout = g_dbus_connection_call_sync(
      panel, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  ASSERT_TRUE(layout);
  gchar* text = g_variant_print(layout, FALSE);
  const std::string printed = text;
  g_free(text);
  g_variant_unref(layout);
  for (const char* label : {"KORVANE Daemon v0.5.0", "Running on :19741", "Open dashboard",
                            "Check health", "Show logs", "Quit"}) {
    EXPECT_NE(printed.find(label), std::string::npos) << label << " in " << printed;
  }

  // Sends a "clicked" event to item id 8 with an int32 payload and a zero timestamp. The quit
  // counter below shows that this click must reach the quit callback exactly once.
  GVariant* clicked = g_dbus_connection_call_sync(
      panel, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 8, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  ASSERT_TRUE(clicked);
  g_variant_unref(clicked);
  // The click is handled off the test thread, so the test polls for up to 100 × 10 ms, which is
  // one second, before checking.
  for (int i = 0; i < 100 && quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(quits, 1);

  stop();
  stop();  // harmless once stopped
  g_object_unref(panel);
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace korvane::tray
