#include "lookup/web.h"

#include "lookup/throttle.h"
#include "support/fake_clock.h"
#include "support/process_maps.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavro_core::lookup {
namespace {

using namespace std::chrono_literals;
using tavro_test::FakeClock;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;
using tavro_test::StandInServer;

// A contact with a control character is dropped whole instead of being cleaned, so "me\r\nX-Evil:
// 1" leaves the plain agent text and cannot start a second header line.
TEST(UserAgent, ContactIsTrimmedAndCannotAddAHeader) {
  const std::string plain = "Tavro/1.0.0-beta.1 (self-hosted music player)";
  EXPECT_EQ(plain.size(), 45u);
  EXPECT_EQ(user_agent(std::nullopt), plain);
  EXPECT_EQ(user_agent("  "), plain);
  EXPECT_EQ(user_agent("  me@example.org "), "Tavro/1.0.0-beta.1 (self-hosted music player; me@example.org)");
  EXPECT_EQ(user_agent("me\r\nX-Evil: 1"), plain);
  // The explicit length of 4 carries the NUL and the "x" after it into the view; a plain C string
  // would end at "me".
  EXPECT_EQ(user_agent(std::string_view("me\0x", 4)), plain);
}

// Blanks around the number and a leading plus are accepted, but a date, a fraction or a sign
// without digits gives no value. The largest unsigned 64-bit number still parses, and one more
// gives none instead of wrapping.
TEST(RetryAfter, OnlyWholeSeconds) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {"5", 5},     {"+3", 3},   {" 2 ", 2},  {"\t7", 7},       {"-1", std::nullopt},
      {"1.5", std::nullopt},      {"", std::nullopt},          {"+", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},         {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},       {"5\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.secs);
  }
}

// A space becomes %20, not a plus, and text outside ASCII is encoded byte by byte, so the two
// UTF-8 bytes of "é" become %C3%A9. Pairs keep their given order.
TEST(Query, PercentEncodesAllButUnreservedMarks) {
  EXPECT_EQ(encode_query({{"query", "artist:\"A b\"/&=?#%"}, {"k", "!()*-._~\xC3\xA9"}}),
            "query=artist%3A%22A%20b%22%2F%26%3D%3F%23%25&k=!()*-._~%C3%A9");
}

TEST(Transport, RealClientAgainstAStandIn) {
  const std::string kilobytes(5000, 'x');
  // At 3 MiB this body is over what the client accepts, so the reply fails although its status is
  // 200.
  const std::string huge(3 * 1024 * 1024, 'y');
  StandInServer server([&](const StandInRequest& r) -> StandInReply {
    if (r.path == "/small") return {200, kilobytes, {}};
    if (r.path == "/huge") return {200, huge, {}};
    if (r.path == "/busy") return {503, "", {{"Retry-After", " +4 "}}};
    if (r.path == "/dated") return {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}};
    if (r.path == "/to-file") return {302, "", {{"Location", "file:///etc/passwd"}}};
    if (r.path == "/to-small") return {301, "", {{"Location", "/small"}}};
    return {404, "no such page", {}};
  });
  const auto agent = http_agent("tests@example.org");

  auto small = agent->fetch(server.base() + "/small", {{"q", "a b"}, {"x", "é"}});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, kilobytes);
  // The first recorded request shows what really went over the wire: the encoded target and the
  // agent text with the contact.
  const StandInRequest first = server.requests().front();
  EXPECT_EQ(first.target, "/small?q=a%20b&x=%C3%A9");
  EXPECT_EQ(first.headers.at("user-agent"), "Tavro/1.0.0-beta.1 (self-hosted music player; tests@example.org)");

  // An HTTP error status is still a reply at this level; sorting statuses into results and errors
  // is left to the throttled call.
  auto missing = agent->fetch(server.base() + "/nothing", {});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  auto busy = agent->fetch(server.base() + "/busy", {});
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->retry_after, 4u);
  // A date in Retry-After is not turned into a delay, so the status arrives without a wait time.
  auto dated = agent->fetch(server.base() + "/dated", {});
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(dated->status, 429);
  EXPECT_FALSE(dated->retry_after.has_value());

  // A redirect to another page of the server is followed, and the caller sees just the final body.
  auto redirected = agent->fetch(server.base() + "/to-small", {});
  ASSERT_TRUE(redirected.has_value());
  EXPECT_EQ(redirected->body, kilobytes);

  // A redirect from HTTP to a local file must fail instead of reading the file. The error text
  // must also name neither the host nor the path, since such texts reach the log.
  auto to_file = agent->fetch(server.base() + "/to-file", {});
  ASSERT_FALSE(to_file.has_value());
  EXPECT_EQ(to_string(to_file.error()).find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(to_string(to_file.error()).find("passwd"), std::string::npos);

  auto too_long = agent->fetch(server.base() + "/huge", {});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, WebErrorKind::BadReply);

  // Nothing listens on the stand-in's port once it is gone.
  const std::string gone = [] {
    // The server lives just for this lambda: its address is returned as a string, and the server
    // is destroyed on the way out.
    StandInServer s([](const StandInRequest&) { return StandInReply{}; });
    return s.base();
  }();
  auto unreachable = agent->fetch(gone + "/x", {});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, WebErrorKind::Unreachable);
  EXPECT_EQ(to_string(unreachable.error()).find("127.0.0.1"), std::string::npos);
}

