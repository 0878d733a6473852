/*
 * Pins down the response envelope at several depths: whole bodies from render_response, the merged
 * object from envelope, and the pieces xml_escape, write_xml, json_float and server_error.
 * Expected bodies are exact strings, so member order, quoting and spacing count as much as
 * content. One answer goes through both formats, and the two differ: JSON keeps a nested tree,
 * while XML turns scalars into attributes and objects into child elements. Tests about logging
 * create their LogCapture before the call, because they read the captured lines afterwards.
 */
#include "server/subsonic/envelope.h"

#include "server_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavro::server::subsonic {
namespace {

using nlohmann::json;

// The root element follows this directly, with no line break between them.
constexpr const char* kProlog = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// xmlns leads and exists in XML alone. The other two are ordinary envelope members, which the JSON
// bodies carry as well.
constexpr const char* kRootAttributes =
    R"(xmlns="http://subsonic.org/restapi" openSubsonic="true" serverVersion="1.0.0-beta.1")";

TEST(Envelope, PingInBothFormats) {
  const Response j = render_response(json::object(), ResponseFormat::Json);
  EXPECT_EQ(j.status, 200u);
  EXPECT_EQ(j.content_type, "application/json");
  EXPECT_EQ(j.body,
            R"({"subsonic-response":{"openSubsonic":true,"serverVersion":"1.0.0-beta.1","status":"ok",)"
            R"("type":"tavro","version":"1.16.1"}})");

  const Response x = render_response(json::object(), ResponseFormat::Xml);
  EXPECT_EQ(x.status, 200u);
  EXPECT_EQ(x.content_type, "text/xml; charset=utf-8");
  EXPECT_EQ(x.body, std::string(kProlog) + "<subsonic-response " + kRootAttributes +
                        R"( status="ok" type="tavro" version="1.16.1"/>)");
}

TEST(Envelope, FailureInBothFormats) {
  // ApiError is wrapped as the unexpected side of a MethodResult, the same form in which a method
  // hands its failure to render_response.
  const MethodResult failed = std::unexpected(ApiError(ErrorCode::WrongCredentials, "wrong username or password"));
  EXPECT_EQ(render_response(failed, ResponseFormat::Json).body,
            R"({"subsonic-response":{"error":{"code":40,"message":"wrong username or password"},)"
            R"("openSubsonic":true,"serverVersion":"1.0.0-beta.1","status":"failed","type":"tavro",)"
            R"("version":"1.16.1"}})");
  // error is an object, so it becomes a child after the attributes and the root needs a closing
  // tag. In JSON it sorts before openSubsonic instead.
  EXPECT_EQ(render_response(failed, ResponseFormat::Xml).body,
            std::string(kProlog) + "<subsonic-response " + kRootAttributes +
                R"( status="failed" type="tavro" version="1.16.1">)"
                R"(<error code="40" message="wrong username or password"/></subsonic-response>)");
}

TEST(Envelope, MembersGoOutInByteOrderWhateverTheInsertionOrder) {
  json answer = json::object();
  // Byte order puts upper case first, then the underscore, then lower case: B is 0x42, _ is 0x5f
  // and a is 0x61. album comes before albumId because it is a prefix of it.
  for (const char* key : {"b", "albumId", "_x", "album", "B", "a"}) answer[key] = 1;
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on, which has to outlive
  // the loop.
  const json env = envelope(answer);
  for (const auto& [key, value] : env.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_x", "a", "album", "albumId", "b", "openSubsonic", "serverVersion",
                                            "status", "type", "version"}));
  // A member named like an envelope member replaces it.
  EXPECT_EQ(envelope(json{{"type", "other"}})["type"], "other");
}

TEST(Envelope, NonObjectAnswerSaysOkAndIsLogged) {
  tavro_test::LogCapture log;
  const json env = envelope(json::array({1, "two"}));
  EXPECT_EQ(env["status"], "ok");
  // The array itself is dropped from the answer, which leaves the five envelope members; its
  // content survives in the log line.
  EXPECT_EQ(env.size(), 5u);
  EXPECT_EQ(log.count("ERROR tavro::server::subsonic: subsonic: a method answered a non-object: [1,\"two\"]"), 1u);
}

TEST(Envelope, JsonEscapesOnlyWhatJsonNeeds) {
  const json answer = {{"s", "a&b<c\x01" "\xc3\xa9"}};
  const std::string body = render_response(answer, ResponseFormat::Json).body;
  EXPECT_NE(body.find(R"("s":"a&b<c\u0001)" "\xc3\xa9\""), std::string::npos) << body;
}

