/*
 * Checks how a Wikidata link becomes a Wikipedia summary, using one local server for both
 * services. The lookup runs in two steps: the item id from the link is exchanged for the title of
 * the English article, then the summary is requested under that title. The fixture answers the
 * first step from its titles map and the second from its summaries map, so a test fills both
 * before it calls summary. The escaping of titles, the cases that end without a result and the
 * errors are covered in turn.
 */
#include "info/wikipedia.h"

#include "support/fake_clock.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace tavro_core::lookup::wikipedia {
namespace {

using namespace std::chrono_literals;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;
using tavro_test::StandInServer;

// Wikidata and Wikipedia stand-ins: the item's title, and summaries by the
// path they were asked for.
struct Fixture {
  // The handler looks into the maps at the time of the request, so they may be filled after
  // construction. An item that is not in titles gets a reply without sitelinks, which stands for
  // an item without an English article.
  Fixture()
      : server([this](const StandInRequest& r) -> StandInReply {
          if (r.path == "/w/api.php") {
            const std::string id = r.param("ids").value_or("");
            const auto t = titles.find(id);
            if (t == titles.end()) return {200, R"({"entities":{")" + id + R"(":{"sitelinks":{}}}})", {}};
            // The title goes into the JSON as it stands, so each map value must bring its own
            // quotes. That also lets a test send a title that is not text, such as 17.
            return {200, R"({"entities":{")" + id + R"(":{"sitelinks":{"enwiki":{"title":)" + t->second + "}}}}}",
                    {}};
          }
          // Paths are compared with their percent escapes still in place. A title escaped in
          // another way misses its key and gets a 404.
          const auto s = summaries.find(r.path);
          if (s == summaries.end()) return {404, "", {}};
          return {200, s->second, {}};
        }),
        client(http_agent(std::nullopt), LookupServices{server.base(), server.base(), server.base(), server.base()},
               clock) {}
  StandInServer server;
  std::map<std::string, std::string> titles;     // item id → JSON string of the title
  std::map<std::string, std::string> summaries;  // request path → body
  tavro_test::FakeClock clock;
  LookupClient client;
};

TEST(Wikipedia, TitleSegments) {
  // Spaces become underscores. The slash, question mark, hash, percent sign and bytes beyond ASCII
  // are escaped, since a bare slash would split the title into two path segments.
  EXPECT_EQ(title_segment("AC/DC (band)"), "AC%2FDC_(band)");
  EXPECT_EQ(title_segment("What? #1 100%"), "What%3F_%231_100%25");
  EXPECT_EQ(title_segment("Sigur R\xC3\xB3s"), "Sigur_R%C3%B3s");
  EXPECT_EQ(title_segment("Guns N' Roses, & co.!"), "Guns_N'_Roses,_&_co.!");
  // The link meant for readers keeps the slash, unlike the request segment above.
  EXPECT_EQ(title_path("https://en.wikipedia.org", "AC/DC (band)"), "https://en.wikipedia.org/wiki/AC/DC_(band)");
}

TEST(Wikipedia, ItemIdsWithoutARequest) {
  Fixture f;
  // An id is Q followed by digits up to the end of the link. No digits, a trailing letter or
  // slash, a P id and an empty link each give an empty result, not an error.
  for (const char* link : {"https://www.wikidata.org/wiki/Q", "https://www.wikidata.org/wiki/Q42x",
                           "https://www.wikidata.org/wiki/P31", "https://www.wikidata.org/wiki/Q42/", ""}) {
    SCOPED_TRACE(link);
    auto s = summary(f.client, link, 1s);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->has_value());
  }
  EXPECT_EQ(f.server.count(), 0u);
  // No English article: one request.
  EXPECT_FALSE(summary(f.client, "https://www.wikidata.org/wiki/Q42", 1s)->has_value());
  ASSERT_EQ(f.server.count(), 1u);
  const StandInRequest r = f.server.requests().front();
  // The whole target is compared, so the order of the parameters counts too.
  EXPECT_EQ(r.target, "/w/api.php?action=wbgetentities&ids=Q42&props=sitelinks&sitefilter=enwiki&format=json");
}

TEST(Wikipedia, SummariesOfAwkwardTitles) {
  Fixture f;
  // Q3 carries a JSON escape, which must be decoded to UTF-8 before the title is percent-escaped
  // for the path. Q6 is a number where text is expected.
  f.titles = {{"Q1", "\"AC/DC (band)\""},
              {"Q2", R"("What? #1 at 100%")"},
              {"Q3", R"("Sigur R\u00f3s")"},
              {"Q4", "\"Mercury (disambiguation)\""},
              {"Q5", R"("Blank")"},
              {"Q6", "17"}};
  f.summaries = {
      {"/api/rest_v1/page/summary/AC%2FDC_(band)", R"({"type":"standard","extract":" Rock band. "})"},
      {"/api/rest_v1/page/summary/What%3F_%231_at_100%25",
       R"({"extract":"A song.","content_urls":{"desktop":{"page":"https://en.wikipedia.org/wiki/What%3F"}}})"},
      {"/api/rest_v1/page/summary/Sigur_R%C3%B3s", R"({"extract":"Icelandic band."})"},
      {"/api/rest_v1/page/summary/Mercury_(disambiguation)", R"({"type":"disambiguation","extract":"May mean"})"},
      {"/api/rest_v1/page/summary/Blank", R"({"extract":"   "})"},
  };
  const std::string base = f.server.base();
  // Q2's reply names its page and that address is used; Q1 and Q3 have none, so the link is built
  // from the server's base and the title. A disambiguation page, a blank extract and a title that
  // is not text each give no summary.
  const struct {
    const char* item;
    std::optional<info::Wiki> wiki;
  } cases[] = {
      {"Q1", info::Wiki{"Rock band.", base + "/wiki/AC/DC_(band)"}},
      {"Q2", info::Wiki{"A song.", "https://en.wikipedia.org/wiki/What%3F"}},
      {"Q3", info::Wiki{"Icelandic band.", base + "/wiki/Sigur_R\xC3\xB3s"}},
      {"Q4", std::nullopt},
      {"Q5", std::nullopt},
      {"Q6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The entity form of the link works like the wiki form.
    auto s = summary(f.client, std::string("http://www.wikidata.org/entity/") + c.item, 1s);
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    EXPECT_EQ(*s, c.wiki);
  }
}

TEST(Wikipedia, FailuresArePassedOn) {
  Fixture f;
  f.titles = {{"Q1", R"("Broken")"}};
  // The line break puts the fault on the second line, so the position in the error text can be
  // told from a fixed one.
  f.summaries = {{"/api/rest_v1/page/summary/Broken", "{\"extract\":\n  nope}"}};
  auto bad = summary(f.client, "Q1", 1s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, WebErrorKind::BadReply);
  EXPECT_NE(bad.error().text.find("at line 2 column"), std::string::npos) << bad.error().text;

  // Both requests share one throttle: a turn beyond the limit is refused.
  f.client.wikipedia.state.next_turn = f.clock.now() + 5s;
  // The next turn is 5 s ahead on the fake clock but the call may take only 1 s, so it is refused
  // with too_far.
  auto far = summary(f.client, "Q1", 1s);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error(), WebError::too_far());
}

}  // namespace
}  // namespace tavro_core::lookup::wikipedia
