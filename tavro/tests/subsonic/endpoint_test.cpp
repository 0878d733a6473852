/*
 * Checks the steps around a call that need no running server: collecting parameters from query and
 * body, choosing the answer format, cutting the method name and building the refusal of a stream.
 * The functions are called directly with hand-made requests. Parameters keep their order, with the
 * query before the body, and the format rests on that, since the first "f" decides.
 */
#include "server/subsonic/endpoint.h"

#include "server/subsonic/dispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

TEST(Endpoint, FormBodyGate) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    bool form;
  };
  // The type must match in lower case and be followed by nothing or by a parameter, with blanks or
  // a tab allowed before the semicolon. Bytes outside visible ASCII refuse the header even when
  // they stand in a parameter.
  const std::vector<Case> cases = {
      {"exact", "application/x-www-form-urlencoded", true},
      {"with a charset", "application/x-www-form-urlencoded;charset=UTF-8", true},
      {"with a tab before the parameter", "application/x-www-form-urlencoded\t; charset=utf-8", true},
      {"capital letter", "Application/x-www-form-urlencoded", false},
      {"another type", "multipart/form-data; boundary=x", false},
      {"shorter than the type", "application/x-www-form", false},
      {"not visible ASCII", "application/x-www-form-urlencoded; x=\xc3\xa9", false},
      {"a control character", "application/x-www-form-urlencoded\x01", false},
      {"no header", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the string held by c, which outlives the call.
    const std::optional<std::string_view> type = c.type ? std::optional<std::string_view>(*c.type) : std::nullopt;
    EXPECT_EQ(is_form_body(type), c.form);
  }
}

TEST(Endpoint, ParametersOfQueryThenBody) {
  Request request;
  request.query = "f=xml&u=a";
  // The 11 bytes end in 0xFF, which is never valid UTF-8, so it is expected back as the
  // replacement character, the three bytes EF BF BD.
  request.body = std::string("f=json&p=b\xff", 11);
  request.headers = {{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  EXPECT_EQ(request_params(request).pairs(),
            (std::vector<Params::Pair>{{"f", "xml"}, {"u", "a"}, {"f", "json"}, {"p", "b\xef\xbf\xbd"}}));
  // The body asks for json, but the query's xml comes first and wins.
  EXPECT_EQ(response_format(request_params(request)), ResponseFormat::Xml);

  request.headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(request_params(request).pairs(), (std::vector<Params::Pair>{{"f", "xml"}, {"u", "a"}}));
  // The body is still set, but without a content type it is not read, and a request without a
  // query then has no parameters.
  request.headers.clear();
  request.query.reset();
  EXPECT_EQ(request_params(request).pairs(), std::vector<Params::Pair>{});
}

TEST(Endpoint, FormatFromTheFirstF) {
  struct Case {
    const char* query;
    ResponseFormat format;
  };
  // Only lower-case json and jsonp select JSON; everything else, an empty value included, falls
  // back to XML.
  const std::vector<Case> cases = {
      {"f=json", ResponseFormat::Json},  {"f=jsonp&callback=cb", ResponseFormat::Json},
      {"f=JSON", ResponseFormat::Xml},   {"f=xml", ResponseFormat::Xml},
      {"", ResponseFormat::Xml},         {"f=", ResponseFormat::Xml},
      {"f=xml&f=json", ResponseFormat::Xml}, {"f=json&f=xml", ResponseFormat::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(response_format(collect_params(c.query)), c.format);
  }
}

TEST(Endpoint, ViewSuffixIsCutOnce) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only one lower-case ".view" at the end is cut, so "ping.view.view" keeps one, and ".view"
  // alone leaves an empty name.
  const std::vector<Case> cases = {
      {"ping.view", "ping"}, {"ping", "ping"},   {"ping.view.view", "ping.view"},
      {".view", ""},         {"view", "view"},   {"PING.VIEW", "PING.VIEW"},
      {"ping.View", "ping.View"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(method_name(c.in), c.out);
  }
}

TEST(Endpoint, RefusedStreamAnswer) {
  EXPECT_EQ(percent_encode("Pixel 8"), "Pixel%208");
  // The comma has to be encoded because it separates the device names in the header checked below.
  EXPECT_EQ(percent_encode("a,b~c-d_e.f"), "a%2Cb~c-d_e.f");
  EXPECT_EQ(percent_encode("\xc3\xa9/"), "%C3%A9%2F");

  // A wait of 0 seconds is sent as 1, so a client is never told to retry at once.
  StreamRefused refused{"2 devices are playing", {"Pixel 8", "Car,2"}, std::chrono::seconds(0)};
  Response r = stream_refused_response(refused, ResponseFormat::Json);
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.headers, (std::vector<Header>{{"Retry-After", "1"}, {"x-tavro-playing-on", "Pixel%208,Car%2C2"}}));
  const auto body = nlohmann::json::parse(r.body)["subsonic-response"];
  EXPECT_EQ(body["status"], "failed");
  EXPECT_EQ(body["error"], (nlohmann::json{{"code", 50}, {"message", "2 devices are playing"}}));

  refused.retry_after = std::chrono::seconds(75);
  r = stream_refused_response(refused, ResponseFormat::Xml);
  EXPECT_EQ(r.headers.front(), (Header{"Retry-After", "75"}));
  EXPECT_NE(r.body.find(R"(<error code="50" message="2 devices are playing"/>)"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace tavro::server::subsonic