// Whether libcurl is in this process's address space.
bool curl_mapped() { return tavro_test::maps("libcurl.so"); }

// Each test runs in its own process, so no request was made before this one.
TEST(Transport, LibcurlIsLoadedByTheFirstRequestNotByTheClient) {
  StandInServer server([](const StandInRequest&) -> StandInReply { return {200, "ok", {}}; });
  ASSERT_FALSE(curl_mapped());
  const auto agent = http_agent(std::nullopt);
  EXPECT_FALSE(curl_mapped());
  auto reply = agent->fetch(server.base() + "/", {});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(curl_mapped());
}

TEST(WebErrors, DisplayTexts) {
  EXPECT_EQ(to_string(WebError::unreachable("timeout")), "could not reach timeout");
  EXPECT_EQ(to_string(WebError::bad_reply("HTTP 403")), "reply could not be read: HTTP 403");
  EXPECT_EQ(to_string(WebError::busy(503)), "the website is busy (HTTP 503)");
  EXPECT_EQ(to_string(WebError::too_far()), "not asked: the website's turn is too far away");
}

// A fetcher of scripted replies that notes the clock at every request.
class Scripted final : public HttpFetch {
 public:
  // The clock is held by reference and must outlive the fetcher. At least one reply is needed,
  // because the last one is reused.
  Scripted(const FakeClock& clock, std::vector<std::expected<HttpReply, WebError>> replies)
      : clock_(clock), replies_(std::move(replies)) {}
  // The time is noted before the reply is picked, so the number of requests so far gives the
  // index. Requests beyond the script repeat its last reply: with one reply, five calls all get
  // that one.
  std::expected<HttpReply, WebError> fetch(std::string_view, const QueryPairs&) const override {
    times.push_back(clock_.now());
    const std::size_t i = std::min(times.size() - 1, replies_.size() - 1);
    return replies_[i];
  }
  // Mutable because fetching is const in the interface, yet each request has to be recorded.
  mutable std::vector<Instant> times;

 private:
  const FakeClock& clock_;
  std::vector<std::expected<HttpReply, WebError>> replies_;
};

// Only a 200 carries text, so a body seen by a test must come from a successful reply.
HttpReply reply(std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return HttpReply{status, retry_after, status == 200 ? "body" : ""};
}

// The scripted request takes no time on the fake clock, so its start and end coincide and the gap
// between the two requests is exactly the interval.
TEST(Throttle, IntervalCountsFromTheEndOfTheLastRequest) {
  FakeClock clock;
  Scripted fetch(clock, {reply(200)});
  ServiceThrottle throttle(kMusicBrainzInterval);
  ASSERT_TRUE(throttled_get(fetch, throttle, "x", {}, 10s, clock));
  ASSERT_TRUE(throttled_get(fetch, throttle, "x", {}, 10s, clock));
  ASSERT_EQ(fetch.times.size(), 2u);
  EXPECT_EQ(fetch.times[1] - fetch.times[0], kMusicBrainzInterval);
}

// The turn is 3 s away. A caller willing to wait 2 s is refused before any request and changes
// nothing in the throttle; a limit of exactly 3 s is enough, and the success then clears the two
// failures.
TEST(Throttle, TooFarLeavesTheThrottleAlone) {
  FakeClock clock;
  Scripted fetch(clock, {reply(200)});
  ServiceThrottle throttle(kMusicBrainzInterval);
  throttle.state.next_turn = clock.now() + 3s;
  throttle.state.failures = 2;
  const ThrottleState before = throttle.state;
  auto refused = throttled_get(fetch, throttle, "x", {}, 2s, clock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WebError::too_far());
  EXPECT_TRUE(fetch.times.empty());
  EXPECT_EQ(throttle.state.next_turn, before.next_turn);
  EXPECT_EQ(throttle.state.failures, 2u);

  auto sent = throttled_get(fetch, throttle, "x", {}, 3s, clock);
  ASSERT_TRUE(sent.has_value());
  // The outer value says that the call worked, the inner one that the website had something.
  EXPECT_EQ(**sent, "body");
  EXPECT_EQ(clock.sleeps().back(), 3s);
  EXPECT_EQ(throttle.state.failures, 0u);
}

