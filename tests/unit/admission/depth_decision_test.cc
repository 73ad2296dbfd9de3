#include "admission/depth_decision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admission/provider_wire.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "foundation/engine.h"
#include "support/fake_http_client.h"
#include "support/log_capture.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::admission {
namespace {

using testing::run_sync;

using testing::LogCapture;
using ScriptedHttpClient = testing::FakeHttpClient;

// The answer body of `provider` whose answer text is `text`.
std::string wrap_answer(const std::string& provider, const std::string& text) {
  Json body;
  if (provider == "claude") {
    body = Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
  } else if (provider == "gemini") {
    body = Json{
        {"candidates",
         Json::array({Json{{"content", Json{{"parts", Json::array({Json{{"text", text}}})}}}}})}};
  } else {
    body = Json{{"choices", Json::array({Json{{"message", Json{{"content", text}}}}})}};
  }
  return py_dumps(body);
}

const char* kAnswer = R"({"importance": 0.85, "detail_level": "summary", "category": "security", )"
                      R"("retention_days": 200, "summary": "Rotate keys.", "key_points": null, )"
                      R"("reasoning": "security fix"})";

const std::string kContent =
    "We decided to rotate the signing keys every month after the token audit found stale ones";

class DepthDecisionTest : public ::testing::Test {
 protected:
  DepthDecisionTest() {
    auto http = std::make_unique<ScriptedHttpClient>();
    http_ = http.get();
    te_.engine->set_service<HttpClient>(std::move(http));
    auto env = std::make_unique<MapProviderEnvironment>();
    env_ = env.get();
    te_.engine->set_service<ProviderEnvironment>(std::move(env));
  }

  DepthDecision decide(const std::string& content = kContent,
                       const std::string& category = "security", double hint = 0.6,
                       std::optional<std::string> provider = std::nullopt) {
    return run_sync(te_.io,
                    get_depth_decision(*te_.engine, content, category, hint, std::move(provider)));
  }

  void answer_with(const std::string& provider, const std::string& text, long status = 200) {
    http_->answer([=](const HttpRequest&) {
      return HttpResponse{status, wrap_answer(provider, text), ""};
    });
  }

