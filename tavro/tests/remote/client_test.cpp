#include "music_fixture.h"
#include "stand_in.h"

#include "remote/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro_test {
namespace {

using tavro::server::Header;
using tavro_core::remote::RemoteError;
using tavro_core::remote::RemoteErrorKind;
using std::chrono::seconds;

// A status other than 200 is an error here whatever the body says: 204 fails too, and a 404
// carrying a well-formed refusal still reports only its status. The body matters for 429 alone,
// where a readable refusal supplies the message and anything else falls back to the default one.
TEST(RemoteClientSend, JudgesTheStatus) {
  struct Row {
    const char* name;
    unsigned status;
    std::vector<Header> headers;
    std::string body;
    RemoteErrorKind kind;
    std::string text;
    // Rows for statuses other than 429 leave this at zero, which also checks that their errors
    // carry no wait.
    seconds retry_after{0};
  };
  const std::string too_many =
      R"({"subsonic-response":{"status":"failed","error":{"code":0,"message":"Too many streams"}}})";
  // A missing, negative, dated or overflowing Retry-After gives 30 s. The twenty-digit value does
  // not fit in 64 bits, so it counts as unreadable and is not capped. A year, 31536000 s, can be
  // read and is cut to one day, 86400 s.
  const std::vector<Row> rows = {
      {"429 with a wait and a refusal", 429, {{"Retry-After", "120"}}, too_many, RemoteErrorKind::StreamLimit,
       "Too many streams", seconds{120}},
      {"429 with a negative wait and no body", 429, {{"Retry-After", "-5"}}, "", RemoteErrorKind::StreamLimit,
       std::string(tavro_core::remote::default_stream_limit_message), seconds{30}},
      {"429 with a plus sign", 429, {{"Retry-After", " +7 "}}, "", RemoteErrorKind::StreamLimit,
       std::string(tavro_core::remote::default_stream_limit_message), seconds{7}},
      {"429 with a date", 429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, too_many,
       RemoteErrorKind::StreamLimit, "Too many streams", seconds{30}},
      {"429 with a wait past a day", 429, {{"Retry-After", "99999999999999999999"}}, "", RemoteErrorKind::StreamLimit,
       std::string(tavro_core::remote::default_stream_limit_message), seconds{30}},
      {"429 with a wait of a year", 429, {{"Retry-After", "31536000"}}, "", RemoteErrorKind::StreamLimit,
       std::string(tavro_core::remote::default_stream_limit_message), seconds{86400}},
      // A refusal is read within the small limit, whatever the call.
      {"429 with a refusal of 2 MB", 429, {},
       R"({"subsonic-response":{"status":"failed","error":{"code":0,"message":"Too many streams"},"junk":")" +
           std::string(2'000'000, 'j') + R"("}})",
       RemoteErrorKind::StreamLimit, std::string(tavro_core::remote::default_stream_limit_message), seconds{30}},
      {"429 without a wait, an ok body", 429, {}, R"({"subsonic-response":{"status":"ok"}})",
       RemoteErrorKind::StreamLimit, std::string(tavro_core::remote::default_stream_limit_message), seconds{30}},
      {"204", 204, {}, "", RemoteErrorKind::HttpStatus, "the server answered HTTP 204"},
      {"404 with an API body", 404, {}, too_many, RemoteErrorKind::HttpStatus, "the server answered HTTP 404"},
      {"a redirect is not followed", 302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, "",
       RemoteErrorKind::HttpStatus, "the server answered HTTP 302"},
      {"503", 503, {}, "", RemoteErrorKind::HttpStatus, "the server answered HTTP 503"},
  };
  StandIn stand_in;
  const auto client = stand_in.client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stand_in.answer(row.status, "application/json", row.body, row.headers);
    const auto got = client.call("ping");
    // Stops the test here because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, row.kind);
    // For a stream limit the text is the bare message, without the "the server refused:" prefix
    // that a refusal under status 200 gets.
    EXPECT_EQ(to_string(got.error()), row.text);
    EXPECT_EQ(got.error().retry_after, row.retry_after);
  }
}

