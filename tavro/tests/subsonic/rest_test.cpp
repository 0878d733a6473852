/*
 * These tests put a router over a real database behind a local HTTP server and question it as
 * clients do. The path runs from the request's parameters through sign-in and its limits on
 * failures to the method and the envelope in XML or JSON. Each test calls start, which writes a
 * configuration, makes the accounts and keys and fills the state before the server comes up.
 * Besides the answers, the tests read the log lines and hold connections or bodies open to see
 * what still gets through. The last group validates answers with outside schema checkers.
 */
#include "server/subsonic/dispatch.h"

#include "base/text.h"
#include "config/live.h"
#include "library/db/backup.h"
#include "library/db/db.h"
#include "library/db/users.h"
#include "server/serve/router.h"
#include "server/state.h"
#include "server/subsonic/endpoint.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::server::subsonic {
namespace {

namespace fs = std::filesystem;
namespace users = tavro_core::library::users;
using nlohmann::json;
using tavro_test::HttpAnswer;
using tavro_test::HttpClient;
using tavro_test::LogCapture;
using tavro_test::TempDir;
using tavro_test::TestServer;

// Contains spaces, so it must be percent-encoded before it goes into a query; anna() below does
// that.
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";

std::string hex(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte above 0x7F is not taken as negative, and always two digits: "a" gives
  // 61.
  for (const unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
}

fs::path reference() { return fs::path(TAVRO_SOURCE_DIR) / ".." / "shared" / "reference"; }

// A server as `serve` builds it, on 127.0.0.1 port 0, with the users anna
// (password and a device key made by `tavro user key add`) and ben (no
// password), and one device key of a user no longer configured.
class Rest : public ::testing::Test {
 protected:
  // `runtime`: the server's threads; sign-ins checked side by side need more
  // API threads than the sign-in limit.
  void start(const std::string& server_keys = "", tavro::server::RuntimeOptions runtime = {2, 2, 2}) {
    // The extra keys come before the first [[users]] header, so they belong to the [server] table.
    // Put after it they would be read as keys of a user.
    tavro_test::write_file(config_path(), "[server]\nlisten = \"127.0.0.1:4747\"\ndata_dir = \"data\"\n" +
                                              server_keys + "\n[[users]]\nname = \"anna\"\nadmin = true\n\n[[users]]\nname = \"ben\"\n");
    auto live = tavro_core::config::LiveConfig::load(config_path());
    ASSERT_TRUE(live) << live.error().message();
    const auto db_path = tavro_core::backup::server_db_path(*(*live)->current(), config_path());
    ASSERT_TRUE(db_path) << db_path.error();

    // Runs the real program on the same configuration, so the file must be written first. The key
    // then comes from its printed output, as an administrator would get it.
    const auto added = tavro_test::run_program({"user", "key", "add", "anna", "Pixel 8", "--config", config_path()});
    ASSERT_EQ(added.status, 0) << added.err;
    std::smatch m;
    // Three characters of prefix and 64 hexadecimal digits make the 67 characters that the log
    // lines below mention.
    ASSERT_TRUE(std::regex_search(added.out, m, std::regex("tk_[0-9a-f]{64}"))) << added.out;
    key_ = m.str();

    auto opened = tavro_core::library::open_db(*db_path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(users::set_password(opened->db, "anna", kPassword));
    // The name "gone" is missing from the configuration, so this key exists in the database but
    // belongs to nobody who may sign in.
    auto gone = users::create_key(opened->db, "gone", "Old phone");
    ASSERT_TRUE(gone);
    gone_key_ = gone->key;

    state_.config = *live;
    // Moves the connection into the pool, so the password and the second key must be stored before
    // this point.
    auto pool = DbPool::open(std::move(opened->db), *db_path, 2);
    ASSERT_TRUE(pool) << tavro_core::library::to_string(pool.error());
    state_.db = std::move(*pool);
    state_.logins = std::make_shared<users::LoginCache>(std::chrono::seconds(300));
    state_.scanning = std::make_shared<std::atomic<bool>>(false);
    state_.started = std::chrono::steady_clock::now();
    // Comes last because the router is built from the state, whose fields must be filled by then.
    server_.emplace(build_router(state_), tavro::server::ServeOptions{}, runtime);
  }

  fs::path config_path() const { return tmp_ / "server.toml"; }

  HttpAnswer call(const std::string& method, const std::string& query) {
    return client_.get(server_->url("/rest/" + method + (query.empty() ? "" : "?" + query)));
  }
  // The envelope of a JSON answer.
  json envelope(const std::string& method, const std::string& query) {
    // With an empty query the address ends in "?&f=json"; the empty piece before the ampersand is
    // skipped when the parameters are split.
    HttpAnswer a = call(method, query + "&f=json");
    // Refusals also come with HTTP status 200. Whether a call succeeded is told by the status
    // member inside the envelope.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    return json::parse(a.body, nullptr, false)["subsonic-response"];
  }
  static json error_of(std::uint32_t code, const std::string& message) {
    // Compared as a whole object, so a further member in the error would fail the test as well.
    return json{{"code", code}, {"message", message}};
  }
  static std::string anna() { return std::string("u=anna&p=") + percent_encode(kPassword); }

  // Members are destroyed in reverse order: the server stops before the state and the temporary
  // folder it uses go away.
  TempDir tmp_;
  ServerState state_;
  std::optional<TestServer> server_;
  HttpClient client_;
  std::string key_;
  std::string gone_key_;
};

TEST_F(Rest, PingSignsInEachWay) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Way {
    const char* name;
    const char* method;
    std::string query;
  };
  // Each way must lead to the same answer. The token row shows that t and s are ignored once a
  // password is there, while a token alone is refused with code 41 in the next test.
  const std::vector<Way> ways = {
      {"password", "ping", anna()},
      {"hex password, upper case", "ping", "u=anna&p=enc:" + hex(kPassword)},
      {"hex password, lower case", "ping", "u=anna&p=enc:" + tavro_core::text::ascii_lower(hex(kPassword))},
      {"device key", "ping", "apiKey=" + key_},
      {"token ignored beside a password", "ping", anna() + "&t=abc&s=def"},
      {"view suffix", "ping.view", anna()},
      {"client name given", "ping", anna() + "&c=Symfonium"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const json env = envelope(w.method, w.query);
    // The complete envelope is compared, so a plain ping must carry these five members and nothing
    // more.
    EXPECT_EQ(env, (json{{"openSubsonic", true},
                         {"serverVersion", "1.0.0-beta.1"},
                         {"status", "ok"},
                         {"type", "tavro"},
                         {"version", "1.16.1"}}));
  }
}

TEST_F(Rest, RefusalsWithTheirCodesAndLogLines) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Opened after the start, so lines logged while the server came up do not take part in the
  // counts.
  LogCapture log;
  struct Case {
    const char* name;
    std::string query;
    json error;
    std::string logged;  // after "sign-in refused from 127.0.0.1, "
  };
  // A wrong password, an unknown user and a user without a password share one message, so the
  // answer does not tell which it was. Hex that cannot be decoded also counts as a wrong password.
  // Keys appear in the log as six characters and their length: "tk_nothing" becomes "tk_not… (10
  // characters)". The counted rows are those with code 40 or 44; a missing parameter, a token or a
  // mixed sign-in is no guess.
  const std::vector<Case> cases = {
      {"token", "u=anna&t=abc&s=def", error_of(41, "token sign-in is not supported: use an API key or the password"),
       "user 'anna': token sign-in is not supported: use an API key or the password (code 41)"},
      {"key and user", "apiKey=" + key_ + "&u=anna", error_of(43, "send either apiKey or a user name, not both"),
       "key " + key_.substr(0, 6) + "… (67 characters): send either apiKey or a user name, not both (code 43)"},
      {"bad key", "apiKey=tk_nothing", error_of(44, "invalid API key"),
       "key tk_not… (10 characters): invalid API key (code 44)"},
      {"key of a user no longer configured", "apiKey=" + gone_key_, error_of(44, "invalid API key"),
       "key " + gone_key_.substr(0, 6) + "… (67 characters): invalid API key (code 44)"},
      {"wrong password", "u=anna&p=wrong", error_of(40, "wrong username or password"),
       "user 'anna': wrong username or password (code 40)"},
      {"hex of odd length", "u=anna&p=enc:616", error_of(40, "wrong username or password"),
       "user 'anna': wrong username or password (code 40)"},
      {"hex that is not UTF-8", "u=anna&p=enc:ff", error_of(40, "wrong username or password"),
       "user 'anna': wrong username or password (code 40)"},
      {"enc: alone is the empty password", "u=anna&p=enc:", error_of(40, "wrong username or password"),
       "user 'anna': wrong username or password (code 40)"},
      {"user without a password", "u=ben&p=anything", error_of(40, "wrong username or password"),
       "user 'ben': wrong username or password (code 40)"},
      {"user not configured", "u=gone&p=anything", error_of(40, "wrong username or password"),
       "user 'gone': wrong username or password (code 40)"},
      {"no credentials", "", error_of(10, "required parameter is missing: u"),
       "no credentials: required parameter is missing: u (code 10)"},
      {"no password", "u=anna", error_of(10, "required parameter is missing: p"),
       "user 'anna': required parameter is missing: p (code 10)"},
      {"user name is case-sensitive", "u=Anna&p=" + percent_encode(kPassword), error_of(40, "wrong username or password"),
       "user 'Anna': wrong username or password (code 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "WARN tavro::server::subsonic::auth: sign-in refused from 127.0.0.1, " + c.logged;
    // Several rows log the same line, for example each wrong password of anna, so the check is for
    // one more than before instead of exactly one.
    const std::size_t before = log.count(line);
    const json env = envelope("ping", c.query);
    EXPECT_EQ(env["status"], "failed");
    EXPECT_EQ(env["error"], c.error);
    EXPECT_EQ(log.count(line), before + 1);
  }
  // Over all cases, neither the plain password nor the whole key may appear in a log line.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(key_), std::string::npos) << line;
  }
  // Nine counted failures stayed below the default ten.
  EXPECT_EQ(log.count("failed sign-ins"), 0u);
}

TEST_F(Rest, LockOutAfterTheAttemptsAndItsLogLines) {
  // Both numbers return in the log lines below: 3 failures in 2 minutes.
  ASSERT_NO_FATAL_FAILURE(start("sign_in_attempts = 3\nsign_in_window_minutes = 2\n"));
  LogCapture log;
  // Keeps the lines of this part of the server, so unrelated messages do not disturb the counts.
  const auto auth_lines = [&] {
    std::vector<std::string> lines;
    for (auto& l : log.lines()) {
      if (l.find("tavro::server::subsonic") != std::string::npos) lines.push_back(std::move(l));
    }
    return lines;
  };
  EXPECT_EQ(envelope("ping", "u=anna&p=wrong1")["error"]["code"], 40);
  EXPECT_EQ(envelope("ping", "u=anna&p=wrong2")["error"]["code"], 40);
  EXPECT_EQ(log.count("failed sign-ins"), 0u);
  // The third failure is still answered as a wrong password. It fills the limit, and the lock
  // shows from the next request on.
  EXPECT_EQ(envelope("ping", "u=anna&p=wrong3")["error"], error_of(40, "wrong username or password"));
  const auto lines = auth_lines();
  // Three refusals, then two lines for the lock: one for the address and one for the user name, in
  // that order.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.end()[-2],
            "WARN tavro::server::subsonic::auth: 3 failed sign-ins from 127.0.0.1 in 2 minutes: refused until older "
            "ones expire");
  EXPECT_EQ(lines.end()[-1],
            "WARN tavro::server::subsonic::auth: 3 failed sign-ins for user 'anna' in 2 minutes: refused until older "
            "ones expire");

  // Refused even with the right password or a good key, and not logged or counted.
  for (const auto& query : {anna(), "apiKey=" + key_}) {
    // The key has no user name, yet it is refused too, since the address is locked.
    EXPECT_EQ(envelope("ping", query)["error"], error_of(40, "too many failed sign-ins: try again later"));
  }
  // Still the five from before: refusals during a lock leave no further line.
  EXPECT_EQ(auth_lines().size(), 5u);
}

// Requests sent at once, each on a connection of its own; gives each
// answer's error message ("" for an ok).
std::vector<std::string> burst_of(const TestServer& server, const std::vector<std::string>& queries) {
  // Sized before the threads start. Each thread writes to its own element, so no lock is needed
  // and nothing moves underneath them.
  std::vector<std::string> messages(queries.size());
  std::vector<std::thread> senders;
  std::atomic<std::size_t> ready{0};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest may be
    // references, as all threads are joined before the return.
    senders.emplace_back([&, i] {
      HttpClient client;
      // Together with the loop below this is a starting line: no request is sent until each thread
      // has its client, so the requests overlap as far as the machine allows.
      ++ready;
      while (ready.load() < queries.size()) std::this_thread::yield();
      const HttpAnswer a = client.get(server.url("/rest/ping?f=json&" + queries[i]));
      const json env = json::parse(a.body, nullptr, false)["subsonic-response"];
      // Anything but an ok gives a non-empty text, even without an error message, so a lost answer
      // cannot pass for a sign-in.
      messages[i] = env.value("status", "") == "ok" ? "" : env["error"].value("message", "no answer");
    });
  }
  for (auto& s : senders) s.join();
  return messages;
}

