/*
 * Draws the daemon's tray icon and publishes it on the session bus through GIO. start_tray builds
 * the menu once, opens its own bus connection and starts a thread that pushes a private
 * GMainContext, exports the item and dbusmenu objects through register_icon, and then runs the
 * loop. The caller waits on a promise for the result of the registration. The bus callbacks
 * receive the shared Tray, read its fixed menu and title, and run menu actions on that thread. The
 * returned stop function posts a quit into the loop and joins the thread once.
 */
#include "app/tray.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"

namespace korvane::tray {

namespace {

// An all-whitespace string gives "", because find_first_not_of then returns npos.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Distance from (px, py) to the segment (ax, ay)-(bx, by).
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  // t is the projection of the point onto the segment as a fraction of its length. It is clamped
  // so that points beyond an end measure to that endpoint: for (0,0)-(10,0) and the point (15,3),
  // t = 1.5 becomes 1, and the distance is hypot(5,3) ≈ 5.83.
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::max(0.0, std::min(1.0, t));
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

int tray_port(const std::filesystem::path& port_file) {
  const auto text = read_file(port_file);
  if (!text) return daemon::PREFERRED_PORT;
  const std::string t = trim(*text);
  // Checking for at most five digits before calling std::stoi means the call cannot throw or
  // overflow. "99999" passes this check but fails the range test below.
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) {
    return daemon::PREFERRED_PORT;
  }
  const int port = std::stoi(t);
  return port >= 1 && port <= 65535 ? port : daemon::PREFERRED_PORT;
}

// Spawns `opener` through a PATH search with argv {opener, target, null}, so the target is never
// split or interpreted. The opener's exit status is collected and ignored, so only a failure to
// start is reported.
std::string open_with_default_app(const std::string& target, const std::string& opener) {
  std::vector<std::string> args = {opener, target};
  std::vector<char*> argv;
  // Each pointer refers into a string in args, which must stay alive until posix_spawnp has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads standard input from /dev/null and not from the daemon's own standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc).
  if (rc != 0) return std::string("cannot start ") + opener + ": " + std::strerror(rc);
  // Reaped on a detached thread so the opener never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return "";
}

// The order of items fixes their bus ids (index + 1). opener and paths are copied into each
// action, so the actions keep no reference to `c`.
std::vector<MenuItem> build_menu(const TrayContext& c) {
  const int port = tray_port(c.paths.daemon_port_file());
  const std::string opener = c.opener;
  const daemon::DaemonPaths paths = c.paths;
  // Only "Check health" uses this helper; it logs which kind of target failed, together with the
  // target.
  auto open = [opener](const std::string& target, const char* what) {
    const std::string failure = open_with_default_app(target, opener);
    if (!failure.empty())
      named_logger<"korvane_daemon.tray">()->warn("Could not open {} {}: {}", what, target,
                                                  failure);
  };
  std::vector<MenuItem> menu;
  // The two information lines are disabled and have no action, and an empty label becomes a
  // separator, so run_item ignores all three.
  menu.push_back({"KORVANE Daemon v" + c.version, false, false, {}});
  menu.push_back({"Running on :" + std::to_string(port), false, false, {}});
  menu.push_back({"", false, false, {}});
  // This item must stay fourth: it gets id 4, which item_call runs when the icon itself is
  // activated.
  menu.push_back(
      {"Open dashboard", true, true, [opener, paths, link = c.dashboard_link] {
         // The sign-in address carries a one-time code: it is never logged.
         std::string url, failure;
         try {
           // Without an issuer, the port is read again at click time. An exception from the
           // issuer, or from building the URL, is caught and logged, so it never reaches the GLib
           // loop.
           url = link ? link()
                      : "http://127.0.0.1:" + std::to_string(tray_port(paths.daemon_port_file())) +
                            "/dashboard";
           failure = open_with_default_app(url, opener);
         } catch (const std::exception& e) {
           failure = e.what();
         }
         if (!failure.empty()) {
           named_logger<"korvane_daemon.tray">()->warn("Could not open the dashboard: {}", failure);
         }
       }});
  // The port is read again on each click, while the label above keeps the value read when the menu
  // was built.
  menu.push_back({"Check health", true, false, [open, paths] {
                    const int p = tray_port(paths.daemon_port_file());
                    open("http://127.0.0.1:" + std::to_string(p) + "/health", "health page");
                  }});
  menu.push_back({"Show logs", true, false, [opener, paths] {
                    const std::string file = paths.daemon_log_file().string();
                    const std::string failure = open_with_default_app(file, opener);
                    if (!failure.empty()) {
                      named_logger<"korvane_daemon.tray">()->warn("Could not open log file {}: {}",
                                                                  file, failure);
                    }
                  }});
  menu.push_back({"", false, false, {}});
  auto quit = c.quit;
  // An empty quit function is skipped. Exceptions are logged instead of escaping into the bus
  // callback on the tray thread.
  menu.push_back({"Quit", true, false, [quit] {
                    named_logger<"korvane_daemon.tray">()->info("Quit requested from tray menu");
                    try {
                      if (quit) quit();
                    } catch (const std::exception& e) {
                      named_logger<"korvane_daemon.tray">()->warn("Quit from tray failed: {}",
                                                                  e.what());
                    }
                  }});
  return menu;
}

// For each pixel centre, pixels outside a disc of radius 30 around (32,32) stay all zero, which is
// transparent. Pixels inside take the background colour, or the stroke colour when they lie within
// 3.2 of any stroke. For example, pixel (23,30) has its centre 0.5 from the stem, so it is drawn
// in the stroke colour.
std::vector<unsigned char> icon_pixels() {
  constexpr int N = 64;
  std::vector<unsigned char> out(N * N * 4, 0);  // transparent
  // The K as three strokes (stem and two arms), centred and two pixels high.
  const double segments[3][4] = {{23, 14, 23, 46}, {26, 31, 42, 14}, {29, 28, 43, 46}};
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double ex = (px - 32) / 30, ey = (py - 32) / 30;
      if (ex * ex + ey * ey > 1) continue;
      unsigned char r = 11, g = 17, b = 32;
      for (const auto& s : segments) {
        if (segment_distance(px, py, s[0], s[1], s[2], s[3]) <= 3.2) {
          r = 212, g = 168, b = 83;
        }
      }
      unsigned char* p = &out[(y * N + x) * 4];
      // Alpha comes first, then red, green and blue, matching the ARGB byte order of the
      // IconPixmap property.
      p[0] = 255, p[1] = r, p[2] = g, p[3] = b;
    }
  }
  return out;
}

