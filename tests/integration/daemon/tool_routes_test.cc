// The tool routes of the real daemon on the wire: access, body rules, tools not built yet,
// and recall end to end after storing through remember, per project.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "ledger/ledger.h"
#include "ledger/receipt_columns.h"
#include "support/daemon_fixture.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

struct WireRoute {
  const char* method;
  const char* path;
  bool required_body;
};

const std::vector<WireRoute> kRoutes = {
    {"POST", "/tools/remember", true},   {"POST", "/tools/recall", true},
    {"GET", "/tools/status", false},     {"GET", "/tools/receipt", false},
    {"POST", "/tools/inspect", false},   {"POST", "/tools/annihilate", true},
    {"POST", "/tools/prime", true},      {"GET", "/tools/config", false},
    {"POST", "/tools/config", true},     {"POST", "/tools/backup", true},
    {"POST", "/tools/enterprise", true}, {"POST", "/tools/crossagent", true},
    {"POST", "/tools/inherit", true},    {"POST", "/tools/snapshot", false},
    {"POST", "/tools/restore", false},
};

class ToolRoutesWireTest : public DaemonSuiteTest {
 protected:
  static HttpResult call(const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& project = "",
                         bool token = true) {
    HeaderList headers;
    if (token) headers.push_back({"Authorization", "Bearer " + master_});
    if (!project.empty()) headers.push_back({"X-Project-Hash", project});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return http_request(method, port_, path, headers, body, true);
  }
  // The envelope's data of a tool call that must answer 200.
  static json data(const std::string& method, const std::string& path, const json& body,
                   const std::string& project) {
    HttpResult r = call(method, path, body.dump(), project);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    json env = json::parse(r.body, nullptr, false);
    // The envelope fails exactly when the tool did.
    const bool failed =
        env.contains("data") && env["data"].is_object() && env["data"].contains("error");
    EXPECT_EQ(env.value("success", failed), !failed) << r.body;
    return env.contains("data") ? env["data"] : json();
  }
  // The full answer (verbose), whose fields these tests read.
  static json remember(const std::string& project, json args) {
    if (args.is_object() && !args.contains("verbose")) args["verbose"] = true;
    return data("POST", "/tools/remember", args, project);
  }
  static json recall(const std::string& project, const json& args) {
    return data("POST", "/tools/recall", args, project);
  }
  static std::string db_path(const std::string& project) {
    return (home_->home() / "projects" / project / "korvane.db").string();
  }
  // (receipt id, memories_accessed) of the project's query receipts, oldest first.
  static std::vector<std::pair<std::string, json>> query_receipts(const std::string& project) {
    auto db = Db::open(db_path(project), 5000);
    auto st = db->prepare(
        "SELECT id, memories_accessed FROM decision_receipts WHERE receipt_type = ? "
        "ORDER BY rowid");
    st.bind_all("query");
    std::vector<std::pair<std::string, json>> out;
    while (st.step()) out.push_back({st.text(0), json(read_receipt_ids(st, 1))});
    return out;
  }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"].get<std::string>());
    return out;
  }
};

TEST_F(ToolRoutesWireTest, WithoutATokenEveryToolRouteAnswers401AndNothingIsStored) {
  const std::string project = "1111111111111111";
  for (const auto& route : kRoutes) {
    const bool post = std::string(route.method) == "POST";
    HttpResult r = call(route.method, route.path,
                        post ? R"({"content": "Use Redis streams for the billing job queue"})" : "",
                        project, false);
    EXPECT_EQ(r.status, 401) << route.path;
    EXPECT_EQ(r.body, R"({"detail": "Missing Bearer token"})");
    EXPECT_EQ(r.header("www-authenticate").value_or(""), "Bearer");
  }
  json d = recall(project, {{"query", "Redis streams billing"}});
  EXPECT_EQ(d["total_results"], 0) << d.dump();
}