  testing::TestEngine te_{testing::test_settings()};
  ScriptedHttpClient* http_;
  MapProviderEnvironment* env_;
};

TEST(ProviderChoiceTest, FirstNonEmptyKeyVariablePicksTheProvider) {
  struct DepthCase {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const DepthCase cases[] = {
      {{}, "local"},
      {{{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}}, "claude"},
      {{{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "o"}}, "openai"},
      {{{"OPENAI_API_KEY", "o"}, {"GOOGLE_API_KEY", "g"}}, "openai"},
      {{{"GOOGLE_API_KEY", "g"}}, "gemini"},
      {{{"GOOGLE_API_KEY", ""}, {"GEMINI_API_KEY", "g"}}, "gemini"},
      {{{"GEMINI_API_KEY", "g"}, {"GROK_API_KEY", "x"}}, "gemini"},
      {{{"GROK_API_KEY", "x"}}, "grok"},
      {{{"XAI_API_KEY", "x"}, {"DEEPSEEK_API_KEY", "d"}}, "grok"},
      {{{"DEEPSEEK_API_KEY", "d"}}, "deepseek"},
      {{{"DEEPSEEK_API_KEY", ""}}, "local"},
      // The explicit choice is not part of detection.
      {{{"KORVANE_AI_PROVIDER", "openai"}}, "local"},
  };
  for (const auto& c : cases) {
    MapProviderEnvironment env(c.env);
    EXPECT_EQ(get_configured_provider(env), c.expected) << py_dumps(Json(c.env));
  }
}

TEST_F(DepthDecisionTest, NoKeysDecideLocallyWithoutTraffic) {
  DepthDecision d = decide();
  EXPECT_EQ(d.provider, "local");
  EXPECT_EQ(d.cost_estimate, 0.0);
  EXPECT_TRUE(http_->requests().empty());
}

TEST_F(DepthDecisionTest, ExplicitProviderOverridesDetection) {
  env_->values() = {{"KORVANE_AI_PROVIDER", "local"}, {"OPENAI_API_KEY", "sk-test"}};
  EXPECT_EQ(decide().provider, "local");
  EXPECT_TRUE(http_->requests().empty());

  // Named without its key: the request goes out with an empty key and is refused.
  LogCapture log("korvane.ima.ai_bridge");
  env_->values() = {{"KORVANE_AI_PROVIDER", "claude"}};
  http_->answer([](const HttpRequest&) { return HttpResponse{401, "{}", ""}; });
  DepthDecision d = decide();
  EXPECT_EQ(d.provider, "local");
  ASSERT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(http_->requests()[0].headers[0],
            (std::pair<std::string, std::string>{"x-api-key", ""}));
  EXPECT_EQ(log.count("AI Bridge error (claude): HTTP status 401. Falling back to local."), 1);

  // A name outside the list, the empty name included.
  for (const char* name : {"Claude", ""}) {
    env_->values() = {{"KORVANE_AI_PROVIDER", name}, {"OPENAI_API_KEY", "sk-test"}};
    EXPECT_EQ(decide().provider, "local");
    EXPECT_EQ(log.count(std::string("Unknown provider '") + name + "', falling back to local"), 1);
  }
  EXPECT_EQ(http_->requests().size(), 1u);

  // A provider passed by the caller wins over the variable.
  env_->values() = {{"KORVANE_AI_PROVIDER", "local"}, {"DEEPSEEK_API_KEY", "dk"}};
  answer_with("deepseek", kAnswer);
  EXPECT_EQ(decide(kContent, "security", 0.6, "deepseek").provider, "deepseek");
}

// The 32 lines of the prompt, written out independently of the implementation.
std::string expected_prompt(const std::string& content, const std::string& category,
                            const std::string& hint) {
  const std::vector<std::string> lines = {
      "You are a memory importance evaluator for a software development AI assistant.",
      "",
      "Analyze the following content and decide how it should be stored in long-term memory.",
      "",
      "Content to evaluate:",
      "---",
      content,
      "---",
      "",
      "Context category (from heuristic): " + category,
      "Heuristic importance hint: " + hint,
      "",
      "Respond ONLY with a JSON object (no markdown, no explanation):",
      "{",
      "  \"importance\": <float 0.0-1.0>,",
      "  \"detail_level\": \"<full|summary|key_only>\",",
      "  \"category\": \"<architecture|bug_fix|configuration|security|preference|performance|"
      "documentation|general>\",",
      "  \"retention_days\": <integer 7-365>,",
      "  \"summary\": \"<one-line summary if detail_level is summary or key_only, else null>\",",
      "  \"key_points\": [<list of key points if detail_level is key_only, else null>],",
      "  \"reasoning\": \"<brief explanation of your decision>\"",
      "}",
      "",
      "Guidelines:",
      "- importance 0.9-1.0: Architectural decisions, critical bug fixes, security issues",
      "- importance 0.6-0.8: Configuration changes, preferences, moderate decisions",
      "- importance 0.3-0.5: General context, minor details",
      "- importance 0.0-0.2: Should not have reached this stage",
      "",
      "- detail_level \"full\": Store entire content (architectural decisions, complex bug fixes)",
      "- detail_level \"summary\": Store a condensed version (long discussions, verbose "
      "explanations)",
      "- detail_level \"key_only\": Store only key facts (configuration values, simple "
      "preferences)",
  };
  EXPECT_EQ(lines.size(), 32u);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(DepthPromptTest, PromptIsFilledInOnePass) {
  EXPECT_EQ(build_depth_prompt("Use WAL mode.", "architecture", 0.5),
            expected_prompt("Use WAL mode.", "architecture", "0.5"));
  EXPECT_EQ(build_depth_prompt("x", "bug_fix", 0.7999999999999999),
            expected_prompt("x", "bug_fix", "0.7999999999999999"));
  EXPECT_EQ(build_depth_prompt("x", "general", 1.0), expected_prompt("x", "general", "1.0"));
  // Placeholder-like text in the content stays as it is.
  EXPECT_EQ(build_depth_prompt("{category} {importance_hint} {content}", "security", 0.9),
            expected_prompt("{category} {importance_hint} {content}", "security", "0.9"));
  // Only the first 2000 characters (code points) of the content are sent.
  std::string long_content;
  for (int i = 0; i < 2500; ++i) long_content += "é";
  std::string cut;
  for (int i = 0; i < 2000; ++i) cut += "é";
  EXPECT_EQ(build_depth_prompt(long_content, "general", 0.5),
            expected_prompt(cut, "general", "0.5"));
}

struct ProviderCase {
  std::string provider;
  std::string key_var;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body_without_prompt;  // the body with the prompt text replaced by "P"
  double cost;
};

TEST_F(DepthDecisionTest, EachProviderRequestAndAnswer) {
  const ProviderCase cases[] = {
      {"claude",
       "ANTHROPIC_API_KEY",
       "https://api.anthropic.com/v1/messages",
       {{"x-api-key", "KEY-1"},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}},
       R"({"model": "claude-haiku-4-5-20251001", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}]})",
       0.0003},
      {"openai",
       "OPENAI_API_KEY",
       "https://api.openai.com/v1/chat/completions",
       {{"Authorization", "Bearer KEY-1"}, {"Content-Type", "application/json"}},
       R"({"model": "gpt-4o-mini", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}], "response_format": {"type": "json_object"}})",
       0.0002},
      {"gemini",
       "GEMINI_API_KEY",
       "https://generativelanguage.googleapis.com/v1beta/models/"
       "gemini-2.0-flash:generateContent?key=KEY-1",
       {{"Content-Type", "application/json"}},
       R"({"contents": [{"parts": [{"text": "P"}]}], "generationConfig": )"
       R"({"maxOutputTokens": 300, "responseMimeType": "application/json"}})",
       0.0001},
      {"grok",
       "XAI_API_KEY",
       "https://api.x.ai/v1/chat/completions",
       {{"Authorization", "Bearer KEY-1"}, {"Content-Type", "application/json"}},
       R"({"model": "grok-3-mini-fast", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}]})",
       0.0002},
      {"deepseek",
       "DEEPSEEK_API_KEY",
       "https://api.deepseek.com/chat/completions",
       {{"Authorization", "Bearer KEY-1"}, {"Content-Type", "application/json"}},
       R"({"model": "deepseek-chat", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}], "response_format": {"type": "json_object"}})",
       0.0001},
  };
  const std::string prompt = build_depth_prompt(kContent, "security", 0.6);
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    env_->values() = {{c.key_var, "KEY-1"}};
    answer_with(c.provider, kAnswer);
    DepthDecision d = decide();
    auto requests = http_->requests();
    ASSERT_EQ(requests.size(), ++seen);
    const HttpRequest& req = requests.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, c.url);
    EXPECT_EQ(req.headers, c.headers);
    EXPECT_EQ(req.timeout_seconds, 15.0);
    std::string body = req.body;
    std::string prompt_json = py_dumps(Json(prompt));
    size_t at = body.find(prompt_json);
    ASSERT_NE(at, std::string::npos);
    body.replace(at, prompt_json.size(), "\"P\"");
    EXPECT_EQ(body, c.body_without_prompt);

    EXPECT_EQ(py_dumps(d.to_json()),
              R"({"importance": 0.85, "detail_level": "summary", "category": "security", )"
              R"("retention_days": 200, "summary": "Rotate keys.", "key_points": null, )"
              R"("reasoning": "security fix", "provider": ")" +
                  c.provider + R"(", "cost_estimate": )" + py_float_repr(c.cost) + "}");
  }
}

