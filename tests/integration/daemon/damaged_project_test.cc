// A damaged default project on the real daemon: the daemon still starts and serves the
// other projects, the damaged project's calls answer an error that names its file, and the
// file stays byte for byte as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "foundation/project_identity.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as bytes, so the final comparison detects any change, including an appended
// or truncated tail.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DamagedProjectTest, DaemonServesTheHealthyProjectsAndLeavesTheDamagedFileAlone) {
  DaemonHome home;
  const fs::path workspace = home.tmp.path() / "workspace";
  fs::create_directories(workspace);
  // The garbage is placed where the daemon looks for the default project's database: the directory
  // is named by project_hash_of the workspace path.
  const fs::path damaged =
      home.home() / "projects" / project_hash_of(workspace.string()) / "korvane.db";
  fs::create_directories(damaged.parent_path());
  std::string garbage;
  // The file gets 200 numbered text lines, so it is neither empty nor a database, and any rewrite
  // would change its bytes.
  for (int i = 0; i < 200; ++i) garbage += "not a database, line " + std::to_string(i) + "\n";
  std::ofstream(damaged, std::ios::binary) << garbage;

  DaemonProcess::Options options;
  options.args = {"--port", std::to_string(free_port_window()), "--no-tray"};
  DaemonProcess daemon(home, options);
  const int port = daemon.wait_ready(home);
  ASSERT_GT(port, 0) << daemon.stderr_text();
  std::string token;
  std::getline(std::ifstream(home.file("daemon_token")), token);

  // Adds X-Project-Hash only when project is not empty. An empty project sends the call to the
  // default project. The call returns the envelope's data, or null JSON when the body is not an
  // object with data.
  auto call = [&](const std::string& path, const std::string& project, const json& body) {
    HeaderList headers{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (!project.empty()) headers.push_back({"X-Project-Hash", project});
    HttpResult r = http_request("POST", port, path, headers, body.dump(), true);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    json envelope = json::parse(r.body, nullptr, false);
    return envelope.is_object() && envelope.contains("data") ? envelope["data"] : json();
  };
  const json note = {{"content", "The deploy script pins the adapter to version 4.2"},
                     {"importance", 0.8}};

  EXPECT_EQ(http_request("GET", port, "/health").status, 200);
  // A separate project hash shows that other projects keep storing and recalling while the default
  // one is damaged.
  json healthy = call("/tools/remember", "0123456789abcdef", note);
  EXPECT_EQ(healthy.value("status", ""), "stored") << healthy.dump();
  json recalled = call("/tools/recall", "0123456789abcdef", {{"query", "deploy adapter version"}});
  EXPECT_FALSE(recalled.contains("error")) << recalled.dump();

  // With no project header, both routes reach the damaged default project. They must still answer
  // 200, but with an error that names the file's path and says damaged.
  for (const char* route : {"/tools/remember", "/tools/recall"}) {
    json answer = call(
        route, "",
        route == std::string("/tools/remember") ? note : json{{"query", "deploy adapter version"}});
    ASSERT_TRUE(answer.contains("error")) << route << ": " << answer.dump();
    const std::string error = answer["error"].get<std::string>();
    EXPECT_NE(error.find(damaged.string()), std::string::npos) << error;
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
  }
  EXPECT_EQ(http_request("GET", port, "/health").status, 200);

  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_EQ(file_bytes(damaged), garbage);
  // The absence of the -wal and -shm side files shows that no write-ahead session was left beside
  // the damaged file.
  EXPECT_FALSE(fs::exists(damaged.string() + "-wal"));
  EXPECT_FALSE(fs::exists(damaged.string() + "-shm"));
  EXPECT_NE(home.log_text().find("Default project unavailable"), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