// More API threads than places, so guesses really are checked side by side.
constexpr tavro::server::RuntimeOptions kSideBySide{2, 8, 2};

// Guesses that arrive together are checked side by side (hashing leaves
// the connection free): none may pass the limit.
TEST_F(Rest, ConcurrentGuessesNeverPassTheLimit) {
  // One burst as large as the number of API threads and one that must also queue for them.
  for (const int burst : {8, 40}) {
    SCOPED_TRACE(burst);
    // The server goes first because it still uses the state that the next line replaces.
    server_.reset();
    state_ = ServerState{};  // an empty limiter
    ASSERT_NO_FATAL_FAILURE(start("sign_in_attempts = 3\n", kSideBySide));
    std::vector<std::string> queries;
    // Each guess differs, so each has to be checked on its own.
    for (int i = 0; i < burst; ++i) queries.push_back("u=anna&p=wrong" + std::to_string(i));
    const auto messages = burst_of(*server_, queries);
    const auto wrong = std::count(messages.begin(), messages.end(), "wrong username or password");
    const auto locked = std::count(messages.begin(), messages.end(), "too many failed sign-ins: try again later");
    // Exactly three: fewer would mean that places were lost, more that guesses checked at the same
    // time slipped past the limit.
    EXPECT_EQ(wrong, 3);
    // Leaves no room for a third kind of answer, such as a sign-in or a failed request.
    EXPECT_EQ(wrong + locked, burst);
  }
}

