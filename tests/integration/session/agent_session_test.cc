// An agent's session over time, through both doors: a small project's decisions, fixes and
// preferences are remembered, then twenty natural questions are asked the way an agent asks
// them: each in a fresh process, again after the promotion job stored patterns and the
// prime cache was filled, a month later when decay has taken every memory off the live
// lists, and (through the daemon) after a restart. The expected memory must be among the
// first three answers for at least 19 of the 20 questions in every phase.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "integration/daemon/local_engine.h"
#include "integration/session/mcp_session.h"
#include "memory/decay_engine.h"
#include "memory/promotion_engine.h"
#include "support/daemon_harness.h"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;

struct Fact {
  const char* content;
  std::vector<std::string> tags;
};

// The project's memories, in the order they were learned. The money entry is corrected
// later; the test-suite entry is remembered twice in other words.
const std::vector<Fact>& project_facts() {
  static const std::vector<Fact> facts = {
      {"Decision: we use PostgreSQL 15 as the primary database, picked over MySQL for its "
       "transactional DDL and JSONB support.",
       {"database", "architecture"}},
      {"Database migrations are written with Alembic; run 'make migrate' before starting the "
       "API locally.",
       {"database", "tooling"}},
      {"Fix: the API ran out of database connections under load; the connection pool size is "
       "now 20 with a 30 s idle timeout.",
       {"database", "bugfix"}},
      {"To run the tests use 'make test'; it starts a throwaway Postgres in Docker and runs "
       "pytest with coverage.",
       {"testing", "tooling"}},
      {"The flaky checkout test was caused by a shared Redis key between test workers; each "
       "worker now gets its own key prefix.",
       {"testing", "bugfix"}},
      {"Deployment: merges to main deploy to staging automatically; production deploys are a "
       "manual GitHub Actions workflow with an approval step.",
       {"deploy", "ci"}},
      {"CI caches the pip and npm downloads keyed by the lock files, which cut pipeline time "
       "from 14 to 6 minutes.",
       {"ci", "performance"}},
      {"API errors use RFC 7807 problem+json bodies with type, title, status and detail "
       "fields.",
       {"api", "conventions"}},
      {"The public REST API is versioned in the URL path (/v1/, /v2/); breaking changes need "
       "a new version.",
       {"api", "conventions"}},
      {"Authentication uses short-lived JWT access tokens (15 minutes) with rotating refresh "
       "tokens stored in an httpOnly cookie.",
       {"auth", "security"}},
      {"Fix: users were logged out early because the clock skew check allowed only 5 s; it "
       "now allows 60 s of leeway.",
       {"auth", "bugfix"}},
      {"Money amounts are stored as float in the orders table.", {"database", "money"}},
      {"User preference: TypeScript code uses 2-space indentation, single quotes and no "
       "semicolons (Prettier config in the repo).",
       {"preferences", "frontend"}},
      {"User preference: Python code is formatted with black and ruff, line length 100.",
       {"preferences", "tooling"}},
      {"The frontend keeps server state in TanStack Query; local UI state stays in component "
       "state, no Redux.",
       {"frontend", "architecture"}},
      {"Logs are structured JSON written to stdout and shipped to Loki; never log request "
       "bodies because they may contain personal data.",
       {"logging", "observability"}},
      {"Service metrics are exported in Prometheus format on /metrics; Grafana dashboards "
       "live in the ops repo.",
       {"observability"}},
      {"Redis caches product listings for 5 minutes; the cache is invalidated on product "
       "updates through a pub/sub message.",
       {"redis", "performance"}},
      {"Background jobs (emails, PDF invoices) run on Celery workers with RabbitMQ as the "
       "broker.",
       {"jobs", "architecture"}},
      {"Transactional email goes through Postmark; templates are in templates/email and "
       "previewed with 'make email-preview'.",
       {"email"}},
      {"Product search uses PostgreSQL full-text search with a GIN index instead of "
       "Elasticsearch, to keep operations simple.",
       {"search", "database"}},
      {"All timestamps are stored in UTC; the frontend converts them to the user's time zone "
       "for display.",
       {"conventions"}},
      {"Secrets come from environment variables loaded from AWS Secrets Manager at container "
       "start; .env files are for local development only.",
       {"security", "deploy"}},
      {"Local development runs with docker compose; 'make up' starts Postgres, Redis, "
       "RabbitMQ and the API with hot reload.",
       {"tooling", "dev-env"}},
      {"Git workflow: short-lived feature branches, squash merges and conventional commit "
       "messages.",
       {"git", "conventions"}},
      {"Every pull request needs one approving review and green CI before it is merged.",
       {"git", "ci"}},
      {"Fix: the orders page was slow because of N+1 queries; the serializer now prefetches "
       "the order lines.",
       {"performance", "bugfix", "database"}},
      {"The API rate limit is 100 requests per minute per token, enforced in nginx.",
       {"api", "security"}},
      {"File uploads go directly to S3 with presigned URLs; the API only stores the object "
       "key.",
       {"storage", "api"}},
      {"Run the test suite with 'make test': it spins up a temporary Postgres in Docker and "
       "runs pytest with coverage.",
       {"testing"}},
      {"Translations are managed in Crowdin; English is the source language and strings live "
       "in locales/en.json.",
       {"i18n", "frontend"}},
      {"Correction: money amounts are stored as integer cents, never float, because float "
       "rounding broke invoice totals.",
       {"database", "money"}},
  };
  return facts;
}

