// The depth decision end to end through the real HTTP client: every provider against a fake
// provider server on a loopback port, the ways a provider call fails, and the choices that
// must never reach the network.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admission/depth_decision.h"
#include "admission/provider_wire.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/text.h"
#include "foundation/engine.h"
#include "foundation/settings.h"
#include "support/log_capture.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane::admission {
namespace {

namespace ip = boost::asio::ip;

// What the fake server recorded from one request.
struct ReceivedRequest {
  std::string method;
  std::string target;                         // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A fake provider: one thread accepting connections on 127.0.0.1 one at a time, recording
// each request and answering the canned status and body, optionally after a delay.
class FakeProviderServer {
 public:
  // Port 0 lets the system pick a free port, read back through port(). The serving thread starts
  // only after the acceptor is bound, so a test can connect at once.
  FakeProviderServer() : acceptor_(io_, {ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before the poke, so serve returns on that connection instead of handling it.
  // join then waits for any reply still being written, including a delayed one.
  ~FakeProviderServer() {
    stopping_ = true;
    // A connection of our own unblocks accept().
    boost::system::error_code ec;
    boost::asio::io_context io;
    ip::tcp::socket poke(io);
    poke.connect({ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Takes the lock because the serving thread reads these values for each connection. The new
  // reply applies to the next request handled.
  void reply(long status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  // Returns the requests recorded since the last call and leaves the list empty.
  std::vector<ReceivedRequest> take_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  // Connections are handled one after another on this thread, so a delayed reply holds back the
  // next accept. An accept error or the stop flag ends the loop.
  void serve() {
    while (true) {
      boost::system::error_code ec;
      ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) return;
      handle(socket);
    }
  }

  void handle(ip::tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    // read_until may read past the blank line, so buf can already hold part of the body.
    // header_end counts the bytes up to and including the delimiter.
    size_t header_end = boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string data(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    ReceivedRequest req;
    // Only the header part is parsed: the request line gives method and target, then each "name:
    // value" line adds a lower-cased name and a stripped value. Lines without a colon are ignored.
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    std::istringstream request_line(line);
    request_line >> req.method >> req.target;
    while (std::getline(head, line) && line != "\r") {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers[py_lower(line.substr(0, colon))] = py_strip(line.substr(colon + 1));
    }
    // A client that sent Expect waits for this interim 100 Continue reply before it sends the
    // body.
    if (req.headers.count("expect"))
      boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")),
                         ec);
    // Without Content-Length the body is taken as empty.
    size_t length = req.headers.count("content-length")
                        ? std::stoul(req.headers["content-length"])
                        : 0;
    // Reads until the whole body is in data or a read fails. On failure, the body is whatever
    // arrived.
    while (data.size() < header_end + length && !ec) {
      char chunk[4096];
      size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      data.append(chunk, n);
    }
    req.body = data.substr(header_end, length);

    long status;
    std::string body;
    std::chrono::milliseconds delay;
    {
      // The request is recorded and the reply copied under one lock, so a test changing the reply
      // between requests cannot mix old and new values.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(std::move(req));
      status = status_;
      body = body_;
      delay = delay_;
    }
    // The delay comes after recording, so a request whose client gives up waiting is still
    // counted.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // Content-Length and Connection: close let the client end the response cleanly, and each
    // connection carries one request.
    std::string reply = "HTTP/1.1 " + std::to_string(status) +
                        " Canned\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
  }

  // io_ is declared before acceptor_, which is built on it.
  boost::asio::io_context io_;
  ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Written on the destructor's thread and read on the serving thread.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // Until reply() is called, the server answers 200 with an empty JSON object.
  long status_ = 200;
  std::string body_ = "{}";
  std::chrono::milliseconds delay_{0};
  std::vector<ReceivedRequest> requests_;
};

using testing::LogCapture;

// Fixed inputs shared by the provider call and the local fallback, so both sides of each
// comparison see the same content, category and hint.
const std::string kServedContent = "Rotate the signing keys every month; the audit found {category} tokens.";
const std::string kCategory = "security";
const double kHint = 0.7999999999999999;

// Every field differs from the decoy. provider and cost_estimate are not part of the answer; the
// decision adds them, as the expected JSON below shows.
const char* kServedAnswer = R"({"importance": 0.85, "detail_level": "summary", "category": "bug_fix", )"
                      R"("retention_days": 200, "summary": "Rotate keys.", "key_points": null, )"
                      R"("reasoning": "key hygiene"})";
// An answer that decides differently from the served one, so reading another provider's place in
// the reply shows up as the wrong decision.
const char* kDecoy = R"({"importance": 0.11, "detail_level": "key_only", "reasoning": "decoy"})";

// A reply carrying every provider's answer shape: `provider`'s own holds `text`, the others a
// decoy, so a provider reading the wrong place gives the wrong decision.
std::string reply_for(const std::string& provider, const std::string& text) {
  // Returns text when provider is one of owners, otherwise the decoy.
  auto pick = [&](std::initializer_list<const char*> owners) {
    for (const char* o : owners)
      if (provider == o) return text;
    return std::string(kDecoy);
  };
  // Three answer shapes in one body: a content list of typed text parts, a choices list of
  // messages, and a candidates list of content parts.
  Json body = Json::object();
  body["content"] = Json::array({Json{{"type", "text"}, {"text", pick({"claude"})}}});
  body["choices"] = Json::array(
      {Json{{"message", Json{{"content", pick({"openai", "grok", "deepseek"})}}}}});
  body["candidates"] = Json::array(
      {Json{{"content", Json{{"parts", Json::array({Json{{"text", pick({"gemini"})}}})}}}}});
  return py_dumps(body);
}

// Reads the expected prompt byte for byte in binary mode. An unreadable file gives an empty
// string, which the test asserts against before comparing.
std::string golden_prompt() {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) +
                       "/tests/unit/admission/testdata/depth_prompt.golden",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProviderServerTest : public ::testing::Test {
 protected:
  // server_ is declared before te_, so it is already listening when settings_for reads its port.
  ProviderServerTest() : te_(settings_for(server_)) {
    // The real client is used, so each request crosses a socket to the fake server.
    te_.engine->set_service<HttpClient>(std::make_unique<CurlHttpClient>());
    auto env = std::make_unique<MapProviderEnvironment>();
    env_ = env.get();
    te_.engine->set_service<ProviderEnvironment>(std::move(env));
  }

  static Settings settings_for(const FakeProviderServer& server) {
    Settings s = testing::test_settings();
    s.anthropic_base_url = server.base_url();
    // Even with the trailing slash, the expected target below is /v1/chat/completions with a
    // single slash.
    s.openai_base_url = server.base_url() + "/";
    s.gemini_base_url = server.base_url();
    s.grok_base_url = server.base_url();
    s.deepseek_base_url = server.base_url();
    return s;
  }

  // timeout_seconds lets a row wait less than the server's delay.
  DepthDecision decide(double timeout_seconds = kProviderTimeoutSeconds) {
    return testing::run_sync(te_.io, get_depth_decision(*te_.engine, kServedContent, kCategory, kHint,
                                                        std::nullopt, timeout_seconds));
  }

  // The local decision for the same inputs. Every fallback and local choice must produce exactly
  // this JSON.
  static std::string local_dict() {
    return py_dumps(_local_depth_decision(kServedContent, kCategory, kHint).to_json());
  }

  FakeProviderServer server_;
  testing::TestEngine te_;
  MapProviderEnvironment* env_ = nullptr;
};

// For each provider, only its key is set and the fake returns an answer in every shape. The test
// then checks the request line, headers, body, prompt and parsed decision.
TEST_F(ProviderServerTest, EachProviderOverLoopback) {
  struct Row {
    std::string provider;
    std::string key_var;
    std::string target;
    std::map<std::string, std::string> headers;  // expected, names in lower case
    std::string body_without_prompt;             // prompt text replaced by "P"
    double cost;
  };
  const std::string key = "sk-SECRET-42";
  const Row rows[] = {
      {"claude",
       "ANTHROPIC_API_KEY",
       "/v1/messages",
       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
       R"({"model": "claude-haiku-4-5-20251001", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}]})",
       0.0003},
      {"openai",
       "OPENAI_API_KEY",
       "/v1/chat/completions",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}},
       R"({"model": "gpt-4o-mini", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}], "response_format": {"type": "json_object"}})",
       0.0002},
      {"gemini",
       "GOOGLE_API_KEY",
       "/v1beta/models/gemini-2.0-flash:generateContent?key=" + key,
       {{"content-type", "application/json"}},
       R"({"contents": [{"parts": [{"text": "P"}]}], "generationConfig": )"
       R"({"maxOutputTokens": 300, "responseMimeType": "application/json"}})",
       0.0001},
      {"grok",
       "GROK_API_KEY",
       "/v1/chat/completions",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}},
       R"({"model": "grok-3-mini-fast", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}]})",
       0.0002},
      {"deepseek",
       "DEEPSEEK_API_KEY",
       "/chat/completions",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}},
       R"({"model": "deepseek-chat", "max_tokens": 300, "messages": )"
       R"([{"role": "user", "content": "P"}], "response_format": {"type": "json_object"}})",
       0.0001},
  };
  const std::string golden = golden_prompt();
  ASSERT_FALSE(golden.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.provider);
    // Replacing the whole map leaves only this row's key, so the request goes to the provider
    // whose key is present.
    env_->values() = {{row.key_var, key}};
    server_.reply(200, reply_for(row.provider, kServedAnswer));
    // One capture per row, so warnings and text are counted for this call alone.
    LogCapture log("korvane.ima.ai_bridge");
    DepthDecision d = decide();