// With status 200 the body decides. Only the exact lowercase "ok" is success; any other or missing
// status inside the wrapper is a refusal, while a missing wrapper means the answer was not
// understood. An error code that is text or negative is reported as 0, and a missing message as
// "unknown error".
TEST(RemoteClientCall, JudgesTheAnswer) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> text;  // none: the call succeeds
  };
  // The last row matters because a plain nlohmann parse accepts a repeated key and silently keeps
  // one value, so whether the call succeeded would depend on which one it kept.
  const std::vector<Row> rows = {
      {"ok", R"({"subsonic-response":{"status":"ok","version":"1.16.1"}})", std::nullopt},
      {"refused", R"({"subsonic-response":{"status":"failed","error":{"code":40,"message":"Wrong key"}}})",
       "the server refused: Wrong key (code 40)"},
      {"code as text", R"({"subsonic-response":{"status":"failed","error":{"code":"40","message":"Wrong key"}}})",
       "the server refused: Wrong key (code 0)"},
      {"negative code", R"({"subsonic-response":{"status":"failed","error":{"code":-3,"message":"x"}}})",
       "the server refused: x (code 0)"},
      {"no error object", R"({"subsonic-response":{"status":"failed"}})",
       "the server refused: unknown error (code 0)"},
      {"OK in capitals", R"({"subsonic-response":{"status":"OK"}})", "the server refused: unknown error (code 0)"},
      {"no status", R"({"subsonic-response":{"version":"1.16.1"}})", "the server refused: unknown error (code 0)"},
      {"response not an object", R"({"subsonic-response":"ok"})", "the server refused: unknown error (code 0)"},
      {"no wrapper", R"({"status":"ok"})", "the server's answer was not understood: no subsonic-response"},
      {"top level an array", R"([1])", "the server's answer was not understood: no subsonic-response"},
      {"a key given twice", R"({"subsonic-response":{"status":"ok","status":"failed"}})",
       "the server's answer was not understood: the key \"status\" is given twice"},
  };
  StandIn stand_in;
  const auto client = stand_in.client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stand_in.answer(200, "application/json", row.body);
    const auto got = client.call("ping");
    if (!row.text) {
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      // The call returns the object inside "subsonic-response", not the whole document. The const
      // operator[] needs the key to exist, so a new succeeding row must carry both status and
      // version.
      EXPECT_EQ((*got)["status"], "ok");
      EXPECT_EQ((*got)["version"], "1.16.1");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), *row.text);
    }
  }

  // An HTML page: the JSON reader's own description, with its position.
  stand_in.answer(200, "text/html", "<html><body>Login</body></html>");
  auto got = client.call("ping");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RemoteErrorKind::NotUnderstood);
  EXPECT_NE(got.error().message.find("line 1"), std::string::npos) << got.error().message;
}

TEST(RemoteClientCall, ABodyPastTheLimitIsTooLarge) {
  StandIn stand_in;
  const auto client = stand_in.client();
  // At the limit the body is read and judged (no JSON: quick to refuse).
  std::string body(tavro_core::remote::reply_limit, 'x');
  stand_in.answer(200, "application/json", body);
  auto got = client.call("ping");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RemoteErrorKind::NotUnderstood);
  // One byte more than the limit is enough to change the outcome from unreadable JSON to too
  // large.
  body.push_back('x');
  stand_in.answer(200, "application/json", body);
  got = client.call("ping");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), "the server's answer was not understood: too large (more than 64 MiB)");
  // The small answers' own limit.
  stand_in.answer(200, "application/json", std::string(tavro_core::remote::small_reply_limit + 1, ' '));
  // The limit belongs to the method, not the endpoint: call("ping") accepted bodies up to 64 MiB
  // above, while ping() stops at 1 MiB.
  const auto ping = client.ping();
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(to_string(ping.error()), "the server's answer was not understood: too large (more than 1 MiB)");
}

