/*
 * Runs the MusicBrainz searches and detail reads against a local HTTP server and checks both the
 * requests sent and what is parsed from the replies. A test builds a Fixture around one JSON body,
 * calls the search or detail function with the fixture's client, then inspects the result and the
 * requests the server recorded. The body can be swapped between calls, because the server reads it
 * when a request comes in. Results have two layers: the outer one tells whether the web step
 * failed, the inner one whether anything was found.
 */
#include "info/musicbrainz.h"

#include "support/fake_clock.h"
#include "support/stand_in_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavro_core::lookup::musicbrainz {
namespace {

using namespace std::chrono_literals;
using tavro_test::StandInReply;
using tavro_test::StandInRequest;
using tavro_test::StandInServer;

constexpr const char* kId = "b10bbbfc-cf9e-42e0-be17-e2c3e1d2600d";

// A stand-in MusicBrainz that answers every request with `body`.
struct Fixture {
  // The handler captures this and reads answer only when a request arrives, so it may be set up
  // before answer is initialised. The client comes last because it needs the server's address and
  // the clock; members are initialised in declaration order, so keep that order below.
  explicit Fixture(std::string body, int status = 200)
      : server([this, status](const StandInRequest&) { return StandInReply{status, answer, {}}; }),
        answer(std::move(body)),
        client(http_agent(std::nullopt), LookupServices{server.base(), server.base(), server.base(), server.base()},
               clock) {}
  StandInServer server;
  std::string answer;
  tavro_test::FakeClock clock;
  LookupClient client;
};

// quote_term wraps the term in quotes and puts a backslash before inner quotes and backslashes.
// strip_article ignores case but needs a space after the article, so Theatre stays whole, and it
// leaves "The " alone rather than return nothing. year_of reads four leading digits and takes 1801
// but not 1800.
TEST(MusicBrainz, Helpers) {
  EXPECT_EQ(quote_term("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(strip_article("The Beatles"), "Beatles");
  EXPECT_EQ(strip_article("THE band"), "band");
  EXPECT_EQ(strip_article("The "), "The ");
  EXPECT_EQ(strip_article("Theatre"), "Theatre");
  EXPECT_EQ(year_of("1969-09-26"), 1969);
  EXPECT_EQ(year_of("1801"), 1801);
  EXPECT_EQ(year_of("1800"), std::nullopt);
  EXPECT_EQ(year_of("69"), std::nullopt);
  EXPECT_EQ(year_of("19x9"), std::nullopt);
  EXPECT_TRUE(is_uuid(kId));
  EXPECT_FALSE(is_uuid("b10bbbfc-cf9e-42e0-be17-e2c3e1d2600"));
  EXPECT_FALSE(is_uuid("../../admin?x=1#b10bbbfc-cf9e-42e0-be1"));
}

TEST(MusicBrainz, ArtistSearchTakesTheFirstNormalisedMatch) {
  // "Beatles, The" does not count as a match for "The Beatles", while ids 3 and 4 both do once
  // case is ignored. The earlier one in the reply wins, so the answer is 3.
  Fixture f(R"({"artists":[{"id":"1","name":"Beatles, The"},{"id":"2","name":"Other"},)"
            R"({"id":"3","name":"The Beatles"},{"id":"4","name":"the beatles"}]})");
  auto id = search_artist(f.client, "The Beatles", 10s);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "3");
  const StandInRequest r = f.server.requests().front();
  EXPECT_EQ(r.path, "/ws/2/artist");
  // The article is dropped from the query only; the replies are still compared with the name asked
  // for.
  EXPECT_EQ(r.param("query"), "artist:\"Beatles\"");
  EXPECT_EQ(r.param("limit"), "10");
  EXPECT_EQ(r.param("fmt"), "json");
  EXPECT_EQ(r.query.back().first, "fmt");

  // The first match by name is final: its id is a number and not text, so the result is empty
  // instead of moving on to id 8.
  f.answer = R"({"artists":[{"id":7,"name":"The Beatles"},{"id":"8","name":"The Beatles"}]})";
  auto no_id = search_artist(f.client, "The Beatles", 10s);
  ASSERT_TRUE(no_id.has_value());
  EXPECT_FALSE(no_id->has_value());

  // A field of the wrong type in well-formed JSON counts as nothing found. The outer result still
  // holds a value, or the dereference here would not be valid.
  f.answer = R"({"artists":"nope"})";
  EXPECT_FALSE(search_artist(f.client, "The Beatles", 10s)->has_value());
  // A blank name finds nothing without a request, which the unchanged count proves.
  const std::size_t sent = f.server.count();
  EXPECT_FALSE(search_artist(f.client, "  ", 10s)->has_value());
  EXPECT_EQ(f.server.count(), sent);
}

TEST(MusicBrainz, RecordingChoice) {
  // Three matches of 200, 203 and 201.5 s with 3, 9 and 5 releases, and one
  // that does not match.
  Fixture f(R"j({"recordings":[
    {"id":"a","title":"Song","length":200000,"artist-credit":[{"name":"Band","artist":{"id":"art-a","name":"Band"}}],
     "releases":[{},{},{}],"first-release-date":"1971-01-01"},
    {"id":"b","title":"Song (Live)","length":203000,"artist-credit":[{"name":"X","artist":{"id":"art-b","name":"The Band"}}],
     "releases":[{},{},{},{},{},{},{},{},{}],"first-release-date":"1969-05-01","disambiguation":"live"},
    {"id":"c","title":"song","length":201500,"artist-credit":[{"name":"band","artist":{"name":"Band"}}],
     "releases":[{},{},{},{},{}],"first-release-date":"1970"},
    {"id":"d","title":"Other","length":201000,"artist-credit":[{"name":"Band"}],"releases":[{},{},{},{},{},{},{},{},{},{}]}
  ]})j");
  // Lengths up to 2 s away count as near, and among the near ones the most releases win. At 201.0
  // the matches are 1, 2 and 0.5 s off, so b wins with 9 releases. At 200.5 b is 2.5 s off and
  // drops out, and c beats a by 5 to 3. With 300.0 none is near, and b is still returned instead
  // of nothing.
  const struct {
    std::optional<double> secs;
    const char* id;
  } cases[] = {{201.0, "b"}, {200.5, "c"}, {300.0, "b"}, {std::nullopt, "b"}};
  for (const auto& c : cases) {
    // The trace shows -1 for the case without a length.
    SCOPED_TRACE(c.secs ? *c.secs : -1);
    auto hit = search_recording(f.client, "Band", "Song", c.secs, 10s);
    ASSERT_TRUE(hit.has_value());
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->id, c.id);
    // The year is the earliest among the matches and need not come from the chosen one: here 1970
    // is c's, even when b is the hit.
    EXPECT_EQ((*hit)->year, 1970);  // the live version's 1969 does not count
  }
  const StandInRequest r = f.server.requests().front();
  EXPECT_EQ(r.param("query"), "recording:\"Song\" AND artist:\"Band\"");
  EXPECT_EQ(r.param("limit"), "25");
  // The credit of b reads X, yet it matches through the artist's own name, The Band, which equals
  // Band without its article.
  EXPECT_EQ((*search_recording(f.client, "Band", "Song", 201.0, 10s))->artist_id, "art-b");

  // Both have one release and no length, so reply order decides. The credit has no artist object
  // and there is no release date, so the artist id and the year stay empty.
  f.answer = R"j({"recordings":[{"id":"x","title":"Song","artist-credit":[{"name":"Band"}],"releases":[{}]},
                               {"id":"y","title":"Song","artist-credit":[{"name":"Band"}],"releases":[{}]}]})j";
  auto tie = search_recording(f.client, "Band", "Song", std::nullopt, 10s);
  EXPECT_EQ((*tie)->id, "x");
  EXPECT_EQ((*tie)->artist_id, std::nullopt);
  EXPECT_EQ((*tie)->year, std::nullopt);
}