// Right passwords that arrive together after a restart (nothing cached) are
// held only by the checks ahead of them: they wait for those, never refused.
TEST_F(Rest, ConcurrentRightPasswordsAllSignIn) {
  struct Row {
    int burst;
    const char* limit;
    int failures;  // wrong passwords first
  };
  // Both limits leave three places: 3 - 0 and 10 - 7. So in each row more right passwords arrive
  // than may be checked at once, and the rest have to wait for a result.
  for (const Row row : {Row{8, "sign_in_attempts = 3\n", 0}, Row{40, "sign_in_attempts = 3\n", 0},
                        Row{8, "sign_in_attempts = 10\n", 7}, Row{40, "sign_in_attempts = 10\n", 7}}) {
    SCOPED_TRACE(fmt::format("{} at once, {} {} failures before", row.burst, row.limit, row.failures));
    server_.reset();
    state_ = ServerState{};  // an empty limiter and login cache, as after a restart
    ASSERT_NO_FATAL_FAILURE(start(row.limit, kSideBySide));
    for (int i = 0; i < row.failures; ++i) {
      // Sent one after another, so all seven failures are on record before the burst begins.
      ASSERT_EQ(envelope("ping", "u=anna&p=wrong" + std::to_string(i))["error"]["code"], 40);
    }
    const auto messages = burst_of(*server_, std::vector<std::string>(static_cast<std::size_t>(row.burst), anna()));
    // The empty message stands for an ok. When the count is off, the joined messages show what the
    // others were told.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), ""), row.burst) << fmt::format("{}", fmt::join(messages, "; "));
  }
}