// A display variable alone is not enough: the icon also needs a session bus address to register
// on.
bool has_desktop_session(const Environment& env) {
  const bool display = !env.get_or("DISPLAY", "").empty() || !env.get_or("WAYLAND_DISPLAY", "").empty();
  return display && !env.get_or("DBUS_SESSION_BUS_ADDRESS", "").empty();
}

namespace {

// This introspection data is exported at /StatusNotifierItem. item_call and item_property compare
// against these method and property names, so the two must change together.
constexpr const char* ITEM_XML = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
 </interface>
</node>)XML";

// The dbusmenu interface is exported at /MenuBar. menu_call and menu_property answer its members
// by comparing against these names.
constexpr const char* MENU_XML = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
  <method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/></method>
  <method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/><arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
 </interface>
</node>)XML";

// The icon's state, owned by its thread; only stop() is called from elsewhere.
struct Tray {
  explicit Tray(TrayContext c) : context(std::move(c)) {}
  TrayContext context;
  std::vector<MenuItem> menu;  // item ids are index + 1; 0 is the root
  std::string title;
  // Tray owns these three references and releases them in its destructor. bus is the private
  // connection that start_tray opens.
  GMainContext* main_context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  // Makes the stop function's quit-and-join run only on its first call.
  std::once_flag stop_once;

  ~Tray() {
    if (loop) g_main_loop_unref(loop);
    if (main_context) g_main_context_unref(main_context);
    if (bus) g_object_unref(bus);
  }