struct Question {
  const char* text;
  // Any of these texts in a result's content makes it the expected memory.
  std::vector<std::string> expected;
};

const std::vector<Question>& questions() {
  static const std::vector<Question> qs = {
      {"what database did we pick and why?", {"transactional DDL"}},
      {"how do I run the tests?", {"throwaway Postgres", "temporary Postgres"}},
      {"how are database migrations run?", {"Alembic"}},
      {"why did we run out of database connections?", {"connection pool size"}},
      {"what caused the flaky checkout test?", {"shared Redis key"}},
      {"how do we deploy to production?", {"production deploys"}},
      {"what format do API errors use?", {"RFC 7807"}},
      {"how is the REST API versioned?", {"versioned in the URL path"}},
      {"how does authentication work, which tokens do we use?", {"JWT access tokens"}},
      {"why were users logged out early?", {"clock skew"}},
      {"how are money amounts stored?", {"integer cents"}},
      {"what indentation and quotes does our TypeScript code use?", {"2-space indentation"}},
      {"what do we use for server state in the frontend?", {"TanStack Query"}},
      {"where do logs go and what must never be logged?", {"shipped to Loki"}},
      {"how long does Redis cache product listings?", {"product listings for 5 minutes"}},
      {"which broker do the background jobs use?", {"RabbitMQ as the"}},
      {"how does product search work?", {"GIN index"}},
      {"where do secrets come from?", {"AWS Secrets Manager"}},
      {"why was the orders page slow?", {"N+1 queries"}},
      {"what is the API rate limit?", {"100 requests per minute"}},
  };
  return qs;
}

// The same knowledge asked in other words: abbreviations, a shorter form of a stored name,
// words the project never used. `keyword` marks the questions the keyword path answers
// by their words, stems, or a query word that begins a longer stored word ("elastic" in
// "Elasticsearch"); the others need meaning, which only an embedding model gives, and are
// reported, not asserted.
struct Paraphrase {
  Question question;
  bool keyword;
};

const std::vector<Paraphrase>& paraphrases() {
  static const std::vector<Paraphrase> ps = {
      // Needs a model: found (second) only through "using".
      {{"which RDBMS are we using?", {"transactional DDL"}}, false},
      // Found through "prod", the short form of "production" (second or third: "ship" is in
      // the logging memory).
      {{"how do we ship to prod?", {"production deploys"}}, false},
      {{"what format do API failures use?", {"RFC 7807"}}, true},  // "api", "use"
      // The three memories saying "Postgres" rank above the one saying "PostgreSQL" (fifth).
      {{"why did we go with postgres?", {"transactional DDL"}}, false},
      {{"did we consider elastic?", {"GIN index"}}, true},
      {{"what runs on rabbit?", {"RabbitMQ as the"}}, true},
      // Needs a model: found only through "come".
      {{"where do credentials come from?", {"AWS Secrets Manager"}}, false},
      {{"how are prices kept in the db?", {"integer cents"}}, false},  // needs a model
      {{"which tool formats the python code?", {"black and ruff"}}, true},
      {{"who approves prod deploys?", {"production deploys"}}, true},
      {{"how do I spin up the dev stack locally?", {"'make up'"}}, true},
      {{"when is the listing cache invalidated?", {"product listings for 5 minutes"}}, true},
  };
  return ps;
}

