// The listener's request steps run over bytes in hand (read_wire_request): each refusal
// the listener makes before a route runs, the admission check before a body, and the
// answer's bytes.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::http {
namespace {

// One input the reader must refuse, with the status it should answer.
struct RefusalCase {
  const char* name;
  std::string bytes;
  int status;  // 0: no answer at all (the bytes ended early)
};

TEST(ReadWireRequest, RefusesWhatTheListenerRefuses) {
  // A header line of over 400 bytes exceeds the 256-byte header limit set below, giving 431.
  std::string long_header = "GET / HTTP/1.1\r\nX: ";
  long_header.append(400, 'a');
  long_header += "\r\n\r\n";
  ServerLimits limits;
  // With a 16-byte body limit, a declared length of 17 and a chunk of hex 11, also 17 bytes, are
  // each one byte over.
  limits.body_limit = 16;
  limits.header_limit = 256;
  const RefusalCase cases[] = {
      {"malformed", "GARBAGE\r\n\r\n", 400},
      {"header block too large", long_header, 431},
      {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'a') +
           "\r\n0\r\n\r\n",
       413},
      {"two codings",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"absolute target", "GET http://x/health HTTP/1.1\r\n\r\n", 400},
      {"header cut short", "GET /health HTTP/1.1\r\nHost: x", 0},
      {"body cut short", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireRequest in = read_wire_request(c.bytes, limits);
    EXPECT_FALSE(in.request.has_value());
    // Bytes that end early yield neither a request nor a refusal; every other case yields a
    // refusal and no request.
    ASSERT_EQ(in.refusal.has_value(), c.status != 0);
    if (c.status) {
      EXPECT_EQ(in.refusal->status, c.status);
    }
  }
}

TEST(ReadWireRequest, AdmissionRunsBeforeTheBodyOnlyWhenOneComes) {
  int checks = 0;
  // The admission check sees only the head, with an empty body, and its answer becomes the
  // refusal.
  auto refuse_all = [&](const Request& head) -> std::optional<Response> {
    ++checks;
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.path, "/tools/remember");
    return Response::detail(401, "Missing Bearer token");
  };
  WireRequest with_body = read_wire_request(
      "POST /tools/remember HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", {}, refuse_all);
  ASSERT_TRUE(with_body.refusal.has_value());
  EXPECT_EQ(with_body.refusal->status, 401);
  EXPECT_EQ(checks, 1);

  WireRequest without = read_wire_request("GET /tools/remember HTTP/1.1\r\n\r\n", {}, refuse_all);
  // A request without a body skips the check, so the count stays at 1 and the request passes
  // through.
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(without.request.has_value());
}

TEST(ReadWireRequest, HandsOverTheDecodedRequestAndWritesTheAnswer) {
  // Chunks of 3 and 2 bytes join to abcde, and the %20 in the path is decoded while the query is
  // kept apart.
  WireRequest in = read_wire_request(
      "POST /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      {});
  ASSERT_TRUE(in.request.has_value());
  EXPECT_EQ(in.request->method, "POST");
  EXPECT_EQ(in.request->path, "/a b");
  EXPECT_EQ(in.request->query, "x=1");
  EXPECT_EQ(in.request->body, "abcde");
  // Header lookup ignores case.
  EXPECT_EQ(in.request->header("HOST"), "h");
  EXPECT_TRUE(in.keep_alive);

  std::string wire = write_wire_response(Response::detail(404, "Not Found"), 11, false, false);
  EXPECT_EQ(wire.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << wire;
  // The detail body, {"detail": "Not Found"}, is 23 bytes.
  EXPECT_NE(wire.find("Content-Length: 23\r\n"), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n\r\n{\"detail\": \"Not Found\"}")) << wire;

  // Passing 10 writes HTTP/1.0. A true last argument leaves the body out, while Content-Length
  // still counts it.
  std::string head = write_wire_response(Response::detail(404, "Not Found"), 10, false, true);
  EXPECT_EQ(head.rfind("HTTP/1.0 404", 0), 0u);
  EXPECT_NE(head.find("Content-Length: 23\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

}  // namespace
}  // namespace korvane::http