    auto requests = server_.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, row.target);
    for (const auto& [name, value] : row.headers) {
      ASSERT_TRUE(req.headers.count(name)) << name;
      EXPECT_EQ(req.headers.at(name), value) << name;
    }
    // No other provider's credential header goes out.
    for (const char* name : {"x-api-key", "authorization"})
      EXPECT_EQ(req.headers.count(name), row.headers.count(name)) << name;

    Json body;
    ASSERT_TRUE(py_loads(req.body, body)) << req.body;
    // One provider nests the prompt under contents, parts and text; the others put it in the first
    // message.
    Json* prompt = row.provider == "gemini" ? &body["contents"][0]["parts"][0]["text"]
                                            : &body["messages"][0]["content"];
    ASSERT_TRUE(prompt->is_string());
    EXPECT_EQ(prompt->get<std::string>(), golden);
    *prompt = "P";
    EXPECT_EQ(py_dumps(body), row.body_without_prompt);

    // cost_estimate prints with Python's float repr, so 0.0003 appears as 0.0003.
    EXPECT_EQ(py_dumps(d.to_json()),
              R"({"importance": 0.85, "detail_level": "summary", "category": "bug_fix", )"
              R"("retention_days": 200, "summary": "Rotate keys.", "key_points": null, )"
              R"("reasoning": "key hygiene", "provider": ")" +
                  row.provider + R"(", "cost_estimate": )" + py_float_repr(row.cost) + "}");
    EXPECT_EQ(log.count("warning"), 0) << log.text();
    // The key text must never reach the log.
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
  }
}

