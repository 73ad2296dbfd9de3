// The daemon's request path from bytes to answer, without a socket: the input is what one
// connection sends; it is read by the listener's own steps (limits, framing, the admission
// check before a body, the target) and handed to the application (authentication,
// project binding, routing, bodies), and the answer is written as the listener writes it.
//
// "@MASTER@" and "@SESSION@" in the input stand for the daemon's master token and a
// session token, so the fuzzer reaches the authenticated routes. The tools are replaced
// by one handler that echoes its arguments: the tool internals have their own tests.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/encryption_engine.h"
#include "daemon/app.h"
#include "fuzz_support.h"
#include "http/http_server.h"
#include "support/fake_clock.h"
#include "support/run_sync.h"
#include "tools/catalogue.h"

namespace {

namespace asio = boost::asio;
using namespace korvane;
using namespace korvane::daemon;
using namespace korvane::http;
using korvane::fuzz::check;

// Keeps what a route that took the connection over would send, up to its capacity.
class NullChannel : public StreamChannel {
 public:
  bool send(std::string message) override {
    if (closed_ || ++sent_ > 8) return false;
    return true;
  }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }

 private:
  bool closed_ = false;
  int sent_ = 0;
};

asio::awaitable<ToolResult> echo(Json args) { co_return json_result(Json{{"echo", args}}); }

struct Daemon {
  korvane::fuzz::FuzzHome home;
  testing::FakeClock clock;
  asio::io_context io;
  std::unique_ptr<DaemonApp> app;
  std::string master;
  std::string session;
  ServerLimits limits;
  int uses = 0;

  Daemon() {
    korvane::fuzz::quiet_logs();
    AppOptions o;
    o.paths = DaemonPaths(home.path() / ".korvane");
    o.clock = &clock;
    o.engine_options = [this] {
      EngineOptions e;
      e.home = home.path() / ".korvane";
      e.default_cwd = (home.path() / "workspace").string();
      e.settings.telemetry_enabled = false;
      e.settings.project_cwd = e.default_cwd;
      return e;
    };
    o.platform_services = false;
    o.load_encryption_keys = false;
    o.run_scheduler = false;
    app = std::make_unique<DaemonApp>(io.get_executor(), o);
    testing::run_sync(io, app->startup());
    // Every project a request binds derives its key: at the production iteration count
    // that derivation, not the request path, would take most of the time.
    app->engine().ext<MasterKeys>().set_iterations_for_testing(1000);
    master = *app->tokens().current_token();
    session = app->sessions().create_session("fuzz", std::nullopt, std::nullopt).token;
    ToolCatalogue& catalogue = app->engine().ext<ToolCatalogue>();
    for (const auto& row : catalogue.rows()) {
      catalogue.set_handler(row.definition.name,
                            [](Engine&, Project&, const Json& args) { return echo(args); });
    }
    limits.body_limit = 64 * 1024;
  }
  ~Daemon() {
    testing::run_sync(io, app->shutdown());
    app.reset();
  }
};

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed at exit: by then the function-local statics its start-up created (the
  // loggers among them) may already be gone, and its shut-down would use them. The process
  // ending reclaims it; it stays reachable, so the leak check does not count it.
  static Daemon* daemon = nullptr;
  // Every bound project gets its own database: start afresh before they pile up.
  if (!daemon || daemon->app->engine().open_projects().size() > 16) {
    delete daemon;
    daemon = nullptr;
    daemon = new Daemon();
  }
  std::string bytes(reinterpret_cast<const char*>(data), size);
  replace_all(bytes, "@MASTER@", daemon->master);
  replace_all(bytes, "@SESSION@", daemon->session);

  DaemonApp& app = *daemon->app;
  WireRequest in = read_wire_request(
      bytes, daemon->limits, [&app](const Request& head) { return app.admit_body(head); });
  check(!(in.request && in.refusal), "a request is either handled or refused");
  Response response;
  if (in.refusal) {
    response = std::move(*in.refusal);
  } else if (in.request) {
    response = testing::run_sync(daemon->io, app.handle(std::move(*in.request)));
    if (response.stream) {
      // The route took the connection over: open the stream, let it run, end it.
      auto channel = std::make_shared<NullChannel>();
      if (response.stream->on_open) response.stream->on_open(channel);
      daemon->io.restart();
      daemon->io.poll();
      channel->close();
      if (response.stream->on_close) response.stream->on_close();
      return 0;
    }
  } else {
    return 0;  // the bytes ended before a complete request
  }
  check(response.status >= 200 && response.status <= 599, "an HTTP status");
  if (response.content_type == "application/json" && !in.head) {
    Json body;
    check(py_loads(response.body, body), "a JSON answer is JSON", response.body);
  }
  std::string wire = write_wire_response(std::move(response), in.version, in.keep_alive, in.head);
  check(wire.rfind("HTTP/1.", 0) == 0, "the answer starts with a status line");
  // KORVANE_FUZZ_TRACE=1 shows each answer (for checking what a corpus file reaches).
  static const bool trace = std::getenv("KORVANE_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "%s\n", wire.substr(0, 400).c_str());
  return 0;
}