TEST(XmlEscape, EntitiesAndForbiddenCharacters) {
  struct Case {
    const char* name;
    // A std::string because one input holds a NUL byte, which would end a plain C string early;
    // that case passes its length of 5.
    std::string in;
    std::string out;
  };
  // Some literals are split where the next character is a hex digit: \xff followed directly by b
  // would be read as one longer escape.
  const std::vector<Case> cases = {
      {"the five entities", "\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"tab, line feed, carriage return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"other C0 controls go", std::string("\x01x\x1f\0y", 5), "xy"},
      {"DEL and C1 controls stay", "\x7f\xc2\x85", "\x7f\xc2\x85"},
      {"U+FFFE and U+FFFF go", "a\xef\xbf\xbe" "b\xef\xbf\xbf" "c", "abc"},
      {"U+FFFD stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"bytes that are not UTF-8 become U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"other characters stay", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a character shows that the function appends, and neither clears nor escapes
    // what out already holds.
    std::string out = "<";
    xml_escape(out, c.in);
    EXPECT_EQ(out, "<" + c.out);
  }
}

TEST(WriteXml, TreeRules) {
  struct Case {
    const char* name;
    json value;
    const char* out;
  };
  // In these braced lists, pairs that begin with a string make an object and other lists an array:
  // {1, 2} is an array, {{"d", 1}} an object. What null gives depends on its place: nothing as a
  // member, but an opening and closing tag as an array item or as the root. An empty object closes
  // itself instead.
  const std::vector<Case> cases = {
      {"null member gives nothing", {{"a", nullptr}, {"b", 1}}, R"(<r b="1"/>)"},
      {"empty array gives nothing", {{"list", json::array()}}, "<r/>"},
      {"empty object is self-closing", {{"o", json::object()}}, "<r><o/></r>"},
      {"scalar items are elements with text", {{"versions", {1, 2}}}, "<r><versions>1</versions><versions>2</versions></r>"},
      {"null and array items are empty elements",
       {{"x", json::array({nullptr, json::array({1}), "s"})}},
       "<r><x></x><x></x><x>s</x></r>"},
      {"value member is the text", {{"start", 5}, {"value", "la<la"}}, R"(<r start="5">la&lt;la</r>)"},
      {"text before children", {{"value", "t"}, {"c", {{"d", 1}}}}, R"(<r>t<c d="1"/></r>)"},
      {"scalars of every kind",
       {{"f", 0.5}, {"n", -3}, {"t", true}, {"u", false}, {"s", "\"q\""}},
       R"(<r f="0.5" n="-3" s="&quot;q&quot;" t="true" u="false"/>)"},
      {"attributes and children in key order",
       {{"z", {{"k", "v"}}}, {"b", 2}, {"a", 1}, {"m", json::array({json{{"i", 1}}, json{{"i", 2}}})}},
       R"(<r a="1" b="2"><m i="1"/><m i="2"/><z k="v"/></r>)"},
      {"scalar root", "x&y", "<r>x&amp;y</r>"},
      {"null root", nullptr, "<r></r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_xml(out, "r", c.value);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonFloat, ShortestRoundTripForm) {
  struct Case {
    float in;
    const char* out;
  };
  // The digits have to come from the float: 0.1f widened to double would print as
  // 0.10000000149011612. Whole numbers keep their .0, and NaN and the infinities, which JSON
  // cannot express, become null.
  const std::vector<Case> cases = {
      {0.1f, "0.1"},
      {3.0f, "3.0"},
      {-2.5f, "-2.5"},
      {0.3f, "0.3"},
      {1e-7f, "1e-07"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json_float(c.in).dump(), c.out);
  }
  EXPECT_EQ(scalar_text(json_float(0.1f)), "0.1");
}

TEST(ServerError, LogsTheCauseAndHidesIt) {
  tavro_test::LogCapture log;
  // Both functions return an equal error whatever text they are given, so the cause reaches the
  // log and not the client.
  EXPECT_EQ(server_error("database is locked"), ApiError(ErrorCode::Generic, "server error"));
  EXPECT_EQ(task_failed_error("boom"), ApiError(ErrorCode::Generic, "server error"));
  // Comparing the whole list also fixes the order and rules out extra lines.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR tavro::server::subsonic: subsonic: database is locked",
                                                   "ERROR tavro::server::subsonic: subsonic: boom"}));
}

}  // namespace
}  // namespace tavro::server::subsonic