// Failures are counted once for the address and once for the user name. A good password clears the
// first count and leaves the second, so the two can be told apart here.
TEST_F(Rest, GoodSignInClearsTheAddressOnly) {
  ASSERT_NO_FATAL_FAILURE(start("sign_in_attempts = 3\n"));
  EXPECT_EQ(envelope("ping", "u=anna&p=wrong1")["error"]["code"], 40);
  EXPECT_EQ(envelope("ping", "u=anna&p=wrong2")["error"]["code"], 40);
  EXPECT_EQ(envelope("ping", anna())["status"], "ok");
  // The address starts again, the user name keeps its two: one more locks the name.
  LogCapture log;
  EXPECT_EQ(envelope("ping", "u=anna&p=wrong3")["error"]["code"], 40);
  EXPECT_EQ(log.count("3 failed sign-ins for user 'anna'"), 1u);
  // The address has one failure since the good sign-in, well below three.
  EXPECT_EQ(log.count("3 failed sign-ins from"), 0u);
  EXPECT_EQ(envelope("ping", "apiKey=" + key_)["status"], "ok");  // a key has no user name to block
}

TEST_F(Rest, FormatsAndFormBodies) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The expected bytes in full. Apart from the namespace, the attributes come in alphabetical
  // order, as the members of the JSON tree do.
  const std::string xml_ok =
      R"(<?xml version="1.0" encoding="UTF-8"?><subsonic-response xmlns="http://subsonic.org/restapi" )"
      R"(openSubsonic="true" serverVersion="1.0.0-beta.1" status="ok" type="tavro" version="1.16.1"/>)";
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    std::string body;
    std::vector<std::string> headers;
    bool json;
  };
  // The format is matched with its case, and what is not recognised gives XML. In the row where
  // the query wins, both places name a format; the query's pairs come first and a lookup takes the
  // first pair.
  const std::vector<Case> cases = {
      {"default is XML", "GET", anna(), "", {}, false},
      {"f=xml", "GET", anna() + "&f=xml", "", {}, false},
      {"f=json", "GET", anna() + "&f=json", "", {}, true},
      {"f=jsonp is plain JSON", "GET", anna() + "&f=jsonp&callback=cb", "", {}, true},
      {"f=JSON is XML", "GET", anna() + "&f=JSON", "", {}, false},
      {"form body", "POST", "", anna() + "&f=json", {kForm}, true},
      {"form body with a charset", "POST", "", anna() + "&f=json",
       {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"}, true},
      {"query wins over body", "POST", "f=xml", anna() + "&f=json", {kForm}, false},
      {"any HTTP method", "PUT", "f=json", anna(), {kForm}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Credentials in the body reach the method in the same way as those in the query, which is why
    // one helper can serve all rows.
    HttpAnswer a = client_.request(c.method, server_->url("/rest/ping" + (c.query.empty() ? "" : "?" + c.query)),
                                         c.body, c.headers);
    EXPECT_EQ(a.status, 200);
    if (c.json) {
      EXPECT_EQ(a.headers["content-type"], "application/json");
      // Parsed with exceptions on, so XML sent by mistake ends the test with an error instead of a
      // silent null.
      EXPECT_EQ(json::parse(a.body)["subsonic-response"]["status"], "ok") << a.body;
    } else {
      EXPECT_EQ(a.headers["content-type"], "text/xml; charset=utf-8");
      EXPECT_EQ(a.body, xml_ok);
    }
  }
}

// Forty form posts of 2 MB without credentials from one host, first
// trickling, then held one byte short: signed-in form posts still pass.
TEST_F(Rest, AnonymousBodiesLeaveRoomForSignedInForms) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Below the cap for one body, so the size by itself is no reason to refuse any of these
  // requests.
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  // The complete headers and the first nine bytes of the body, "f=json&c=". The server then has to
  // wait for the rest of what was announced.
  const std::string head = fmt::format(
      "POST /rest/ping HTTP/1.1\r\nHost: x\r\n{}\r\nContent-Length: {}\r\n\r\nf=json&c=", kForm, kSize);
  // The clients live until the end of the test, which keeps their connections and unfinished
  // bodies open while others sign in.
  std::vector<std::unique_ptr<tavro_test::RawClient>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<tavro_test::RawClient>(server_->port()));
    ASSERT_TRUE(flood.back()->connected);
    flood.back()->send_text(head);
  }
  const auto signed_in = [&](const char* from) {
    HttpClient client;
    // Sets the address the request comes from, so it can share the host of the flood or come from
    // another one.
    client.send_from(from);
    const HttpAnswer a = client.request("POST", server_->url("/rest/ping"), "f=json&apiKey=" + key_, {kForm});
    EXPECT_EQ(a.status, 200) << from;
    const json answer = json::parse(a.body, nullptr, false);
    // Yields an empty text instead of throwing when the answer is no envelope, so the comparison
    // outside reports the failure.
    return answer.is_object() ? answer.value("subsonic-response", json::object()).value("status", "") : "";
  };
  // What they announce is not held, only what came.
  EXPECT_EQ(signed_in("127.0.0.1"), "ok");

  // What is missing less one byte: 2,097,152 - 1 - 9 = 2,097,142. The body therefore stays
  // incomplete and the server must keep holding it or give the connection up.
  const std::string rest(kSize - 1 - (head.size() - head.find("\r\n\r\n") - 4), 'a');
  for (auto& c : flood) c->send_text(rest);
  // Their host holds its share of the budget, the others are turned away
  // (answered and closed, or reset when unread bytes remained).
  std::vector<bool> turned_away(flood.size(), false);
  // Remembers each closed connection, as the rounds visit the clients again and again. The test
  // waits for eight, as a sign that the limit has taken hold, before it asks from the other host.
  ASSERT_TRUE(tavro_test::wait_until([&] {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!turned_away[i] && flood[i]->closed_within(1)) turned_away[i] = true;
    }
    return std::count(turned_away.begin(), turned_away.end(), true) >= 8;
  }));
  EXPECT_EQ(signed_in("127.0.0.2"), "ok");
}