TEST_F(ToolRoutesWireTest, BodyRulesAndToolsNotBuiltYet) {
  const std::string project = "2222222222222222";
  for (const auto& route : kRoutes) {
    if (std::string(route.method) == "POST") {
      HttpResult r = call("POST", route.path, "", project);
      EXPECT_EQ(r.status, route.required_body ? 500 : 200) << route.path << " " << r.body;
      r = call("POST", route.path, "{\"unterminated", project);
      EXPECT_EQ(r.status, 500) << route.path << " " << r.body;
      EXPECT_EQ(r.body, R"({"detail": "Internal Server Error"})");
    }
    // Every route answers the envelope, even for a tool that is not built yet; a tool's
    // failure is an "error" in data, never an HTTP error.
    HttpResult r =
        call(route.method, route.path, route.required_body ? R"({"content": ""})" : "", project);
    EXPECT_EQ(r.status, 200) << route.path << " " << r.body;
    json env = json::parse(r.body, nullptr, false);
    EXPECT_EQ(env["success"], !env["data"].contains("error")) << route.path << r.body;
    EXPECT_TRUE(env.contains("data")) << route.path;
    EXPECT_EQ(r.header("x-active-project-hash").value_or(""), project);
  }
  // A required body that is JSON but not an object is refused before the tool runs: the
  // refusal comes back as a tool error and nothing is stored.
  for (const json& body : {json::array({1}), json("x"), json(42), json(true), json(nullptr)}) {
    json d = data("POST", "/tools/remember", body, project);
    EXPECT_EQ(d.value("error", ""), "Arguments must be an object") << d.dump();
    EXPECT_FALSE(d.contains("status")) << d.dump();
  }
}

TEST_F(ToolRoutesWireTest, RecallEndToEndAfterRemember) {
  const std::string a = "aaaaaaaaaaaaaaa1", b = "bbbbbbbbbbbbbbb2";

  // The empty project: nothing found, still one query receipt.
  json empty = recall(a, {{"query", "deployment database"}});
  ASSERT_FALSE(empty.contains("error")) << empty.dump();
  EXPECT_EQ(empty["total_results"], 0);
  EXPECT_EQ(empty["episodic"], json::array());
  EXPECT_EQ(empty["semantic"], json::array());
  EXPECT_EQ(empty["inherited"], json::array());

  const std::vector<std::string> notes = {
      "We decided to run the deployment database on PostgreSQL 16 with logical replication",
      "The deployment pipeline builds images with Buildah and pushes them to the registry",
      "Database migrations for the deployment run with Flyway before the rollout starts",
  };
  std::vector<std::string> stored;
  for (const auto& note : notes) {
    json d = remember(a, {{"content", note}, {"importance", 0.8}});
    ASSERT_EQ(d.value("status", ""), "stored") << d.dump();
    EXPECT_EQ(d["tier"], "episodic");
    stored.push_back(d["memory_id"].get<std::string>());
  }
  json w = remember(a, {{"content", "Currently refactoring the deployment database adapter"},
                        {"tier", "working"}});
  ASSERT_EQ(w.value("status", ""), "stored") << w.dump();
  std::string working_id = w["memory_id"].get<std::string>();

  // Every tier.
  json all = recall(a, {{"query", "deployment database"}});
  ASSERT_FALSE(all.contains("error")) << all.dump();
  std::vector<std::string> episodic = ids(all["episodic"]);
  EXPECT_EQ(std::set<std::string>(episodic.begin(), episodic.end()),
            std::set<std::string>(stored.begin(), stored.end()));
  EXPECT_EQ(ids(all["working"]), std::vector<std::string>{working_id});
  EXPECT_EQ(all["total_results"], all["working"].size() + all["episodic"].size() +
                                      all["semantic"].size() + all["inherited"].size());
  for (const auto& m : all["episodic"]) {
    auto it = std::find(stored.begin(), stored.end(), m["id"].get<std::string>());
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(m["content"], notes[it - stored.begin()]);
  }

  // One tier only.
  json only = recall(a, {{"query", "deployment database"}, {"tiers", {"episodic"}}});
  EXPECT_EQ(only["working"], json::array());
  EXPECT_EQ(only["semantic"], json::array());
  EXPECT_EQ(only["episodic"].size(), stored.size());
  EXPECT_EQ(only["total_results"], stored.size());
  json wonly = recall(a, {{"query", "deployment database"}, {"tiers", {"working"}}});
  EXPECT_EQ(ids(wonly["working"]), std::vector<std::string>{working_id});
  EXPECT_EQ(wonly["episodic"], json::array());
  EXPECT_EQ(wonly["total_results"], 1);

  // One query receipt per call, naming what it handed out in tier order.
  auto receipts = query_receipts(a);
  ASSERT_EQ(receipts.size(), 4u);
  const json* answers[] = {&empty, &all, &only, &wonly};
  for (size_t i = 0; i < receipts.size(); ++i) {
    const json& ans = *answers[i];
    EXPECT_EQ(receipts[i].first, ans["receipt_id"]) << i;
    std::vector<std::string> expected;
    for (const char* tier : {"working", "episodic", "semantic", "inherited"}) {
      for (const auto& id : ids(ans[tier])) expected.push_back(id);
    }
    EXPECT_EQ(receipts[i].second, json(expected)) << i;
  }

  // Project B sees none of A's stored memories (working memory is shared by design).
  json other = recall(b, {{"query", "deployment database"}});
  EXPECT_EQ(other["episodic"], json::array()) << other.dump();
  EXPECT_EQ(other["semantic"], json::array());
  EXPECT_EQ(query_receipts(b).size(), 1u);
  EXPECT_EQ(query_receipts(a).size(), 4u);
}