TEST_F(DepthDecisionTest, EmptyAnswerObjectGivesDefaults) {
  env_->values() = {{"OPENAI_API_KEY", "k"}};
  answer_with("openai", "{}");
  DepthDecision d = decide();
  EXPECT_EQ(py_dumps(d.to_json()),
            R"({"importance": 0.5, "detail_level": "full", "category": "general", )"
            R"("retention_days": 90, "summary": null, "key_points": null, )"
            R"("reasoning": "openai decision", "provider": "openai", "cost_estimate": 0.0002})");

  // Texts that convert are taken: Python's float("0.7") and int(" 30 "), int(45.9).
  answer_with("openai", R"({"importance": "0.7", "retention_days": " 30 ", "key_points": ["a"]})");
  d = decide();
  EXPECT_EQ(d.importance, 0.7);
  EXPECT_EQ(d.retention_days, 30);
  EXPECT_EQ(d.key_points, (std::vector<std::string>{"a"}));
  answer_with("openai", R"({"retention_days": 45.9, "importance": 3})");
  d = decide();
  EXPECT_EQ(d.retention_days, 45);
  EXPECT_EQ(d.importance, 3.0);  // no range check
}

TEST_F(DepthDecisionTest, MalformedOrWrongTypedAnswersFallBackToLocal) {
  struct DepthCase {
    std::string name;
    HttpResponse response;
    std::string description;
  };
  auto ok = [](const std::string& text) {
    return HttpResponse{200, wrap_answer("grok", text), ""};
  };
  const DepthCase cases[] = {
      {"transport", {0, "", "Timeout was reached"}, "request failed: Timeout was reached"},
      {"status", {500, wrap_answer("grok", kAnswer), ""}, "HTTP status 500"},
      {"body not json", {200, "<html>", ""}, "response body is not JSON"},
      {"no choices", {200, R"({"choices": []})", ""}, "response has no answer text"},
      {"content not text",
       {200, R"({"choices": [{"message": {"content": 5}}]})", ""},
       "response has no answer text"},
      {"prose", ok("Here is the JSON: {\"importance\": 0.9}"), "answer is not a JSON object"},
      {"code fence", ok("```json\n{\"importance\": 0.9}\n```"), "answer is not a JSON object"},
      {"list", ok("[1, 2]"), "answer is not a JSON object"},
      {"importance null", ok(R"({"importance": null})"), "'importance' is not a number"},
      {"importance word", ok(R"({"importance": "high"})"), "'importance' is not a finite number"},
      {"importance bool", ok(R"({"importance": true})"), "'importance' is not a number"},
      {"importance NaN", ok(R"({"importance": NaN})"), "'importance' is not a finite number"},
      {"importance inf", ok(R"({"importance": "inf"})"), "'importance' is not a finite number"},
      {"retention null", ok(R"({"retention_days": null})"), "'retention_days' is not an integer"},
      {"retention text", ok(R"({"retention_days": "90.5"})"), "'retention_days' is not an integer"},
      {"summary list", ok(R"({"summary": ["a"]})"), "'summary' is not a text"},
      {"key points text", ok(R"({"key_points": "a, b"})"), "'key_points' is not a list"},
      {"key point number", ok(R"({"key_points": ["a", 2]})"), "'key_points' holds a non-text item"},
      {"category number", ok(R"({"category": 3})"), "'category' is not a text"},
  };
  env_->values() = {{"XAI_API_KEY", "xai-SECRET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("korvane.ima.ai_bridge");
    http_->answer([&](const HttpRequest&) { return c.response; });
    DepthDecision d = decide(kContent, "configuration", 0.6);
    EXPECT_EQ(d.provider, "local");
    EXPECT_EQ(d.detail_level, "key_only");
    EXPECT_EQ(d.retention_days, 90);
    EXPECT_EQ(log.count("AI Bridge error (grok): " + c.description + ". Falling back to local."), 1)
        << log.text();
    EXPECT_EQ(log.count("warning"), 1);
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos);
  }
}