TEST_F(Rest, BodiesOfOtherTypesAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The first type differs from the accepted one just by its capital letter. The body is then not
  // read for parameters, so the user name inside it counts as missing.
  for (const char* type : {"Content-Type: Application/x-www-form-urlencoded", "Content-Type: text/plain"}) {
    SCOPED_TRACE(type);
    const HttpAnswer a = client_.request("POST", server_->url("/rest/ping?f=json"), anna(), {type});
    EXPECT_EQ(json::parse(a.body)["subsonic-response"]["error"], error_of(10, "required parameter is missing: u"));
  }
  // A body over the cap is the framework's 413.
  const HttpAnswer big =
      client_.request("POST", server_->url("/rest/ping"), std::string(3 * 1024 * 1024, 'x'), {kForm});
  // Comes with an HTTP status of its own, unlike the refusals of a method, which travel in an
  // envelope with status 200.
  EXPECT_EQ(big.status, 413);
}

TEST_F(Rest, ExtensionsNeedNoSignInAndWaitForNoMethod) {
  ASSERT_NO_FATAL_FAILURE(start());
  // No credentials are sent in the calls below, so this must be the answer to anyone who asks.
  const json expected = {{"openSubsonic", true},
                         {"openSubsonicExtensions",
                          {{{"name", "apiKeyAuthentication"}, {"versions", {1}}},
                           {{"name", "formPost"}, {"versions", {1}}},
                           {{"name", "songLyrics"}, {"versions", {1}}},
                           {{"name", "tavroUpload"}, {"versions", {1}}}}},
                         {"serverVersion", "1.0.0-beta.1"},
                         {"status", "ok"},
                         {"type", "tavro"},
                         {"version", "1.16.1"}};
  // Every connection held, as slow methods would hold them.
  std::vector<std::unique_lock<std::mutex>> busy;
  // Taken by the test's own thread. A method that needed a connection would now wait without end,
  // so an answer proves that this one takes none.
  for (std::size_t i = 0; i < state_.db->size(); ++i) busy.emplace_back(state_.db->at(i).mutex);
  EXPECT_EQ(envelope("getOpenSubsonicExtensions", ""), expected);
  EXPECT_EQ(envelope("getOpenSubsonicExtensions.view", ""), expected);
  // %45 is the letter E. The path differs as sent and equals the method's name after decoding.
  EXPECT_EQ(envelope("getOpenSubsonic%45xtensions", ""), expected);  // the segment route answers it too
  const HttpAnswer xml = call("getOpenSubsonicExtensions", "");
  // In XML an array becomes one element for each entry, without a wrapper: the name is an
  // attribute, and the inner array of versions gives child elements.
  EXPECT_EQ(xml.body,
            R"(<?xml version="1.0" encoding="UTF-8"?><subsonic-response xmlns="http://subsonic.org/restapi" )"
            R"(openSubsonic="true" serverVersion="1.0.0-beta.1" status="ok" type="tavro" version="1.16.1">)"
            R"(<openSubsonicExtensions name="apiKeyAuthentication"><versions>1</versions></openSubsonicExtensions>)"
            R"(<openSubsonicExtensions name="formPost"><versions>1</versions></openSubsonicExtensions>)"
            R"(<openSubsonicExtensions name="songLyrics"><versions>1</versions></openSubsonicExtensions>)"
            R"(<openSubsonicExtensions name="tavroUpload"><versions>1</versions></openSubsonicExtensions>)"
            R"(</subsonic-response>)");
  // The password sign-in below needs a connection, so the locks must be released first.
  busy.clear();
  // In lower case it is another name: signed in first, then not supported.
  EXPECT_EQ(envelope("getopensubsonicextensions", "")["error"], error_of(10, "required parameter is missing: u"));
  EXPECT_EQ(envelope("getopensubsonicextensions", anna())["error"],
            error_of(0, "getopensubsonicextensions is not supported yet"));
}