TEST_F(ToolRoutesWireTest, ExtremeRecallArgumentsAreBoundedOrRefused) {
  const std::string project = "cccccccccccccc33";
  json stored = remember(project, {{"content", "the nightly backup runs at two in the morning"},
                                   {"topic_tags", {"backups"}}});
  ASSERT_EQ(stored.value("status", ""), "stored") << stored.dump();

  struct Case {
    const char* max_results;  // JSON text
    bool answered;
  } cases[] = {
      {"50", true},                    // the schema's largest
      {"9223372036854775807", false},  // outside the schema's 1 to 50: refused, never run
      {"4611686018427387904", false},  // 2^62: twice it used to wrap to a negative LIMIT
      {"9223372036854775808", false},  // 2^63
      {"1e300", false},
      {"-5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_results);
    HttpResult r =
        call("POST", "/tools/recall",
             std::string(R"({"query": "nightly backup", "max_results": )") + c.max_results + "}",
             project);
    ASSERT_EQ(r.status, 200) << r.body;
    json d = json::parse(r.body)["data"];
    if (c.answered) {
      EXPECT_FALSE(d.contains("error")) << d.dump();
      EXPECT_LE(d["episodic"].size(), 1u);
    } else {
      EXPECT_NE(d.value("error", "").find("max_results"), std::string::npos) << d.dump();
    }
  }

  // A million and a half words within the body limit (one variable per word used to reach
  // the topic lookup: "too many SQL variables").
  std::string words = "backups";
  words.reserve(6 * 1024 * 1024);
  for (int i = 1; i < 1500000; ++i) words += " cat";
  HttpResult r = call("POST", "/tools/recall", json{{"query", words}}.dump(), project);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  json d = json::parse(r.body)["data"];
  EXPECT_FALSE(d.contains("error")) << d.value("error", "");
  ASSERT_EQ(d["episodic"].size(), 1u);
  EXPECT_EQ(d["episodic"][0]["content"], "the nightly backup runs at two in the morning");
}

}  // namespace
}  // namespace korvane::testing
