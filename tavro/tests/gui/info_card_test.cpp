/*
 * Checks what the song information card shows and when the app asks for that information. The
 * first tests call functions of info_card on plain values: the shortened bio, the fact rows and
 * the text for each state. The later ones drive an App, where request_song_info or a settings
 * message sends a Lookup through app.info_sender, and the test holds the receiving end. An
 * InfoArrived message then moves app.song_info from LookingUp to Found or Trouble, but only if its
 * path is the one asked for.
 */
#include "gui/app/info_card.h"

#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using tavro_core::info::FactRow;

// One character in three bytes. It is added after the cut, so a shortened bio can be 261
// characters long.
const std::string kEllipsis = "\xE2\x80\xA6";

std::shared_ptr<const InfoAnswer> answer(bool artist, bool song, std::optional<std::string> note = std::nullopt,
                                         bool pending = false) {
  auto a = std::make_shared<InfoAnswer>();
  if (artist) a->info.artist = tavro_core::info::ArtistInfo{.name = "Band"};
  // Present but without any facts. The card goes by whether a part is there, so this is enough to
  // count as a song found.
  if (song) a->info.song = tavro_core::info::SongInfo{};
  a->note = std::move(note);
  a->pending = pending;
  return a;
}

// Sets the track directly, with no message, so app.song_info still belongs to the song before
// until something asks anew.
void play(App& app, const fs::path& path, std::optional<std::string> title = std::nullopt) {
  tavro_core::engine::TrackInfo track;
  track.path = path;
  // Without a title the tags stay absent altogether, which is the case where the file name has to
  // serve.
  if (title) {
    track.tags.emplace();
    track.tags->title = std::move(title);
  }
  app.now_playing = std::move(track);
}

TEST(InfoCard, BioCut) {
  const std::string words = "Alpha beta, gamma. ";  // 19 characters
  std::string long_text;
  while (long_text.size() < 300) long_text += words;
  std::string accents;
  // 522 bytes in all. The first 520 are exactly 260 characters and are shown whole; with the last
  // one added, the cut has to fall between characters and not inside one.
  for (int i = 0; i < 261; ++i) accents += "\xC3\xA9";  // 261 two-byte characters
  struct Row {
    const char* name;
    std::string bio;
    std::string shown;
  };
  // For "words", thirteen rounds of 19 characters make 247, and "Alpha beta," brings that to 258,
  // so the last blank within the first 260 is at index 258. Cutting there and dropping the comma
  // leaves 257. In "trailing marks dropped" the cut falls at 248, and the three marks before it go
  // too, leaving 245.
  const Row rows[] = {
      {"260 shown whole", std::string(260, 'a'), std::string(260, 'a')},
      {"261 without a blank", std::string(261, 'a'), std::string(260, 'a') + kEllipsis},
      // 261 characters: the blank at 250 is the last within the first 260.
      {"261 cut at the last blank", std::string(250, 'a') + " " + std::string(10, 'b'),
       std::string(250, 'a') + kEllipsis},
      {"trailing marks dropped", std::string(245, 'a') + ",.;" + " " + std::string(12, 'b'),
       std::string(245, 'a') + kEllipsis},
      // The last blank within 260 follows "beta,", whose comma goes.
      {"words", long_text, long_text.substr(0, 257) + kEllipsis},
      {"characters, not bytes", accents.substr(0, 520), accents.substr(0, 520)},
      {"cut at a character", accents, accents.substr(0, 520) + kEllipsis},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(info_card::short_bio(row.bio), row.shown);
  }
}

TEST(InfoCard, CompactFactsShowThreeRows) {
  const std::vector<FactRow> rows = {{"Type", "Group"}, {"From", "Here"}, {"Active", "1990"}, {"Members", "A"},
                                     {"Earlier members", "B"}};
  const auto compact = info_card::shown_rows(rows, true);
  // Has to stop the test on failure, since the next line reads the third row.
  ASSERT_EQ(compact.size(), 3u);
  EXPECT_EQ(compact[2].label, "Active");
  EXPECT_EQ(info_card::shown_rows(rows, false), rows);
  // A list shorter than the limit is neither padded nor read past its end.
  EXPECT_EQ(info_card::shown_rows({rows[0]}, true).size(), 1u);
}