// A client trusts the list: each extension named there must be answered.
TEST_F(Rest, EveryListedExtensionIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  // One call of each extension this server may list; a name without one
  // here fails, so a new entry needs its call.
  const std::map<std::string, std::function<HttpAnswer()>> calls = {
      {"apiKeyAuthentication", [&] { return call("getUser", "apiKey=" + key_ + "&username=anna&f=json"); }},
      {"formPost",
       [&] { return client_.request("POST", server_->url("/rest/getUser"), anna() + "&username=anna&f=json", {kForm}); }},
      // This server has no songs: the method's own refusal shows it answers.
      {"songLyrics", [&] { return call("getLyricsBySongId", anna() + "&id=1&f=json"); }},
  };
  // Extensions whose correct answer on this server is a refusal. The exact error is compared, so a
  // general "not supported yet" does not pass.
  const std::map<std::string, json> refusals = {{"songLyrics", error_of(70, "song not found")}};
  const json listed = envelope("getOpenSubsonicExtensions", "")["openSubsonicExtensions"];
  // With an empty list the loop would check nothing and the test would pass for no reason.
  ASSERT_FALSE(listed.empty());
  for (const auto& extension : listed) {
    const std::string name = extension["name"];
    SCOPED_TRACE(name);
    // Handled apart because it has another address and another form of answer. The check is that
    // the route exists and its protocol speaks.
    if (name == "tavroUpload") {
      // The upload protocol answers in its own JSON, not the envelope; this
      // server has no upload library, so the answer is the protocol's refusal.
      const HttpAnswer a = client_.request("PUT", server_->url("/tavro/upload?" + anna() + "&path=a.flac"), "x", {});
      ASSERT_NE(a.status, 404) << a.body;
      const json answer = json::parse(a.body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << a.body;
      EXPECT_TRUE(answer.contains("status")) << a.body;
      continue;
    }
    const auto found = calls.find(name);
    // Must stop the test here, since the next step would call through the end iterator.
    ASSERT_NE(found, calls.end()) << "no call for a listed extension";
    const HttpAnswer a = found->second();
    ASSERT_NE(a.status, 404) << a.body;
    const json env = json::parse(a.body, nullptr, false)["subsonic-response"];
    // A listed refusal is compared in full; each other extension has to answer ok.
    if (const auto refusal = refusals.find(name); refusal != refusals.end()) {
      EXPECT_EQ(env["error"], refusal->second) << a.body;
    } else {
      EXPECT_EQ(env["status"], "ok") << a.body;
    }
  }
}

TEST_F(Rest, UnknownMethodsAfterSignIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* path;
    const char* message;
  };
  // One ".view" is taken off the decoded name and the rest is named in the message:
  // "ping.view.view" leaves "ping.view", and ".view" leaves an empty name.
  const std::vector<Case> cases = {
      {"PING", "PING is not supported yet"},
      {"pong", "pong is not supported yet"},  // as long as a known name
      {"ping.view.view", "ping.view is not supported yet"},
      {".view", " is not supported yet"},
      {"getLicense", "getLicense is not supported yet"},
      {"get%C3%A9", "get\xc3\xa9 is not supported yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(envelope(c.path, anna())["error"], error_of(0, c.message));
    // Without credentials the missing user is reported first, so the name of the method is not
    // judged before the sign-in.
    EXPECT_EQ(envelope(c.path, "")["error"], error_of(10, "required parameter is missing: u"));
  }
}

// The reference schemas live beside the project; without them these checks skip.
class RestSchemas : public Rest {
 protected:
  // A skip in SetUp returns at once and the test body does not run. The server is started last,
  // when everything the checks need has been found.
  void SetUp() override {
    if (!fs::exists(xsd())) GTEST_SKIP() << "no Subsonic schema at " << xsd() << "; answers not validated";
    if (tavro_test::run("xmllint --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint missing (libxml2-utils)";
    if (tavro_test::run("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-jsonschema missing; answers not validated";
    }
    ASSERT_NO_FATAL_FAILURE(start());
  }
  static fs::path xsd() { return reference() / "subsonic-xsd" / "subsonic-rest-api-1.16.1-lax.xsd"; }

  // The command's standard error when it failed, empty when it passed.
  std::string check(const std::string& command, const std::string& answer) {
    // The checkers read a file, so the answer is stored first. Both files are overwritten by each
    // call, which means that checks must run one after another.
    const fs::path file = tmp_ / "answer";
    tavro_test::write_file(file, answer);
    const fs::path err = tmp_ / "check.err";
    // Both output streams go to the error file, because a checker may report on either. The paths
    // stand in single quotes and must not contain one themselves.
    const int status = tavro_test::run(command + " '" + file.string() + "' >'" + err.string() + "' 2>&1");
    // The status in front keeps the result non-empty even when the command failed without printing
    // anything.
    return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + tavro_test::read_file(err);
  }
  std::string check_xml(const std::string& answer) {
    return check("xmllint --noout --schema '" + xsd().string() + "'", answer);
  }
  std::string check_json(const std::string& schema, const std::string& answer) {
    const fs::path script = fs::path(TAVRO_SOURCE_DIR) / "tavro" / "tests" / "subsonic" / "check_json.py";
    // The schema is the script's first argument; check adds the file with the answer behind it.
    return check("/usr/bin/python3 '" + script.string() + "' '" + (reference() / "opensubsonic-openapi" / schema).string() + "'",
                 answer);
  }
};

TEST_F(RestSchemas, AnswersMatchTheSchemas) {
  // One success and a call for each kind of refusal: wrong password, token, mixed credentials, bad
  // key, missing parameter and unknown method. Error envelopes have to match the schemas too.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ping", anna()},
      {"ping", "u=anna&p=wrong"},
      {"ping", "u=anna&t=a&s=b"},
      {"ping", "apiKey=" + key_ + "&u=anna"},
      {"ping", "apiKey=bad"},
      {"ping", ""},
      {"nothing", anna()},
  };
  for (const auto& [method, query] : calls) {
    SCOPED_TRACE(method + "?" + query);
    // Each call is made twice because the formats have separate schemas: XML as the default, then
    // JSON with the added parameter.
    const HttpAnswer x = call(method, query);
    EXPECT_EQ(check_xml(x.body), "");
    const HttpAnswer j = call(method, query + "&f=json");
    EXPECT_EQ(check_json("schemas/SubsonicResponse.json", j.body), "");
  }
  // Checked against the schema of its own endpoint, which also describes the list of extensions
  // and not just the envelope.
  EXPECT_EQ(check_json("endpoints/getOpenSubsonicExtensions/GetOpenSubsonicExtensionsResponse.json",
                       call("getOpenSubsonicExtensions", "f=json").body),
            "");
  // The checks can fail: a wrong status is caught.
  EXPECT_NE(check_xml(R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="fine" version="1.16.1"/>)"),
            "");
  EXPECT_NE(check_json("schemas/SubsonicResponse.json",
                       R"({"subsonic-response":{"status":"fine","version":"1.16.1","type":"tavro",)"
                       R"("serverVersion":"1","openSubsonic":true}})"),
            "");
}

}  // namespace
}  // namespace tavro::server::subsonic