// A Retry-After of 5 s is short enough to retry within the same call, up to five requests. Those
// waits are not held to the caller's limit of 1 s, which concerns the wait for the turn. The five
// busy answers count as one failure, so the next turn is the first back-off step, 10 s after the
// last request.
TEST(Throttle, FiveBusyAnswersWithShortRetryAfter) {
  FakeClock clock;
  Scripted fetch(clock, {reply(503, 5)});
  ServiceThrottle throttle(kMusicBrainzInterval);
  auto result = throttled_get(fetch, throttle, "x", {}, 1s, clock);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WebError::busy(503));
  ASSERT_EQ(fetch.times.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(fetch.times[i] - fetch.times[i - 1], 5s);
  EXPECT_EQ(throttle.state.failures, 1u);
  EXPECT_EQ(throttle.state.next_turn, fetch.times.back() + 10s);
}

// One second above the 5 s that is still retried, or no readable delay at all, ends the call after
// one request, even though the caller would have waited 10 s.
TEST(Throttle, LongOrDatedRetryAfterIsNotRetried) {
  for (const auto retry : {std::optional<std::uint64_t>(6), std::optional<std::uint64_t>()}) {
    FakeClock clock;
    Scripted fetch(clock, {reply(429, retry)});
    ServiceThrottle throttle(kMusicBrainzInterval);
    auto result = throttled_get(fetch, throttle, "x", {}, 10s, clock);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WebError::busy(429));
    EXPECT_EQ(fetch.times.size(), 1u);
  }
}

// The wait starts at 10 s and doubles with each failure in a row: the ninth gives 2560 s, and the
// tenth would give 5120 s but is capped at 3600 s.
TEST(Throttle, BackOffDoublesToAnHour) {
  const std::chrono::seconds expected[] = {10s, 20s, 40s, 80s, 160s, 320s, 640s, 1280s, 2560s, 3600s, 3600s};
  FakeClock clock;
  Scripted fetch(clock, {std::unexpected(WebError::unreachable("no route"))});
  ServiceThrottle throttle(kMusicBrainzInterval);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    // The limit of 24 h is longer than the largest back-off, so each round really sends a request
    // and adds a failure.
    auto result = throttled_get(fetch, throttle, "x", {}, 24h, clock);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WebErrorKind::Unreachable);
    EXPECT_EQ(throttle.state.failures, i + 1);
    EXPECT_EQ(*throttle.state.next_turn - fetch.times.back(), expected[i]);
  }
  // A huge count must end at the cap too, without overflowing in the doubling.
  EXPECT_EQ(backoff(UINT32_MAX), 3600s);
}

// A 404 is a valid answer meaning nothing found. A 204 is an unreadable reply, yet the website did
// answer, so it clears the failures as well. A 500 counts as busy and adds one.
TEST(Throttle, StatusesSettle) {
  FakeClock clock;
  Scripted fetch(clock, {reply(404), reply(204), reply(403), reply(500), reply(200)});
  ServiceThrottle throttle(kLrclibInterval);
  throttle.state.failures = 4;
  auto missing = throttled_get(fetch, throttle, "x", {}, 1h, clock);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(throttle.state.failures, 0u);
  // Set again so that the reset by the 204 can be seen; the 404 had already brought the count to
  // 0.
  throttle.state.failures = 1;
  auto no_content = throttled_get(fetch, throttle, "x", {}, 1h, clock);
  EXPECT_EQ(no_content.error(), WebError::bad_reply("HTTP 204"));
  EXPECT_EQ(throttle.state.failures, 0u);
  EXPECT_EQ(to_string(throttled_get(fetch, throttle, "x", {}, 1h, clock).error()), "reply could not be read: HTTP 403");
  EXPECT_EQ(throttled_get(fetch, throttle, "x", {}, 1h, clock).error(), WebError::busy(500));
  EXPECT_EQ(throttle.state.failures, 1u);
}

// An oversized body is a bad reply that does count as a failure, unlike the 204 above, because it
// fails inside the transport and no status reaches the throttle.
TEST(Throttle, RealTransportThroughTheThrottle) {
  StandInServer server([](const StandInRequest& r) -> StandInReply {
    if (r.path == "/huge") return {200, std::string(3 * 1024 * 1024, 'z'), {}};
    return {404, "", {}};
  });
  const auto agent = http_agent(std::nullopt);
  FakeClock clock;
  ServiceThrottle throttle(kWikipediaInterval);
  auto missing = throttled_get(*agent, throttle, server.base() + "/gone", {}, 1s, clock);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto huge = throttled_get(*agent, throttle, server.base() + "/huge", {}, 1s, clock);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, WebErrorKind::BadReply);
  EXPECT_EQ(throttle.state.failures, 1u);
}

}  // namespace
}  // namespace tavro_core::lookup