  // Ids outside 1..menu.size() are ignored. For example, id 4 runs menu[3], but only when the item
  // is enabled and has an action.
  void run_item(int id) {
    if (id < 1 || id > static_cast<int>(menu.size())) return;
    const MenuItem& item = menu[static_cast<size_t>(id - 1)];
    if (item.enabled && item.action) item.action();
  }

  // Id 0 is the root, which reports that it has a submenu of children. Callers pass only ids from
  // 0 to menu.size().
  GVariant* item_properties(int id) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      const MenuItem& item = menu[static_cast<size_t>(id - 1)];
      if (item.label.empty()) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
      }
    }
    return g_variant_builder_end(&props);
  }

  // Every item is returned as a childless child of root 0 with a fixed revision of 1, whatever the
  // request asks for. The menu never changes after start-up, so no LayoutUpdated signal is ever
  // sent.
  GVariant* layout() {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (int id = 1; id <= static_cast<int>(menu.size()); ++id) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
      // The "@a{sv}" argument takes the floating variant from item_properties, and the "av"
      // argument consumes the empty builder `none`.
      g_variant_builder_add(&children, "v",
                            g_variant_new("(i@a{sv}av)", id, item_properties(id), &none));
    }
    return g_variant_new("(u(i@a{sv}av))", 1u, 0, item_properties(0), &children);
  }

  // Each call draws the icon again. g_variant_new_fixed_array copies the bytes, so `pixels` may go
  // out of scope once the call returns. The list holds a single 64 by 64 entry.
  GVariant* pixmaps() {
    const auto pixels = icon_pixels();
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", 64, 64, bytes);
    return g_variant_builder_end(&list);
  }
};