using Session = McpSession;

// The rank (1 based) of the expected memory among a recall's episodic results, 0 when it
// is not there.
int rank_of(const Json& answer, const Question& q) {
  if (!answer.is_object() || !answer.contains("episodic")) return 0;
  int rank = 0;
  for (const auto& m : answer["episodic"]) {
    ++rank;
    const std::string content = m.value("content", "");
    for (const auto& e : q.expected) {
      if (content.find(e) != std::string::npos) return rank;
    }
  }
  return 0;
}

struct Score {
  size_t mean_answer = 0;  // characters of a recall answer, on average
  int top1 = 0;
  int top3 = 0;
  std::string misses;
  void add(const Question& q, int rank) {
    if (rank == 1) ++top1;
    if (rank >= 1 && rank <= 3) {
      ++top3;
    } else {
      misses += std::string("\n  ") + q.text + " (rank " + std::to_string(rank) + ")";
    }
  }
};

enum class Door { kLocal, kDaemon };

class AgentSessionTest : public ::testing::TestWithParam<Door> {
 protected:
  fs::path root() const { return home_.tmp.path(); }

  void start_daemon() {
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonProcess::Options{.args = {"--port", std::to_string(free_port_window()),
                                               "--no-tray"},
                                      .env = {{"KORVANE_PROJECT_CWD",
                                               (root() / "workspace").string()},
                                              {"KORVANE_TELEMETRY_ENABLED", "false"}}});
    ASSERT_GT(daemon_->wait_ready(home_), 0) << daemon_->stderr_text();
  }
  void stop_daemon() {
    if (daemon_) daemon_->stop(SIGTERM);
    daemon_.reset();
  }

  // Asks every question, each in a fresh process unless `session` is given.
  Score ask_all(Session* session = nullptr) {
    Score score;
    size_t characters = 0;
    for (const auto& q : questions()) {
      Json query{{"query", q.text}};
      int rank = 0;
      if (session) {
        rank = rank_of(session->call("korvane_recall", query), q);
        characters += session->last_size;
      } else {
        Session fresh(root());
        rank = rank_of(fresh.call("korvane_recall", query), q);
        characters += fresh.last_size;
      }
      score.add(q, rank);
    }
    score.mean_answer = characters / questions().size();
    return score;
  }

  // What the promotion job does between sessions: patterns of the project's topics.
  void run_promotion() {
    LocalEngine local(home_);
    auto done = boost::asio::co_spawn(
        local.io, promotion::run_promotion_check(local.project(), "local"),
        boost::asio::use_future);
    local.io.run();
    auto result = done.get();
    EXPECT_GT(result.promotions_executed, 0);
  }

  // What the decay job does when the project sits unused for a month: every memory falls
  // below the threshold and leaves the live lists. Returns how many decayed.
  int64_t decay_a_month_later() {
    LocalEngine local(home_);
    local.engine->engine_clock().time_warp(30 * 24);
    return decay::run_decay_cycle(local.project()).memories_decayed;
  }

  DaemonHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_P(AgentSessionTest, TheExpectedMemoryIsAmongTheFirstThreeInEveryPhase) {
  fs::create_directories(root() / "workspace");
  const bool daemon = GetParam() == Door::kDaemon;
  if (daemon) start_daemon();
  {
    Session s(root());
    size_t remember_chars = 0;
    for (const auto& f : project_facts()) {
      bool failed = true;
      Json answer = s.call("korvane_remember", {{"content", f.content}, {"topic_tags", f.tags}},
                           &failed);
      remember_chars += s.last_size;
      ASSERT_FALSE(failed) << answer.dump();
      ASSERT_TRUE(answer.value("status", "") == "stored" || answer.value("status", "") == "merged")
          << answer.dump();
    }
    s.call("korvane_remember", {{"content", "Verbose answers list the pipeline's stages in full."},
                                {"topic_tags", {"docs"}},
                                {"verbose", true}});
    std::cout << "[ session ] remember answer: " << remember_chars / project_facts().size()
              << " characters on average, " << s.last_size << " with verbose\n";
  }

  // A new process asks each question first thing.
  Score fresh = ask_all();
  EXPECT_GE(fresh.top3, 19) << "fresh processes, top-1 " << fresh.top1 << fresh.misses;

  // The promotion job stores patterns of the shared topics; priming fills the cache.
  if (daemon) stop_daemon();
  run_promotion();
  if (daemon) start_daemon();
  Score primed;
  {
    Session s(root());
    Json prime = s.call("korvane_prime", {{"action", "prime"}, {"context_hint", "database"}});
    ASSERT_TRUE(prime.is_object()) << prime;
    primed = ask_all(&s);
  }
  EXPECT_GE(primed.top3, 19) << "after promotion and priming, top-1 " << primed.top1
                             << primed.misses;

  // A month later: decay has run over the idle project; the questions still find what the
  // agent stored.
  if (daemon) stop_daemon();
  EXPECT_GE(decay_a_month_later(), static_cast<int64_t>(project_facts().size()));
  if (daemon) start_daemon();
  Score month_later = ask_all();
  EXPECT_GE(month_later.top3, 19) << "a month later, after decay, top-1 " << month_later.top1
                                  << month_later.misses;

  if (daemon) {
    stop_daemon();
    start_daemon();
    Score restarted = ask_all();
    EXPECT_GE(restarted.top3, 19) << "after a restart, top-1 " << restarted.top1
                                  << restarted.misses;
    // The daemon goes away in the middle of a session: the bridge's calls run in the local
    // engine instead, and what it stores there is found.
    Session s(root());
    ASSERT_TRUE(s.call("korvane_status", Json::object()).is_object());
    stop_daemon();
    bool failed = true;
    Json stored = s.call("korvane_remember",
                         {{"content", "The staging database is refreshed from a masked "
                                      "production dump every Sunday night."},
                          {"topic_tags", {"database", "staging"}}},
                         &failed);
    EXPECT_FALSE(failed) << stored;
    EXPECT_EQ(stored.value("status", ""), "stored") << stored;
    Json found = s.call("korvane_recall", {{"query", "when is the staging database refreshed?"}});
    ASSERT_TRUE(found.contains("episodic")) << found;
    ASSERT_FALSE(found["episodic"].empty()) << found;
    EXPECT_NE(found["episodic"][0]["content"].get<std::string>().find("every Sunday"),
              std::string::npos)
        << found;
    Score after_stop = ask_all();
    EXPECT_GE(after_stop.top3, 19) << "local after the daemon stopped" << after_stop.misses;
  }
  // Paraphrases, in one session: the keyword path's reach.
  {
    Session s(root());
    int found = 0;
    int lead = 0;  // of the first four
    std::string report;
    for (size_t i = 0; i < paraphrases().size(); ++i) {
      const auto& [q, keyword] = paraphrases()[i];
      const int rank = rank_of(s.call("korvane_recall", Json{{"query", q.text}}), q);
      const bool top3 = rank >= 1 && rank <= 3;
      found += top3 ? 1 : 0;
      if (i < 4 && top3) ++lead;
      report += std::string("\n  ") + q.text + " -> rank " + std::to_string(rank);
      if (keyword) {
        EXPECT_TRUE(top3) << q.text << " (rank " << rank << ")";
      }
    }
    std::cout << "[ session ] paraphrases in the top 3: " << found << "/" << paraphrases().size()
              << " (" << lead << "/4 of the first four)" << report << "\n";
  }
  std::cout << "[ session ] " << (daemon ? "daemon" : "local") << ": top-3 " << fresh.top3
            << "/20 fresh, " << primed.top3 << "/20 primed, " << month_later.top3
            << "/20 a month later; top-1 " << fresh.top1 << ", " << primed.top1 << ", "
            << month_later.top1 << "; a recall answer holds " << fresh.mean_answer
            << " characters on average\n";
}