// Each row makes one provider call fail in a different way. Every time, the decision equals the
// local one, a single warning names the provider and the cause, and the request still reached the
// server.
TEST_F(ProviderServerTest, FailedCallsDecideLocallyWithOneWarning) {
  struct Row {
    std::string name;
    std::string provider;
    std::string key_var;
    long status;
    std::string body;
    std::chrono::milliseconds delay;
    double timeout_seconds;
    std::string description;  // prefix of the error description in the warning
  };
  using std::chrono::milliseconds;
  auto ok = [](const std::string& provider, const std::string& text) {
    return reply_for(provider, text);
  };
  // Some rows use a key variable other than the one in the first test for the same provider, and a
  // request is still sent, so both names select that provider.
  const Row rows[] = {
      {"401", "claude", "ANTHROPIC_API_KEY", 401, R"({"error": "invalid x-api-key"})",
       milliseconds(0), kProviderTimeoutSeconds, "HTTP status 401"},
      {"non-JSON body", "openai", "OPENAI_API_KEY", 200, "<html>busy</html>", milliseconds(0),
       kProviderTimeoutSeconds, "response body is not JSON"},
      // The prompt asks for a bare object; a fenced one is not JSON.
      {"JSON in a code fence", "gemini", "GEMINI_API_KEY", 200,
       ok("gemini", std::string("```json\n") + kServedAnswer + "\n```"), milliseconds(0),
       kProviderTimeoutSeconds, "answer is not a JSON object"},
      {"empty choices", "grok", "XAI_API_KEY", 200, R"({"choices": []})", milliseconds(0),
       kProviderTimeoutSeconds, "response has no answer text"},
      {"null importance", "deepseek", "DEEPSEEK_API_KEY", 200,
       ok("deepseek", R"({"importance": null, "detail_level": "full"})"), milliseconds(0),
       kProviderTimeoutSeconds, "'importance' is not a number"},
      {"non-text summary", "openai", "OPENAI_API_KEY", 200,
       ok("openai", R"({"detail_level": "summary", "summary": {"text": "x"}})"), milliseconds(0),
       kProviderTimeoutSeconds, "'summary' is not a text"},
      {"reply slower than the time-out", "gemini", "GOOGLE_API_KEY", 200,
       ok("gemini", kServedAnswer), milliseconds(1000), 0.2, "request failed: Timeout was reached"},
  };
  const std::string key = "sk-SECRET-42";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_->values() = {{row.key_var, key}};
    server_.reply(row.status, row.body, row.delay);
    LogCapture log("korvane.ima.ai_bridge");
    DepthDecision d = decide(row.timeout_seconds);

    EXPECT_EQ(py_dumps(d.to_json()), local_dict());
    EXPECT_EQ(log.count("warning"), 1) << log.text();
    // The warning reads "AI Bridge error (provider): cause", with the row's description as the
    // start of the cause.
    EXPECT_EQ(log.count("AI Bridge error (" + row.provider + "): " + row.description), 1)
        << log.text();
    EXPECT_EQ(log.count(". Falling back to local."), 1) << log.text();
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
    // A reply slower than the time-out is not waited for: the request ends as timed out
    // (its description above), not with the reply.
    EXPECT_EQ(server_.take_requests().size(), 1u);
  }
}