// Only Activate, the primary click on the icon, does anything. ContextMenu, SecondaryActivate and
// Scroll get an empty reply.
void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer user) {
  auto* tray = static_cast<Tray*>(user);
  if (g_strcmp0(method, "Activate") == 0) tray->run_item(4);  // the default item
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Each property is built fresh on every read, so a change of title is seen on the next read.
// ItemIsMenu is false because Activate has its own action, and Menu points at the /MenuBar object
// that register_icon exports.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer user) {
  auto* tray = static_cast<Tray*>(user);
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("korvane_daemon");
  if (n == "Title") return g_variant_new_string(tray->title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "IconPixmap") return tray->pixmaps();
  if (n == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", tray->pixmaps(), tray->title.c_str(), "");
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path("/MenuBar");
  return nullptr;
}

// Only GetLayout, GetGroupProperties and Event depend on the menu. The other methods return fixed
// minimal answers: an empty string, no id errors, no update needed, and empty arrays.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
  auto* tray = static_cast<Tray*>(user);
  const std::string m = method;
  if (m == "GetLayout") {
    g_dbus_method_invocation_return_value(invocation, tray->layout());
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    // The ids come back as an iterator that must be freed (done below). The nullptr skips the
    // requested property names, because every property is always sent.
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Ids outside 0..menu.size() are left out of the answer without an error.
      if (id >= 0 && id <= static_cast<int>(tray->menu.size())) {
        g_variant_builder_add(&out, "(i@a{sv})", id, tray->item_properties(id));
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", g_variant_new_string("")));
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    // The event name is borrowed from `params`, which stays alive for the whole call; the data and
    // the timestamp are skipped.
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // The reply goes out before the action runs, so the host is not kept waiting however long the
    // opener or quit takes.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(event, "clicked") == 0) tray->run_item(id);
  } else if (m == "EventGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
  } else if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer) {
  const std::string n = name;
  // Version 3 of the dbusmenu protocol. An unknown property name returns nullptr.
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// The set-property slot is nullptr because every exported property is read-only.
const GDBusInterfaceVTable ITEM_VTABLE = {item_call, item_property, nullptr, {}};
const GDBusInterfaceVTable MENU_VTABLE = {menu_call, menu_property, nullptr, {}};

// Takes ownership of `error` and frees it; a null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Registers the icon on the tray's own main context; throws Error.
void register_icon(Tray& tray) {
  GError* error = nullptr;
  // Both objects get &tray as user data and are registered while the tray's context is the thread
  // default, so their callbacks are dispatched on the tray thread. Each XML holds exactly one
  // interface, hence interfaces[0].
  for (auto [path, xml, vtable] :
       {std::tuple{"/StatusNotifierItem", ITEM_XML, &ITEM_VTABLE},
        std::tuple{"/MenuBar", MENU_XML, &MENU_VTABLE}}) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
    if (!info) throw Error("tray interface: " + take_error(error));
    const guint id = g_dbus_connection_register_object(tray.bus, path, info->interfaces[0], vtable,
                                                       &tray, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (id == 0) throw Error("cannot export the tray icon: " + take_error(error));
  }
  // The pid keeps two daemons on one bus apart: pid 4242 gives
  // "org.kde.StatusNotifierItem-4242-1".
  const std::string name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE. Both calls wait at most 3000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      tray.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  if (!reply) throw Error("cannot name the tray icon: " + take_error(error));
  g_variant_unref(reply);
  // When no StatusNotifierWatcher is on the bus, this call fails and start-up throws.
  reply = g_dbus_connection_call_sync(
      tray.bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
      g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  if (!reply) throw Error("no notification area took the icon: " + take_error(error));
  g_variant_unref(reply);
}

}  // namespace

std::function<void()> start_tray(std::function<void()> stop_callback,
                                 const daemon::DaemonPaths& paths, const std::string& version,
                                 std::function<std::string()> dashboard_link) {
  ProcessEnvironment env;
  if (!has_desktop_session(env)) {
    named_logger<"korvane_daemon.tray">()->info(
        "No desktop session: continuing headless with no tray icon");
    return {};
  }
  auto tray = std::make_shared<Tray>(
      TrayContext{std::move(stop_callback), paths, version, "xdg-open", std::move(dashboard_link)});
  // The menu and title are set before the thread starts and never change afterwards, so the bus
  // callbacks read them without locking.
  tray->menu = build_menu(tray->context);
  tray->title = "KORVANE Daemon v" + version;

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) throw Error("no session bus: " + take_error(error));
  // A new connection, not the process's shared session-bus singleton, so closing it at shutdown
  // affects only the tray. The flags make it authenticate as a client and register with the
  // message bus.
  tray->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!tray->bus) throw Error("cannot reach the session bus: " + take_error(error));

  tray->main_context = g_main_context_new();
  tray->loop = g_main_loop_new(tray->main_context, FALSE);
  // The thread reports "" on success or the error text. ready.get() blocks start_tray until the
  // registration has either finished or failed.
  auto started = std::make_shared<std::promise<std::string>>();
  auto ready = started->get_future();
  tray->thread = std::thread([tray, started] {
    pthread_setname_np(pthread_self(), "korvane-tray");
    // The context must be pushed before register_icon, because GDBus binds each object's callbacks
    // to the thread-default context at the time of registration.
    g_main_context_push_thread_default(tray->main_context);
    try {
      register_icon(*tray);
      started->set_value("");
    } catch (const std::exception& e) {
      // On failure the loop never runs; start_tray joins the thread and rethrows the text as
      // Error.
      started->set_value(e.what());
      g_main_context_pop_thread_default(tray->main_context);
      return;
    }
    g_main_loop_run(tray->loop);
    // Runs after the stop function quits the loop. Closing the connection removes the exported
    // objects and the bus name from the bus.
    g_dbus_connection_close_sync(tray->bus, nullptr, nullptr);
    g_main_context_pop_thread_default(tray->main_context);
  });
  const std::string failure = ready.get();
  if (!failure.empty()) {
    tray->thread.join();
    throw Error(failure);
  }
  named_logger<"korvane_daemon.tray">()->info("Tray icon shown");
  return [tray] {
    std::call_once(tray->stop_once, [&] {
      // Quitting from inside the loop: safe before the loop has started running.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          tray->loop, nullptr);
      // The idle source is attached to the tray's own context, so g_main_loop_quit runs on the
      // tray thread; the join then waits for the connection to close.
      g_source_attach(quit, tray->main_context);
      g_source_unref(quit);
      if (tray->thread.joinable()) tray->thread.join();
    });
  };
}

}  // namespace korvane::tray
