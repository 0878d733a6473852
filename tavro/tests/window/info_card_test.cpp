// The info card in the window: the bottom panel's card, the player card's
// block and the dialog, over a found answer and the states without one.

#include "harness.h"

#include "gui/app/info_card.h"

#include <algorithm>
#include <cmath>

namespace tavro_test {
namespace {

using namespace tavro::gui;
namespace fs = std::filesystem;

// The three UTF-8 bytes of "…"; labels are compared byte by byte, so the expected text carries
// them too.
const std::string kEllipsis = "\xE2\x80\xA6";

// Builds equal content afresh on each call, so a test can put one answer into the app and take its
// expected text from another, as the bio check does. It holds facts enough for a fourth row, and a
// wiki text and a link for both artist and song.
std::shared_ptr<const InfoAnswer> found_answer() {
  auto a = std::make_shared<InfoAnswer>();
  tavro_core::info::ArtistInfo artist;
  artist.name = "The Lanterns";
  artist.kind = "Group";
  artist.area = "Leeds";
  artist.begin = "1994";
  artist.about = "indie band";
  artist.members = {{"Ann", "1994", std::nullopt, true}, {"Bo", "1994", "1999", false}};
  // The sentence is 53 bytes, so the loop stops after eight copies, at 424 bytes. That is well
  // over the 270 the player card's test allows, so the short form has something to cut.
  std::string bio;
  while (bio.size() < 400) bio += "They played small rooms for years, then larger ones. ";
  artist.bio = tavro_core::info::Wiki{bio, "https://en.wikipedia.org/wiki/Lanterns"};
  artist.musicbrainz_url = "https://musicbrainz.org/artist/lanterns";
  a->info.artist = artist;
  tavro_core::info::SongInfo song;
  song.year = 1997;
  song.writers = {"Ann", "Bo"};
  song.producers = {"Cy"};
  song.story = tavro_core::info::Wiki{"Written on a train.", "https://en.wikipedia.org/wiki/Glow"};
  song.musicbrainz_url = "https://musicbrainz.org/recording/glow";
  a->info.song = song;
  return a;
}

class InfoCardWindow : public WindowHarness {
 protected:
  // An app with a track playing and its answer already found, filed under the same path. The track
  // gets a path and no title, which is why the song's title is later expected to be "Glow", the
  // file name without its extension.
  App playing(float w, float h) {
    App a = make_app({}, {});
    a.main_window = {w, h, std::nullopt, std::nullopt};
    tavro_core::engine::TrackInfo track;
    track.path = "/music/Glow.flac";
    a.now_playing = track;
    a.song_info.path = track.path;
    a.song_info.state = info_card::Found{found_answer()};
    return a;
  }

  // Whether some pixel inside the record's rectangle is close to the colour.
  bool drawn_in(const std::string& id, Color c) {
    const WidgetRecord* r = find(id);
    if (!r) return false;
    const auto& px = frame_pixels();
    const int w = frame_width();
    const int h = frame_height();
    // Clamped to the frame, so a rectangle partly outside it reads nothing beyond the buffer.
    // Layout coordinates serve as pixel coordinates here, which fits a ui_scale of 1.
    for (int y = std::max(0, static_cast<int>(r->rect.y)); y < std::min(h, static_cast<int>(r->rect.y + r->rect.h)); ++y) {
      for (int x = std::max(0, static_cast<int>(r->rect.x)); x < std::min(w, static_cast<int>(r->rect.x + r->rect.w)); ++x) {
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
        // A near match is enough, as drawn text has blended edges: a channel expected at 200
        // accepts 161 to 239. Alpha is not compared.
        if (std::abs(p[0] - c.r * 255.0f) < 40.0f && std::abs(p[1] - c.g * 255.0f) < 40.0f &&
            std::abs(p[2] - c.b * 255.0f) < 40.0f) {
          return true;
        }
      }
    }
    return false;
  }

