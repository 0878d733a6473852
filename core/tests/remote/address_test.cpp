/*
 * Checks how a typed server address becomes a base address, request URLs, a short name and
 * messages for the user. normalize_address either returns the cleaned address or a BadAddress
 * error, and RemoteClient::create shows the same trimming and the same refusal before it yields a
 * client. The client then puts its address in front of each URL it builds and percent-encodes the
 * values; the tests inspect these requests and do not send them.
 */
#include "remote/address.h"
#include "remote/client.h"
#include "remote/servers.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro_core::remote {
namespace {

// The tail of a refusal, after the quoted input, hence the leading space. A string_view cannot be
// added to a literal with +, so the rows wrap it in std::string.
constexpr std::string_view not_address = " is not an address like http://music.local:4747";

TEST(NormalizeAddress, Table) {
  struct Row {
    const char* name;
    std::string typed;
    std::string expected;  // the address, or the message of the refusal
    bool ok;
  };
  const Row rows[] = {
      {"bare host and port with spaces and a slash", "  192.168.1.20:4747/ ", "http://192.168.1.20:4747", true},
      {"scheme and two slashes", "http://192.168.1.20:4747//", "http://192.168.1.20:4747", true},
      {"https kept", " https://music.example.org/ ", "https://music.example.org", true},
      {"tab and line break around", "\tmusic.local:4747\n", "http://music.local:4747", true},
      {"port stays as typed", "host:notaport", "http://host:notaport", true},
      {"scheme in capitals", "HTTP://host", "'HTTP://host'" + std::string(not_address), false},
      {"empty", "", "enter the server's address", false},
      {"spaces only", "   ", "enter the server's address", false},
      {"slashes only", "///", "enter the server's address", false},
      {"http scheme alone", "http://", "'http:'" + std::string(not_address), false},
      {"http scheme and more slashes", "http:////", "'http:'" + std::string(not_address), false},
      {"the text http: alone", "http:", "'http:'" + std::string(not_address), false},
      {"https scheme alone", "https://", "'https:'" + std::string(not_address), false},
      {"https and more slashes", "https:///", "'https:'" + std::string(not_address), false},
      {"a path after the host", " http://host:4747/music ", "'http://host:4747/music'" + std::string(not_address),
       false},
      {"a user part", "me@host", "'me@host'" + std::string(not_address), false},
      {"a space inside", "my host", "'my host'" + std::string(not_address), false},
      {"a query", "host?x=1", "'host?x=1'" + std::string(not_address), false},
      {"a fragment", "host#x", "'host#x'" + std::string(not_address), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = normalize_address(row.typed);
    // Stops here on a mismatch, because reading the value of a failed result, or the error of a
    // good one, is undefined.
    ASSERT_EQ(got.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(*got, row.expected);
    } else {
      EXPECT_EQ(got.error().kind, RemoteErrorKind::BadAddress);
      EXPECT_EQ(to_string(got.error()), row.expected);
    }
  }
}

TEST(PlainTextWarning, OnlyBeyondTheLocalNetwork) {
  struct Row {
    const char* address;
    bool warns;
  };
  const Row rows[] = {
      {"http://127.0.0.1:4747", false},  {"http://192.168.1.20:4747", false}, {"http://10.1.2.3", false},
      {"http://172.20.0.1", false},      {"http://172.32.0.1", true},         {"http://100.100.1.2:4747", false},
      {"http://[::1]:4747", false},      {"http://[fd00::1]", false},         {"http://[2001:db8::1]", true},
      {"http://localhost:4747", false},  {"http://nas", false},               {"http://nas.local", false},
      {"http://music.example.org", true}, {"http://8.8.8.8:4747", true},      {"https://music.example.org", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(plain_text_warning(row.address).has_value(), row.warns);
  }
}

TEST(PercentEncode, KeepsOnlyTheUnreservedSet) {
  // Encoding works on bytes, so the two UTF-8 bytes of é give two escapes. The slash is escaped
  // too, as the text is a value and not a path.
  EXPECT_EQ(percent_encode("a b&c=d/\xc3\xa9"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~!*()"), "AZaz09-._~!*()");
  // A bare plus would be read as a space by many query decoders. The control byte shows that small
  // values are padded to two hex digits.
  EXPECT_EQ(percent_encode("+%'\x01"), "%2B%25%27%01");
}

TEST(RemoteClientRequest, FixedPairsFirstThenTheCallsOwn) {
  auto client = RemoteClient::create(ServerEntry{"n", " 127.0.0.1:4747/ ", "  k+y  ", std::nullopt});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->address(), "http://127.0.0.1:4747");
  // key() returns the trimmed key unescaped; the escape %2B appears only in the URL. Storing it
  // escaped would encode it twice.
  EXPECT_EQ(client->key(), "k+y");
  EXPECT_EQ(client->request("ping").url, "http://127.0.0.1:4747/rest/ping?apiKey=k%2By&v=1.16.1&c=tavro&f=json");
  // songId is given twice and both pairs must arrive, in order, so the parameters cannot be kept
  // in a map with unique keys.
  const auto request = client->request("createPlaylist", {{"name", "a b"}, {"songId", "1"}, {"songId", "2"}});
  EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_FALSE(request.body);
  EXPECT_EQ(request.url,
            "http://127.0.0.1:4747/rest/createPlaylist?apiKey=k%2By&v=1.16.1&c=tavro&f=json&name=a%20b&songId=1&songId=2");
}

TEST(RemoteClientCreate, RefusesABadAddressWithoutARequest) {
  const auto client = RemoteClient::create(ServerEntry{"n", "me@host", "k", std::nullopt});
  ASSERT_FALSE(client.has_value());
  // The error kind is the one normalize_address gives, so a caller can treat both in the same way.
  EXPECT_EQ(client.error().kind, RemoteErrorKind::BadAddress);
}

TEST(RemoteErrorText, EveryCase) {
  using std::chrono::seconds;
  struct Row {
    RemoteError error;
    std::string text;
  };
  // Some kinds put their own words around the detail, while a bad address, a stream limit and a
  // refused upload show the given text unchanged. The 120 seconds of the stream limit are carried
  // in the error but do not appear in its text.
  const Row rows[] = {
      {RemoteError::bad_address("enter the server's address"), "enter the server's address"},
      {RemoteError::transport("Connection refused"), "cannot reach the server: Connection refused"},
      {RemoteError::http_status(204), "the server answered HTTP 204"},
      {RemoteError::refused(40, "Wrong key"), "the server refused: Wrong key (code 40)"},
      {RemoteError::not_understood("no subsonic-response"), "the server's answer was not understood: no subsonic-response"},
      {RemoteError::stream_limit("Too many streams", seconds{120}), "Too many streams"},
      {RemoteError::file("/x/servers.toml", std::make_error_code(std::errc::permission_denied)),
       "/x/servers.toml: Permission denied"},
      {RemoteError::file_content("/x/servers.toml", "bad"), "/x/servers.toml: bad"},
      {RemoteError::cache_error(cache::CacheError::refused("/c/a", cache::reason::is_link)), "refused /c/a: is a link"},
      {RemoteError::cancelled(), "cancelled"},
      {RemoteError::upload_refused("this server does not take uploads"), "this server does not take uploads"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

TEST(NameFromAddress, Table) {
  struct Row {
    const char* address;
    const char* name;
  };
  const Row rows[] = {
      {"http://192.168.1.20:4747", "192.168.1.20"},
      {"http://m\xc3\xbcsic.local:4747", "m_sic.local"},
      {"http://.:4747", "server"},
      {"  http://http://host/x ", "host"},
      {"https://music.example.org", "music.example.org"},
      {"http://..a b..", "a_b"},
      {"", "server"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(name_from_address(row.address), row.name);
  }
}

TEST(DisplayLabel, TrimmedLabelOrServer) {
  EXPECT_EQ((ServerEntry{"n", "u", "k", std::nullopt}).display_label(), "Server");
  // A label of spaces is empty once trimmed, so it is treated like a label that was never set.
  EXPECT_EQ((ServerEntry{"n", "u", "k", "   "}).display_label(), "Server");
  EXPECT_EQ((ServerEntry{"n", "u", "k", "  Home  "}).display_label(), "Home");
}

}  // namespace
}  // namespace tavro_core::remote