TEST_P(AgentSessionTest, ACorrectionRanksAboveWhatItCorrectsAndNothingIsFiller) {
  fs::create_directories(root() / "workspace");
  if (GetParam() == Door::kDaemon) start_daemon();
  Session s(root());
  for (const auto& f : project_facts()) {
    s.call("korvane_remember", {{"content", f.content}, {"topic_tags", f.tags}});
  }
  Json answer = s.call("korvane_recall", {{"query", "how are money amounts stored?"}});
  ASSERT_TRUE(answer.contains("episodic")) << answer;
  const Json& episodic = answer["episodic"];
  ASSERT_GE(episodic.size(), 2u) << answer;
  EXPECT_NE(episodic[0]["content"].get<std::string>().find("integer cents"), std::string::npos)
      << answer;
  bool marked = false;
  for (const auto& m : episodic) {
    if (m["content"].get<std::string>().find("stored as float") != std::string::npos) {
      marked = m.value("superseded", false);
    }
  }
  EXPECT_TRUE(marked) << answer;
  EXPECT_GE(answer["arbitration"]["conflicts_detected"].get<int>(), 1) << answer;

  // A question the project knows nothing about answers nothing, and hits carry a score.
  Json none = s.call("korvane_recall", {{"query", "xylophone quantum giraffes"}});
  EXPECT_TRUE(none["episodic"].empty()) << none;
  for (const auto& m : answer["episodic"]) {
    ASSERT_TRUE(m["similarity"].is_number()) << m;
    EXPECT_GT(m["similarity"].get<double>(), 0.0);
    EXPECT_LE(m["similarity"].get<double>(), 1.0);
  }
}

