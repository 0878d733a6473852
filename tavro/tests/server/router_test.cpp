/*
 * Checks the HTTP routing helpers without a socket: route matching, splitting a request target,
 * decoding a path segment, the access log line and header lookup. Most tests are tables whose rows
 * name their case in the failure trace. The routing test tells handlers apart by the status each
 * one returns.
 */
#include "server/http.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavro::server {
namespace {

// The status serves as a label for the handler that ran, so small numbers such as 1 to 3 are not
// meant as HTTP codes.
Response answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Router table() {
  Router router;
  router.add({.path = "/health", .methods = {"GET"}, .handler = [](const Request&) { return answer(1); }});
  // No methods are listed, which means every method is accepted. `segment` makes the route take
  // exactly one non-empty segment after the prefix and pass it on as the parameter.
  router.add({.path = "/rest/", .segment = true, .handler = [](const Request&) { return answer(2); }});
  router.add({.path = "/tavro/upload", .methods = {"PUT", "POST"}, .handler = [](const Request&) { return answer(3); }});
  router.set_fallback([](const Request&) { return answer(404); });
  return router;
}

// A known path with the wrong method gives no route but a list of allowed methods, while an
// unknown path gives the fallback route and no list. The list is sorted, so PUT and POST come back
// as "POST, PUT", and GET brings HEAD with it.
TEST(Router, MatchesExactAndSegmentRoutesElseTheFallbackOr405) {
  const Router router = table();
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    unsigned handled_by;  // 0: a 405
    const char* param;
    const char* allow;
  };
  const Row rows[] = {
      {"health", "GET", "/health", 1, "", ""},
      {"HEAD is answered like GET", "HEAD", "/health", 1, "", ""},
      {"wrong method on health", "POST", "/health", 0, "", "GET, HEAD"},
      {"a trailing slash is another path", "GET", "/health/", 404, "", ""},
      {"rest with a method", "GET", "/rest/ping.view", 2, "ping.view", ""},
      {"rest takes every method", "DELETE", "/rest/ping", 2, "ping", ""},
      {"rest segment is decoded", "GET", "/rest/get%41lbum", 2, "getAlbum", ""},
      {"rest without a method segment", "GET", "/rest/", 404, "", ""},
      {"rest with two segments", "GET", "/rest/a/b", 404, "", ""},
      {"rest without its slash", "GET", "/rest", 404, "", ""},
      {"upload by PUT", "PUT", "/tavro/upload", 3, "", ""},
      {"upload by POST", "POST", "/tavro/upload", 3, "", ""},
      {"upload by GET", "GET", "/tavro/upload", 0, "", "POST, PUT"},
      {"anything else", "GET", "/nowhere", 404, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto match = router.match(row.method, row.path);
    if (row.handled_by == 0) {
      EXPECT_EQ(match.route, nullptr);
      EXPECT_EQ(match.allow.value_or(""), row.allow);
      continue;
    }
    ASSERT_NE(match.route, nullptr);
    EXPECT_FALSE(match.allow);
    // Calling the handler identifies the matched route by its label; an empty request will do
    // because these handlers ignore it.
    EXPECT_EQ(match.route->handler(Request{}).status, row.handled_by);
    EXPECT_EQ(match.param, row.param);
  }
}

// A missing query and an empty one are kept apart: "/rest/ping" gives nullopt, "/rest/ping?" gives
// an empty string. An empty path becomes "/".
TEST(Router, SplitsTheTargetAtTheFirstQuestionMark) {
  struct Row {
    const char* target;
    const char* path;
    std::optional<std::string> query;
  };
  const Row rows[] = {
      {"/health", "/health", std::nullopt},
      {"/rest/ping?u=a&p=b", "/rest/ping", "u=a&p=b"},
      {"/rest/ping?", "/rest/ping", ""},
      {"/a?b?c", "/a", "b?c"},
      {"", "/", std::nullopt},
      {"?x=1", "/", "x=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    std::string path;
    std::optional<std::string> query;
    split_target(row.target, path, query);
    EXPECT_EQ(path, row.path);
    EXPECT_EQ(query, row.query);
  }
}

// In "%%41" the first percent sign has no two hex digits after it and stays, then %41 becomes "A",
// giving "%A". "%ff" decodes to a byte that is not valid UTF-8 and is replaced by U+FFFD.
TEST(Router, DecodesSegmentsLeavingBadEscapesAlone) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"ping", "ping"},       {"a%20b", "a b"},      {"100%", "100%"},       {"%4", "%4"},
      {"%G1", "%G1"},         {"%%41", "%A"},        {"%e2%82%ac", "\u20ac"}, {"%ff", "\ufffd"},
      {"a+b", "a+b"},  // "+" is a space only in queries
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(decode_segment(row.in), row.out);
  }
}

TEST(Router, AccessLineHasMethodPathStatusAndWholeMilliseconds) {
  using namespace std::chrono_literals;
  // Durations are cut down, not rounded, so 1999 us is 1 ms. A negative duration is shown as 0.
  EXPECT_EQ(access_line("GET", "/nowhere", 404, 1999us), "GET /nowhere 404 1 ms");
  EXPECT_EQ(access_line("POST", "/rest/ping", 200, 0ns), "POST /rest/ping 200 0 ms");
  EXPECT_EQ(access_line("GET", "/health", 200, -5ms), "GET /health 200 0 ms");
}

TEST(Router, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  Request request;
  // Two entries differ only in case, so the lookup has to choose between them; the earlier one,
  // "a", wins.
  request.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"Range", "bytes=0-"}};
  EXPECT_EQ(request.header("CONTENT-TYPE").value_or(""), "a");
  EXPECT_EQ(request.header("range").value_or(""), "bytes=0-");
  EXPECT_FALSE(request.header("Expect"));
}

}  // namespace
}  // namespace tavro::server