TEST_F(DepthDecisionTest, KeysNeverReachTheLog) {
  // A client whose failure text quotes the request address, which for Gemini carries the key.
  env_->values() = {{"GOOGLE_API_KEY", "AIza/SECRET+1"}};
  http_->answer([](const HttpRequest& r) { return HttpResponse{0, "", "cannot reach " + r.url}; });
  LogCapture log("korvane.ima.ai_bridge");
  EXPECT_EQ(decide().provider, "local");
  EXPECT_EQ(http_->requests().back().url.substr(http_->requests().back().url.find("?key=")),
            "?key=AIza%2FSECRET%2B1");
  EXPECT_EQ(log.count("AI Bridge error (gemini): request failed: cannot reach"), 1);
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();

  env_->values() = {{"ANTHROPIC_API_KEY", "sk-ant-SECRET"}};
  http_->answer([](const HttpRequest& r) {
    return HttpResponse{0, "", "refused with key " + r.headers[0].second};
  });
  EXPECT_EQ(decide().provider, "local");
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
}

TEST_F(DepthDecisionTest, PlainHttpBaseUrlOnlyForLoopback) {
  Settings s = testing::test_settings();
  s.openai_base_url = "http://api.example.com";
  testing::TestEngine te(s);
  auto http = std::make_unique<ScriptedHttpClient>();
  ScriptedHttpClient* client = http.get();
  te.engine->set_service<HttpClient>(std::move(http));
  te.engine->set_service<ProviderEnvironment>(std::make_unique<MapProviderEnvironment>(
      std::map<std::string, std::string>{{"OPENAI_API_KEY", "k"}}));
  LogCapture log("korvane.ima.ai_bridge");
  DepthDecision d = run_sync(te.io, get_depth_decision(*te.engine, kContent, "general", 0.6));
  EXPECT_EQ(d.provider, "local");
  EXPECT_TRUE(client->requests().empty());
  EXPECT_EQ(log.count("AI Bridge error (openai): base URL must use https."), 1);
}