TEST(RemoteClientPing, ReadsTypeAndVersion) {
  struct Row {
    std::string members;
    std::string type;
    std::string version;
  };
  // The members are added to an ok answer. A serverVersion that is a string wins over the protocol
  // version; if it is missing or a number, the answer's own 1.16.1 is used. A type that is missing
  // or not a string becomes "subsonic".
  const Row rows[] = {
      {R"("type":"tavro","serverVersion":"1.0.0")", "tavro", "1.0.0"},
      {"", "subsonic", "1.16.1"},
      {R"("type":5,"serverVersion":7)", "subsonic", "1.16.1"},
  };
  StandIn stand_in;
  const auto client = stand_in.client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.members);
    stand_in.answer_ok(row.members);
    const auto got = client.ping();
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    EXPECT_EQ(got->server_type, row.type);
    EXPECT_EQ(got->version, row.version);
    EXPECT_FALSE(got->warning.has_value());  // 127.0.0.1
  }
  // With neither version present, ping still succeeds and leaves the version empty.
  stand_in.answer(200, "application/json", R"({"subsonic-response":{"status":"ok"}})");
  const auto bare = client.ping();
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->version, "");

  // The query of ping: exactly the four fixed pairs, the key without the
  // spaces it was stored with.
  const auto spaced = tavro_core::remote::RemoteClient::create({"s", stand_in.address(), "  my key  ", std::nullopt});
  ASSERT_TRUE(spaced.has_value());
  ASSERT_TRUE(spaced->ping().has_value());
  const auto last = stand_in.requests().back();
  EXPECT_EQ(last.path, "/rest/ping");
  // The space inside the key is kept and sent as %20, not as a plus sign; only the outer spaces
  // are dropped.
  EXPECT_EQ(last.query, "apiKey=my%20key&v=1.16.1&c=tavro&f=json");
  EXPECT_EQ(last.header("user-agent"), "tavro/1.0.0-beta.1");
}

TEST(RemoteClientSend, TransportFailuresNeverCarryTheKey) {
  // A port nothing listens on: the stand-in is stopped at once.
  std::string address;
  {
    StandIn gone;
    address = gone.address();
  }
  const auto client =
      tavro_core::remote::RemoteClient::create({"gone", address, "very-secret-key", std::nullopt});
  // Creating a client succeeds even though nothing answers at the address; the failure appears
  // only at the first request.
  ASSERT_TRUE(client.has_value());
  const auto got = client->ping();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RemoteErrorKind::Transport);
  EXPECT_TRUE(to_string(got.error()).starts_with("cannot reach the server: ")) << to_string(got.error());
  // The key travels in the query string, so an error text that quoted the full URL would reveal
  // it.
  EXPECT_EQ(to_string(got.error()).find("very-secret-key"), std::string::npos);
}

// Adds nothing to the fixture, but gives these tests a suite name of their own; server_ and keys_
// are inherited.
class RemoteOnRealServer : public MusicServer {};

TEST_F(RemoteOnRealServer, PingWithTheRightAndAWrongKey) {
  auto client = tavro_core::remote::RemoteClient::create({"local", server_->url(""), keys_.at("anna"), std::nullopt});
  ASSERT_TRUE(client.has_value());
  const auto ping = client->ping();
  ASSERT_TRUE(ping.has_value()) << to_string(ping.error());
  // Only checked for being present, so the test does not depend on the version the server reports.
  EXPECT_FALSE(ping->version.empty());
  EXPECT_FALSE(ping->warning.has_value());

  auto wrong = tavro_core::remote::RemoteClient::create({"local", server_->url(""), "not-a-key", std::nullopt});
  // A wrong key does not stop the client from being created; it is the server that turns it down,
  // at the ping.
  ASSERT_TRUE(wrong.has_value());
  const auto refused = wrong->ping();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RemoteErrorKind::Refused) << to_string(refused.error());
  // The client reports 0 when a refusal has no readable code, so a nonzero value shows that the
  // server sent one and the client read it.
  EXPECT_NE(refused.error().code, 0u);
}

}  // namespace
}  // namespace tavro_test