TEST(MusicBrainz, ErrorsAndMalformedAnswers) {
  // The body is cut off inside the array. That is a BadReply whose text gives the place where
  // parsing stopped, unlike the wrongly typed field in the artist search.
  Fixture f("{\"recordings\": [", 200);
  auto bad = search_recording(f.client, "Band", "Song", std::nullopt, 10s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, WebErrorKind::BadReply);
  EXPECT_NE(bad.error().text.find(" at line 1 column"), std::string::npos) << bad.error().text;

  // A 404 means the service has no such entry: a successful call with an empty result, not an
  // error.
  Fixture gone("", 404);
  auto none = artist_details(gone.client, kId, 10s);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An id that is not a UUID is never put into a path.
  EXPECT_FALSE(artist_details(gone.client, "../x?y#z", 10s)->has_value());
  EXPECT_FALSE(recording_details(gone.client, "nope", std::nullopt, 10s)->has_value());
  // Only the lookup with the valid id reached the server.
  EXPECT_EQ(gone.server.count(), 1u);
}

TEST(MusicBrainz, ArtistDetails) {
  // Covers trimming (the name), blank text read as absent (the disambiguation and the first
  // wikidata link), and the first usable link winning over a later one. A relation whose
  // target-type is a number is skipped without spoiling the rest.
  Fixture f(R"({"id":"x","name":" The Band ","type":"Group","country":"CA","disambiguation":"  ",
    "life-span":{"begin":"1967","end":"1977","ended":true},
    "relations":[
      {"target-type":"url","type":"wikidata","url":{"resource":"  "}},
      {"target-type":"url","type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q123"}},
      {"target-type":"url","type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q999"}},
      {"target-type":"artist","type":"member of band","direction":"backward","artist":{"name":"Robbie"},"begin":"1967","ended":true},
      {"target-type":"artist","type":"member of band","direction":"backward","artist":{"name":"Robbie"},"begin":"1983"},
      {"target-type":"artist","type":"member of band","direction":"backward","artist":{"name":"Levon"}},
      {"target-type":"artist","type":"member of band","direction":"forward","artist":{"name":"Elsewhere"}},
      {"target-type":7,"type":"member of band"}
    ]})");
  auto d = artist_details(f.client, kId, 10s);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ(f.server.requests().front().path, std::string("/ws/2/artist/") + kId);
  EXPECT_EQ(f.server.requests().front().param("inc"), "url-rels+artist-rels");
  // The id is the one asked for, not the x in the reply.
  EXPECT_EQ((*d)->id, kId);
  EXPECT_EQ((*d)->name, "The Band");
  EXPECT_EQ((*d)->kind, "Group");
  EXPECT_EQ((*d)->area, "CA");
  EXPECT_EQ((*d)->begin, "1967");
  EXPECT_EQ((*d)->end, "1977");
  EXPECT_TRUE((*d)->ended);
  EXPECT_EQ((*d)->disambiguation, std::nullopt);
  EXPECT_EQ((*d)->wikidata, "https://www.wikidata.org/wiki/Q123");
  // Robbie has two stints, 1967 and 1983, and only the first is kept. Elsewhere is a forward
  // relation, a band this artist belongs to, so it is no member.
  ASSERT_EQ((*d)->members.size(), 2u);
  EXPECT_EQ((*d)->members[0], (info::Member{"Robbie", "1967", std::nullopt, false}));
  // Without an end or an ended flag the member counts as current.
  EXPECT_EQ((*d)->members[1], (info::Member{"Levon", std::nullopt, std::nullopt, true}));
}