TEST(LocalDepthDecisionTest, HeuristicTable) {
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("w") + std::to_string(i);
    return s;
  };
  struct DepthCase {
    double hint;
    std::string category;
    int words;
    std::string level;
    int64_t retention;
  };
  const DepthCase cases[] = {
      {0.9, "general", 400, "full", 30},        {0.6, "general", 400, "summary", 30},
      {0.4, "bug_fix", 50, "key_only", 180},    {0.7999999999999999, "bug_fix", 100, "full", 180},
      {0.8, "bug_fix", 100, "full", 180},       {0.2, "architecture", 400, "full", 365},
      {0.2, "security", 10, "full", 365},       {0.6, "configuration", 10, "key_only", 90},
      {0.6, "preference", 400, "summary", 365}, {0.6, "preference", 300, "key_only", 365},
      {0.41, "performance", 20, "full", 180},   {0.5, "documentation", 20, "full", 90},
      {0.5, "trivial", 4, "full", 90},          {0.5, "something else", 4, "full", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " " + std::to_string(c.hint) + " " + std::to_string(c.words));
    DepthDecision d = _local_depth_decision(words(c.words), c.category, c.hint);
    EXPECT_EQ(d.detail_level, c.level);
    EXPECT_EQ(d.retention_days, c.retention);
    EXPECT_EQ(d.importance, c.hint);
    EXPECT_EQ(d.category, c.category);
    EXPECT_EQ(d.reasoning, "local heuristic (no AI provider configured)");
    EXPECT_EQ(d.provider, "local");
    EXPECT_EQ(d.cost_estimate, 0.0);
    EXPECT_EQ(d.summary.has_value(), c.level == "summary");
    EXPECT_EQ(d.key_points.has_value(), c.level == "key_only");
  }
}

TEST(LocalDepthDecisionTest, SummaryAndKeyPoints) {
  std::string filler;
  for (int i = 0; i < 310; ++i) filler += " word";
  // Two first sentences, line feeds read as spaces; a full stop is added when missing.
  DepthDecision d =
      _local_depth_decision("First part.\nSecond one. Third" + filler, "general", 0.6);
  EXPECT_EQ(d.summary, "First part. Second one.");
  d = _local_depth_decision("No stop here" + filler, "general", 0.6);
  EXPECT_EQ(d.summary, "No stop here" + filler + ".");
  d = _local_depth_decision("Version 1.2 ships.  Then" + filler, "general", 0.6);
  EXPECT_EQ(d.summary, "Version 1.2 ships.  Then" + filler + ".");

  std::string long_line(200, 'x');
  std::string content = "  \n a: 1 \n\n" + long_line + "\n" + std::string(199, 'y') + "\n";
  for (int i = 0; i < 12; ++i) content += "k" + std::to_string(i) + "\n";
  d = _local_depth_decision(content, "configuration", 0.6);
  ASSERT_TRUE(d.key_points.has_value());
  ASSERT_EQ(d.key_points->size(), 10u);
  EXPECT_EQ((*d.key_points)[0], "a: 1");
  EXPECT_EQ((*d.key_points)[1], std::string(199, 'y'));
  EXPECT_EQ((*d.key_points)[9], "k7");
  // Only long lines: an empty list.
  d = _local_depth_decision(long_line, "configuration", 0.6);
  EXPECT_EQ(d.key_points, std::vector<std::string>{});
}

// A one-shot HTTP server on 127.0.0.1 that answers every request with `body`.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string body)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), body_(std::move(body)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // A connection of our own unblocks accept() when no request ever came.
    boost::system::error_code ec;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket poke(io);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  void serve() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    boost::asio::streambuf buf;
    size_t header_end = boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
    std::string data(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    if (data.find("Expect: 100-continue") != std::string::npos)
      boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")),
                         ec);
    size_t length = 0;
    auto pos = data.find("Content-Length: ");
    if (pos != std::string::npos) length = std::stoul(data.substr(pos + 16));
    while (data.size() < header_end + length && !ec) {
      char chunk[4096];
      size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      data.append(chunk, n);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = data;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string body_;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};

TEST(DepthDecisionLoopbackTest, RealClientReachesLocalFakeProvider) {
  LoopbackServer server(wrap_answer("claude", kAnswer));
  Settings s = testing::test_settings();
  s.anthropic_base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  testing::TestEngine te(s);
  te.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
  te.engine->set_service<ProviderEnvironment>(std::make_unique<MapProviderEnvironment>(
      std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "loop-key"}}));
  DepthDecision d = run_sync(te.io, get_depth_decision(*te.engine, kContent, "security", 0.6));
  EXPECT_EQ(d.provider, "claude");
  EXPECT_EQ(d.detail_level, "summary");
  EXPECT_EQ(d.retention_days, 200);
  std::string request = server.request();
  EXPECT_EQ(request.rfind("POST /v1/messages HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("x-api-key: loop-key\r\n"), std::string::npos);
  EXPECT_NE(request.find("\"model\": \"claude-haiku-4-5-20251001\""), std::string::npos);
}

}  // namespace
}  // namespace korvane::admission
