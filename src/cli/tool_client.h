// How the `korvane` command reaches the engine: a ToolClient runs one tool call and gives
// the tool's JSON answer. connect_tools() chooses the way korvane-mcp does: when the daemon
// proves its token (base/daemon_proof.h, through mcp::daemon_alive) every call goes to the
// daemon's tool routes with the bearer token and the project headers; otherwise the engine
// is opened in this process and calls run through its ToolRunner, so writes take the one
// write lock either way. Main thread only; blocking.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/json_writer.h"
#include "foundation/engine.h"

namespace korvane::cli {

// A tool's answer: its JSON document, and whether it reports a failure ({"error": ...}).
struct ToolAnswer {
  Json value;
  bool failed = false;
  // The failure as one line for the user: the `error` text, or the document itself.
  std::string error_text() const;
};

// Thrown when the command cannot reach any engine (the daemon refused the call and the
// project cannot be opened here, the daemon's answer is unreadable): the message is for the
// user as it stands.
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ToolClient {
 public:
  virtual ~ToolClient() = default;
  // Runs `tool` with `arguments` on the workspace's project. Throws ConnectError when the
  // call could not be carried out at all.
  virtual ToolAnswer call(const std::string& tool, const Json& arguments) = 0;
  // Whether calls go to a daemon (else they run in this process).
  virtual bool via_daemon() const = 0;
};

// The daemon as found by the probe: its port and master token.
struct DaemonAddress {
  int port = 0;
  std::string token;
};

// The daemon of `home` when it proves its token now; nullopt otherwise. Blocking (at most
// the probe's time-out).
std::optional<DaemonAddress> find_daemon(HttpClient& http, const std::filesystem::path& home);

// Calls through the daemon's /tools routes for `workspace`.
class DaemonToolClient : public ToolClient {
 public:
  DaemonToolClient(std::unique_ptr<HttpClient> http, DaemonAddress daemon, std::string workspace);
  ToolAnswer call(const std::string& tool, const Json& arguments) override;
  bool via_daemon() const override { return true; }

  // POSTs `body` to another daemon route with the bearer token; the answer's status and
  // body. Throws ConnectError when no answer arrived.
  HttpResponse post(const std::string& path, const Json& body);

 private:
  std::unique_ptr<HttpClient> http_;
  DaemonAddress daemon_;
  std::string workspace_;
};

// The engine in this process, for `workspace` under `home`: the project's database is
// opened (and created when new) as korvane-mcp's local server opens it. Throws
// ConnectError when the project cannot be opened (a damaged database).
class LocalToolClient : public ToolClient {
 public:
  LocalToolClient(const std::filesystem::path& home, const std::string& workspace);
  ~LocalToolClient() override;
  ToolAnswer call(const std::string& tool, const Json& arguments) override;
  bool via_daemon() const override { return false; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<Engine> engine_;
};

// The daemon when one proves itself, else the local engine.
std::unique_ptr<ToolClient> connect_tools(const std::filesystem::path& home,
                                          const std::string& workspace);

// The tool answer for a tool result's text (one JSON document).
ToolAnswer answer_from_text(const std::string& text);

}  // namespace korvane::cli