  // For tests that edit the state in place through app(), which sends no message. The Ignore gives
  // the runtime one to handle, and after the two steps find() sees records drawn from the edited
  // state.
  void redraw() {
    runtime().sender().send(msg::Ignore{});
    step(2);
  }
};

TEST_F(InfoCardWindow, ThePanelShowsTheArtistThenTheSongInFullAndItsLinksOpen) {
  App a = playing(1024, 900);
  a.info_pane = true;
  a.lyrics_height = 400.0f;
  open(std::move(a));
  step();
  ASSERT_NE(find("info-pane-heading"), nullptr);
  EXPECT_EQ(find("info-pane-heading")->label, "ABOUT");
  ASSERT_NE(find("artist-name"), nullptr);
  EXPECT_EQ(find("artist-name")->label, "The Lanterns");
  EXPECT_TRUE(drawn_in("artist-name", palette::accent));
  // The full form: the whole bio, every fact, the story and both links.
  ASSERT_NE(find("artist-bio"), nullptr);
  EXPECT_EQ(find("artist-bio")->label, found_answer()->info.artist->bio->text);
  EXPECT_NE(find("artist-fact-3-label"), nullptr);
  EXPECT_EQ(find("song-title")->label, "Glow");  // no title tag: the file name
  EXPECT_NE(find("song-story"), nullptr);
  EXPECT_EQ(find("song-wiki")->label, "From Wikipedia \xE2\x86\x97");
  EXPECT_GT(find("song-title")->rect.y, find("artist-mb")->rect.y);

  // Empties the log, so the loop below sees just what the click gave.
  take_messages();
  click("artist-mb");
  bool opened = false;
  for (const auto& m : take_messages()) {
    if (const auto* link = message_as<msg::OpenLink>(m)) opened = link->url == "https://musicbrainz.org/artist/lanterns";
  }
  EXPECT_TRUE(opened);

  // The states without an answer: a line each.
  app().song_info.state = info_card::LookingUp{};
  redraw();
  EXPECT_EQ(find("artist-name"), nullptr);
  ASSERT_NE(find("info-pane-text"), nullptr);
  EXPECT_EQ(find("info-pane-text")->label, "Looking it up" + kEllipsis);
  // The answer is put back while the track is taken away: with nothing playing, a found answer
  // must not show.
  app().now_playing.reset();
  app().song_info.state = info_card::Found{found_answer()};
  redraw();
  EXPECT_EQ(find("info-pane-text")->label, "Nothing is playing.");
}

TEST_F(InfoCardWindow, ThePlayerCardShowsTheShortFormAndMoreOpensTheDialog) {
  App a = playing(1100, 800);
  a.card = true;
  a.card_info = true;
  open(std::move(a));
  step();
  ASSERT_NE(find("card-info-heading"), nullptr);
  ASSERT_NE(find("artist-bio"), nullptr);
  // A reference into the frame's records, so it is read before the next step draws a new frame.
  const std::string& bio = find("artist-bio")->label;
  EXPECT_TRUE(bio.ends_with(kEllipsis)) << bio;
  EXPECT_LT(bio.size(), 270u);
  EXPECT_EQ(find("artist-fact-3-label"), nullptr);  // three rows at most
  EXPECT_NE(find("artist-fact-2-label"), nullptr);
  EXPECT_EQ(find("song-story"), nullptr);
  EXPECT_EQ(find("song-wiki"), nullptr);
  EXPECT_NE(find("song-mb"), nullptr);

  click("card-info-more");
  EXPECT_TRUE(app().info_open);
  redraw();
  step(2);  // the box takes its content's height from the frame before
  ASSERT_NE(find("info-card"), nullptr);
  ASSERT_NE(find("info-card-heading"), nullptr);
  ASSERT_NE(find("info-close"), nullptr);
  EXPECT_EQ(find("info-close")->label, "\xC3\x97");
  // The box may be 560 high at most; the extra 1 leaves room for rounding.
  EXPECT_LE(find("info-card")->rect.h, 560.0f + 1.0f);
  // A press inside the box keeps it open; the close button shuts it.
  click("info-card-heading");
  EXPECT_TRUE(app().info_open);
  click("info-close");
  EXPECT_FALSE(app().info_open);
}

TEST_F(InfoCardWindow, TheDialogSaysWhatWentWrong) {
  App a = playing(960, 620);
  a.info_open = true;
  a.song_info.state = info_card::Trouble{"could not reach musicbrainz.org", true};
  open(std::move(a));
  step();
  ASSERT_NE(find("info-card-text"), nullptr);
  EXPECT_EQ(find("info-card-text")->label,
            "Trouble getting the info: could not reach musicbrainz.org. Trying again" + kEllipsis);
  // A press on the backdrop closes the card.
  move_to(5.0f, 5.0f);
  // The move is handled in a frame of its own, because button() places the press at the last known
  // cursor position.
  step();
  button(true);
  step();
  button(false);
  step();
  EXPECT_FALSE(app().info_open);
}

}  // namespace
}  // namespace tavro_test