TEST(InfoCard, StateTexts) {
  using namespace info_card;
  struct Row {
    const char* name;
    InfoCardState state;
    bool playing;
    bool online;
    std::optional<std::string> text;
  };
  // The first row has a full answer but nothing playing, so the playing flag outweighs the state.
  // An empty answer reads differently with lookups off, since more might be found online. Once
  // either part is there no text is shown, even offline.
  const Row rows[] = {
      {"an answer for the last song", Found{answer(true, true)}, false, true, "Nothing is playing."},
      {"nothing asked", NothingPlaying{}, true, true, "Nothing is playing."},
      {"looking", LookingUp{}, true, true, "Looking it up" + kEllipsis},
      {"nothing found", Found{answer(false, false)}, true, true, "Nothing found about this song or its artist."},
      {"nothing found offline", Found{answer(false, false)}, true, false,
       "Nothing found yet (looking it up online is off in Settings)."},
      {"an artist", Found{answer(true, false)}, true, false, std::nullopt},
      {"a song", Found{answer(false, true)}, true, true, std::nullopt},
      {"retrying", Trouble{"could not reach x", true}, true, true,
       "Trouble getting the info: could not reach x. Trying again" + kEllipsis},
      {"later", Trouble{"could not reach x", false}, true, true,
       "Trouble getting the info: could not reach x. Tavro will try again later."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(state_text(row.state, row.playing, row.online), row.text);
    // The card shows a text or an answer, never both: in each row the answer is there exactly when
    // a song plays and there is no text.
    EXPECT_EQ(shown_answer(row.state, row.playing) != nullptr, row.playing && !row.text);
  }
}

TEST(InfoCard, SongTitleIsTheTitleTagElseTheFileName) {
  App app = make_app({}, {});
  EXPECT_EQ(info_card::now_playing(app), "");
  // The folder has a dot as well; only the extension of the file name may be cut.
  play(app, "/music/a.b/Song name.flac");
  EXPECT_EQ(info_card::now_playing(app), "Song name");
  play(app, "/music/x.flac", "Real title");
  EXPECT_EQ(info_card::now_playing(app), "Real title");
}

TEST(InfoCard, AnswersTakeTheirStateOnlyForTheSongAsked) {
  App app = make_app({}, {});
  play(app, "/music/one.flac");
  app.song_info.path = fs::path("/music/one.flac");
  app.song_info.state = info_card::LookingUp{};
  struct Row {
    const char* name;
    fs::path path;
    std::shared_ptr<const InfoAnswer> answer;
    // An index into the variant: 1 is LookingUp, 2 Found and 3 Trouble. Reordering the
    // alternatives means changing these numbers.
    int state;  // the InfoCardState alternative after it
  };
  // A note becomes Trouble only when neither part was found; beside an artist it leaves the state
  // at Found. With no note and no parts, the pending flag decides between still looking and
  // nothing found.
  const Row rows[] = {
      {"another song's answer is dropped", "/music/two.flac", answer(true, true), 1},
      {"a note and nothing else is the trouble", "/music/one.flac", answer(false, false, "busy", true), 3},
      {"still looking", "/music/one.flac", answer(false, false, std::nullopt, true), 1},
      {"parts with a note are shown", "/music/one.flac", answer(true, false, "busy"), 2},
      {"nothing found", "/music/one.flac", answer(false, false), 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set back for each row, because two rows expect the state to stay LookingUp and would
    // otherwise see what the row before left.
    app.song_info.state = info_card::LookingUp{};
    update(app, msg::InfoArrived{row.path, row.answer});
    EXPECT_EQ(static_cast<int>(app.song_info.state.index()), row.state);
  }
  update(app, msg::InfoArrived{"/music/one.flac", answer(false, false, "busy", true)});
  const auto* trouble = std::get_if<info_card::Trouble>(&app.song_info.state);
  ASSERT_NE(trouble, nullptr);
  EXPECT_EQ(trouble->error, "busy");
  // The error is the answer's note, and retrying follows its pending flag.
  EXPECT_TRUE(trouble->retrying);
}

TEST(InfoCard, TurningLookupsOnAsksAgainOnlyAfterNothingWasFound) {
  App app = make_app({}, {});
  auto [tx, rx] = tavro_core::base::channel<InfoRequest>();
  app.info_sender = std::move(tx);
  app.info_open = true;
  play(app, "/music/one.flac");
  struct Case {
    const char* name;
    std::shared_ptr<const InfoAnswer> shown;
    bool asks;
  };
  const Case cases[] = {
      {"nothing found", answer(false, false), true},
      {"no answer", nullptr, true},
      {"artist found", answer(true, false), false},
      {"song found", answer(false, true), false},
  };
  for (const auto& c : cases) {
    // Empties the channel, so a request left from the case before is not counted in this one.
    while (rx.try_recv()) {
    }
    // Switched off first, so that the message below really turns lookups on.
    app.prefs.info_online = false;
    app.song_info = SongInfoState{fs::path("/music/one.flac"), info_card::Found{c.shown}};
    update(app, msg::SetInfoOnline{true});
    std::vector<info::Lookup> sent;
    while (auto r = rx.try_recv()) {
      if (auto* l = std::get_if<info::Lookup>(&*r)) sent.push_back(*l);
    }
    if (c.asks) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_TRUE(sent[0].online) << c.name;
      EXPECT_TRUE(std::holds_alternative<info_card::LookingUp>(app.song_info.state)) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
      // A part already found stays on show and is not replaced by the looking-up text.
      EXPECT_TRUE(std::holds_alternative<info_card::Found>(app.song_info.state)) << c.name;
    }
  }
}

TEST(InfoCard, RequestsGoOutOncePerSongWhileSomethingShowsThem) {
  App app = make_app({}, {});
  app.prefs.info_online = true;
  auto [tx, rx] = tavro_core::base::channel<InfoRequest>();
  app.info_sender = std::move(tx);
  // Each call drains the channel and so reports only the lookups sent since the last call;
  // requests of other kinds are dropped.
  auto sent = [&rx] {
    std::vector<info::Lookup> got;
    while (auto r = rx.try_recv()) {
      if (auto* l = std::get_if<info::Lookup>(&*r)) got.push_back(*l);
    }
    return got;
  };

  play(app, "/music/one.flac");
  request_song_info(app);  // nothing shows information
  EXPECT_TRUE(sent().empty());
  // The path stays unset, so the song does not count as asked and can still be requested once the
  // card opens.
  EXPECT_FALSE(app.song_info.path);

  app.card_info = true;  // the card's block, with the card not shown
  request_song_info(app);
  EXPECT_TRUE(sent().empty());

  app.info_open = true;
  request_song_info(app);
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, fs::path("/music/one.flac"));
  EXPECT_TRUE(got[0].online);
  EXPECT_TRUE(std::holds_alternative<info_card::LookingUp>(app.song_info.state));
  // The same song again: its path is already recorded, so nothing more is sent.
  request_song_info(app);
  EXPECT_TRUE(sent().empty());

  app.info_open = false;
  // The pane alone is enough to ask, with the card closed.
  app.info_pane = true;
  play(app, "/music/two.flac");
  request_song_info(app);
  EXPECT_EQ(sent().size(), 1u);

  app.now_playing.reset();
  request_song_info(app);
  // Clearing the path as well lets the same song be asked for again if it is played later.
  EXPECT_FALSE(app.song_info.path);
  EXPECT_TRUE(std::holds_alternative<info_card::NothingPlaying>(app.song_info.state));

  // The thread has ended: the card says so at once and nothing is retried.
  { auto gone = std::move(rx); }
  // The block above moved rx into a local that ended at once, which closes the channel. sent()
  // refers to the moved-from rx, so it is not called from here on.
  play(app, "/music/three.flac");
  request_song_info(app);
  const auto* trouble = std::get_if<info_card::Trouble>(&app.song_info.state);
  ASSERT_NE(trouble, nullptr);
  EXPECT_EQ(trouble->error, "the info thread is not running");
  EXPECT_FALSE(trouble->retrying);
  // The failed send gives up the sender too, so it is not tried again.
  EXPECT_FALSE(app.info_sender);
  EXPECT_EQ(info_card::state_text(app.song_info.state, true, true),
            "Trouble getting the info: the info thread is not running. Tavro will try again later.");
}

}  // namespace
}  // namespace tavro::gui