TEST(MusicBrainz, RecordingDetails) {
  // Writers come from the linked work: composer, lyricist and writer count, arranger does not, and
  // Ann is listed once for her two roles. Producers come from the recording itself, also without
  // repeats.
  Fixture f(R"({"id":"r","disambiguation":"demo",
    "releases":[{"date":"1999-01-01"},{"date":"1975"},{"date":"bad"}],
    "relations":[
      {"target-type":"artist","type":"producer","artist":{"name":"Pro"}},
      {"target-type":"artist","type":"producer","artist":{"name":"Pro"}},
      {"target-type":"url","type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q1"}},
      {"target-type":"work","type":"performance","work":{"relations":[
        {"target-type":"artist","type":"composer","artist":{"name":"Ann"}},
        {"target-type":"artist","type":"lyricist","artist":{"name":"Ann"}},
        {"target-type":"artist","type":"writer","artist":{"name":"Bo"}},
        {"target-type":"artist","type":"arranger","artist":{"name":"Cy"}},
        {"target-type":"url","type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q2"}}]}}
    ]})");
  auto d = recording_details(f.client, kId, "art", 10s);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ(f.server.requests().front().param("inc"), "artist-rels+work-rels+work-level-rels+url-rels+releases");
  EXPECT_EQ((*d)->writers, (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_EQ((*d)->producers, (std::vector<std::string>{"Pro"}));
  // The work's link is taken over the recording's own Q1, although Q1 comes first in the reply.
  EXPECT_EQ((*d)->wikidata, "https://www.wikidata.org/wiki/Q2");
  EXPECT_EQ((*d)->disambiguation, "demo");
  // The earliest readable release date wins: 1975 over 1999, with "bad" ignored.
  EXPECT_EQ((*d)->year, 1975);
  // The artist id is handed through from the argument; the reply has none.
  EXPECT_EQ((*d)->artist_id, "art");
}

}  // namespace
}  // namespace tavro_core::lookup::musicbrainz