// A failed call is a failure through either door: isError over MCP, and "success": false
// from the daemon's tool route.
TEST_P(AgentSessionTest, FailuresAreReportedAsFailures) {
  fs::create_directories(root() / "workspace");
  const bool daemon = GetParam() == Door::kDaemon;
  if (daemon) start_daemon();
  Session s(root());
  struct Case {
    const char* tool;
    Json arguments;
    bool failed;
  };
  const Case cases[] = {
      {"korvane_nonexistent", Json::object(), true},
      {"korvane_remember", Json{{"content", 42}}, true},
      {"korvane_remember", Json{{"content", ""}}, true},
      {"korvane_remember", Json{{"content", "a note"}, {"importance", 5}}, true},
      {"korvane_recall", Json::object(), true},
      {"korvane_inspect", Json::object(), true},
      {"korvane_inspect", Json{{"memory_id", "no-such-memory"}}, true},
      {"korvane_annihilate", Json{{"scope", "project"}, {"confirm", false}}, true},
      {"korvane_backup", Json{{"action", "restore"}, {"filename", "missing.enc"}}, true},
      {"korvane_recall", Json{{"query", "anything"}}, false},
      {"korvane_status", Json::object(), false},
  };
  for (const auto& c : cases) {
    bool failed = !c.failed;
    Json answer = s.call(c.tool, c.arguments, &failed);
    EXPECT_EQ(failed, c.failed) << c.tool << " " << c.arguments.dump() << " -> " << answer;
    if (c.failed) {
      EXPECT_TRUE(answer.contains("error")) << answer;
    }
  }
  if (daemon) {
    const std::string token = [&] {
      std::ifstream in(home_.file("daemon_token"));
      std::string t;
      in >> t;
      return t;
    }();
    std::ifstream port_in(home_.file("daemon_port"));
    int port = 0;
    port_in >> port;
    HttpResult r = http_request("POST", port, "/tools/remember",
                                {{"Authorization", "Bearer " + token},
                                 {"Content-Type", "application/json"}},
                                R"({"content": ""})");
    Json envelope = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(envelope.value("success", true), false) << r.body;
    EXPECT_EQ(envelope["error"], "Argument 'content' must not be empty") << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(BothDoors, AgentSessionTest,
                         ::testing::Values(Door::kLocal, Door::kDaemon),
                         [](const auto& param_info) {
                           return param_info.param == Door::kLocal ? "Local" : "Daemon";
                         });

}  // namespace
}  // namespace korvane::testing