// Choices that keep the decision local send no request: no key at all, the provider set to local
// despite a key, or an unknown provider name. Only the unknown name warns.
TEST_F(ProviderServerTest, LocalChoicesSendNothing) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    int warnings;
  };
  const Row rows[] = {
      {"no key", {}, 0},
      {"explicit local", {{"KORVANE_AI_PROVIDER", "local"}, {"OPENAI_API_KEY", "sk-SECRET-42"}}, 0},
      {"unknown provider",
       {{"KORVANE_AI_PROVIDER", "mistral"}, {"ANTHROPIC_API_KEY", "sk-SECRET-42"}},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    env_->values() = row.env;
    server_.reply(200, reply_for("claude", kServedAnswer));
    LogCapture log("korvane.ima.ai_bridge");
    DepthDecision d = decide();
    EXPECT_EQ(py_dumps(d.to_json()), local_dict());
    // A local decision carries no cost.
    EXPECT_EQ(d.cost_estimate, 0.0);
    EXPECT_EQ(log.count("warning"), row.warnings) << log.text();
    if (row.warnings) {
      EXPECT_EQ(log.count("Unknown provider 'mistral', falling back to local"), 1) << log.text();
    }
    EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
    // The fake server received nothing.
    EXPECT_TRUE(server_.take_requests().empty());
  }
}

}  // namespace
}  // namespace korvane::admission
