// The frame's size rules and texts, as tables.

#include "gui/app/app.h"
#include "gui/app/overlay.h"
#include "gui/app/sizes.h"
#include "gui/views/card_layout.h"
#include "gui/views/main_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavro::gui {
namespace {

// Runs tables of cases through the pure functions that size the window's parts and build its
// texts, with the arithmetic noted beside many rows. The size tests cover both directions: from a
// stored split or height to pixels, and from a pointer position back to the value to store. Cases
// that need an `App` build their own and set its fields directly, so no window is opened and no
// test depends on another. Failure messages add an input of the row where the expected value alone
// would not identify it.
TEST(Sizes, VerticalSizesOfTheStandardLayout) {
  struct Case {
    float height, vis, lyrics_height;
    bool lyrics, info, compact;
    float visual, panel;
  } cases[] = {
      {620, 140, 220, false, false, false, 140, 0},  // 620 − 380 leaves room for all 140
      {500, 140, 200, true, false, false, 0, 110},   // 500 − 380 − 210 < 48: no visual; panel 500 − 380 − 10
      {400, 140, 200, true, false, false, 0, 0},     // panel 10 is below 48: gone
      {800, 47, 220, false, false, false, 0, 0},     // 47 is below 48
      {800, 100, 220, false, true, false, 100, 220}, // the info pane alone reserves the panel too
      {900, 140, 220, true, true, false, 140, 220},
      {700, 140, 220, true, false, false, 0, 220},   // 700 − 380 − 230 = 90 ≥ 48 … but min(140, 90) = 90
      {620, 140, 220, true, false, true, 0, 0},      // compact: nothing
      {0, 140, 220, true, false, false, 0, 0},
  };
  // These two lines replace the values written in the seventh row before the loop reads it. They
  // find it by index, so a row added above it means changing the 6 as well.
  cases[6].visual = 90;
  cases[6].panel = 220;  // 700 − 380 − 90 − 10 = 220
  for (const Case& c : cases) {
    // A fresh `App` for each row keeps the flags and heights of one case from leaking into the
    // next.
    App app;
    app.main_window.height = c.height;
    app.vis_height = c.vis;
    app.lyrics_height = c.lyrics_height;
    app.lyrics = c.lyrics;
    app.info_pane = c.info;
    app.compact = c.compact;
    // The visual is settled first, after 380 and, if a panel is wanted, its height plus 10 are set
    // aside. The panel then gets what is left. With height 900 the visual could have 900 − 380 −
    // 230 = 290, so it keeps its 140, and the panel's 370 is cut to the 220 asked for. Either part
    // vanishes when it would be lower than 48.
    const sizes::Vertical v = sizes::vertical(app);
    EXPECT_EQ(v.visual, c.visual) << c.height << " " << c.vis;
    EXPECT_EQ(v.panel, c.panel) << c.height << " " << c.vis;
  }
}

TEST(Sizes, SharePortions) {
  struct Case {
    float share;
    std::uint16_t a, b;
  } cases[] = {
      {0.25f, 250, 750}, {0.0005f, 1, 999}, {0.0f, 1, 1000}, {1.0f, 1000, 1},
      {0.2f, 200, 800}, {-3.0f, 1, 4000}, {std::numeric_limits<float>::quiet_NaN(), 1, 1},
  };
  for (const Case& c : cases) {
    // Each portion is computed by itself and raised to at least 1, so the two need not add up to
    // 1000: a share of 0 gives 1 and 1000. The share is not limited to 0–1 first, which is why −3
    // gives (1 + 3) × 1000 = 4000 for the second portion.
    const auto [a, b] = sizes::share_portions(c.share);
    EXPECT_EQ(a, c.a) << c.share;
    EXPECT_EQ(b, c.b) << c.share;
  }
}

TEST(Sizes, CardExtent) {
  struct Case {
    PanePosition side;
    float w, h, split, extent;
  } cases[] = {
      {PanePosition::Left, 1000, 700, 0.1f, 330},          // 0.15 × 984 is below the 330 minimum
      {PanePosition::Left, 300, 700, 0.4f, 276},           // 300 − 16 − 8: below the minimum
      {PanePosition::Right, 1000, 700, 0.5f, 492},         // 0.5 × 984
      {PanePosition::Right, 1000, 700, 0.95f, 836.4f},     // clamped to 0.85
      {PanePosition::Top, 1000, 700, 0.1f, 235},           // top's minimum
      {PanePosition::Bottom, 1000, 700, 0.6f, 410.4f},     // 0.6 × 684
      {PanePosition::Bottom, 1000, 200, 0.6f, 176},        // 184 − 8
      {PanePosition::Left, 10, 700, 0.4f, 0},              // never negative
  };
  for (const Case& c : cases) {
    // The split is limited to 0.15–0.85 and applied to the side that matters, width for left and
    // right, height for top and bottom, after 16 is taken off. The minimum is applied next and the
    // available room last, so the room wins: at height 200, 0.6 × 184 = 110.4 is raised to 235 and
    // then cut to 176.
    EXPECT_FLOAT_EQ(sizes::card_extent(c.side, Size{c.w, c.h}, c.split), c.extent) << c.w << " " << c.split;
  }
}

TEST(Sizes, LyricsBesideTheCard) {
  struct Case {
    PanePosition side;
    float w, h, split, share, lw, lh;
  } cases[] = {
      // (700 − 16) × 0.65 − 10; 984 − max(393.6, 330) − 8
      {PanePosition::Left, 1000, 700, 0.4f, 0.35f, 582.4f, 434.6f},
      {PanePosition::Right, 1000, 700, 0.1f, 0.0f, 646, 674},
      // (684 × 0.6) × 0.65 − 10; the full width
      {PanePosition::Top, 1000, 700, 0.4f, 0.35f, 984, 256.76f},
      {PanePosition::Left, 300, 100, 0.4f, 0.85f, 0, 2.6f},
  };
  for (const Case& c : cases) {
    // The lyrics get what the card leaves over, so this must agree with `card_extent`. In the
    // second row the card is raised to its minimum, leaving 984 − 330 − 8 = 646. In the last row
    // the card takes 276 of 284, and the 8 between them leaves a width of 0.
    const Size s = sizes::card_lyrics_size(c.side, Size{c.w, c.h}, c.split, c.share);
    EXPECT_NEAR(s.width, c.lw, 1e-3) << c.w;
    EXPECT_NEAR(s.height, c.lh, 1e-3) << c.h;
  }
}

TEST(Sizes, CardSplitDrag) {
  struct Case {
    PanePosition side;
    Point at;
    float split;
  } cases[] = {
      {PanePosition::Left, {500, 0}, 0.5f},   // (500 − 8) / 984
      {PanePosition::Left, {0, 0}, 0.15f},    // far left
      {PanePosition::Left, {1000, 0}, 0.85f},
      {PanePosition::Right, {0, 0}, 0.85f},   // the right side counts from the right
      {PanePosition::Right, {1000, 0}, 0.15f},
      {PanePosition::Top, {0, 350}, 0.5f},    // (350 − 8) / 684
      {PanePosition::Bottom, {0, 700}, 0.15f},
  };
  for (const Case& c : cases) {
    // This is the way back from `card_extent`: x 500 gives a split of 0.5, which makes a card 492
    // wide, and counted from the 8 at the edge it ends at 500 again, under the pointer. Positions
    // beyond the ends stop at 0.15 and 0.85.
    EXPECT_NEAR(sizes::card_split_at(c.side, c.at, Size{1000, 700}), c.split, 1e-3) << c.at.x << "," << c.at.y;
  }
}

TEST(Sizes, PanelDrags) {
  // The bottom panel: room 200, started at 150 from y 300.
  EXPECT_EQ(sizes::panel_height_at(200, 320, 150, 300), std::optional<float>(170));
  // The height is the one at the start plus the distance moved, 150 + 100 = 250, then cut to the
  // room.
  EXPECT_EQ(sizes::panel_height_at(200, 400, 150, 300), std::optional<float>(200));  // the room is the limit
  EXPECT_EQ(sizes::panel_height_at(200, 190, 150, 300), std::optional<float>(48));   // 40: raised to 48
  EXPECT_EQ(sizes::panel_height_at(200, 174, 150, 300), std::optional<float>(48));   // 24 exactly still shows
  // No value means hiding the panels, which differs from any height. The limit is half of the 48
  // minimum, so between 24 and 48 the panel holds at 48 before it disappears.
  EXPECT_EQ(sizes::panel_height_at(200, 173, 150, 300), std::nullopt);               // 23 hides the panels
  // The lyrics/info split over a 1016-wide window.
  EXPECT_FLOAT_EQ(sizes::lyrics_split_at(600, 0.5f, 500, 1016), 0.6f);
  // The pointer moved −500 of 1000 (the width less 16), so 0.5 would become 0. The split stays
  // within 0.2 and 0.8, so neither side can be dragged away.
  EXPECT_FLOAT_EQ(sizes::lyrics_split_at(0, 0.5f, 500, 1016), 0.2f);
  EXPECT_FLOAT_EQ(sizes::lyrics_split_at(1016, 0.5f, 0, 1016), 0.8f);
  // The visual's share of the card's other side.
  EXPECT_NEAR(sizes::card_vis_share_at(168.4f, 0.35f, 100, Size{1000, 700}, PanePosition::Left, 0.4f), 0.45f, 1e-4);
  // 0.35 − 200 / 684 is about 0.058. A share that small becomes 0 instead of being raised to the
  // minimum.
  EXPECT_EQ(sizes::card_vis_share_at(0, 0.35f, 200, Size{1000, 700}, PanePosition::Left, 0.4f), 0.0f);  // below 0.08
  EXPECT_EQ(sizes::card_vis_share_at(700, 0.35f, 0, Size{1000, 700}, PanePosition::Left, 0.4f), 0.85f);
  // On top the other side is only (1 − split) of the height: 684 × 0.5.
  EXPECT_NEAR(sizes::card_vis_share_at(134.2f, 0.35f, 100, Size{1000, 700}, PanePosition::Top, 0.5f), 0.45f, 1e-4);
}

TEST(Sizes, ZoomSteps) {
  float z = 1.0f;
  for (int i = 0; i < 10; ++i) z = sizes::zoom_after(z, 1);
  // Exact equality holds because the result is brought back to a tenth at every step. Merely
  // adding 0.1f ten times would let rounding errors pile up.
  EXPECT_EQ(z, 2.0f);
  EXPECT_EQ(sizes::zoom_after(1.0f, 1), 1.1f);
  for (int i = 0; i < 10; ++i) z = sizes::zoom_after(z, 1);
  EXPECT_EQ(z, 2.5f);
  EXPECT_EQ(sizes::zoom_after(0.7f, -1), 0.7f);
  EXPECT_EQ(sizes::zoom_after(1.3f, -1), 1.2f);
  // A direction of 0 resets the zoom to 1.0, whatever it was.
  EXPECT_EQ(sizes::zoom_after(2.3f, 0), 1.0f);
  // Down from 2.0 in ten steps lands on 1.0 again, not next to it.
  z = 2.0f;
  for (int i = 0; i < 10; ++i) z = sizes::zoom_after(z, -1);
  EXPECT_EQ(z, 1.0f);
}

TEST(Sizes, SideWords) {
  for (const PanePosition p : {PanePosition::Left, PanePosition::Right, PanePosition::Top, PanePosition::Bottom}) {
    EXPECT_EQ(pane_position_from(pane_position_word(p)), p);
  }
  // An unknown or empty word falls back to the left side instead of failing.
  EXPECT_EQ(pane_position_from("middle"), PanePosition::Left);
  EXPECT_EQ(pane_position_from(""), PanePosition::Left);
}

TEST(CardTexts, SoundLineAndKeys) {
  tavro_core::radio::Profile p;
  p.bpm = 121.6f;
  p.key = 9;
  p.major = false;
  p.brightness = 40.4f;
  p.energy = 72.5f;
  p.dynamics = 8.0f;
  // Numbers are rounded to whole ones: 121.6 becomes 122 and 40.4 becomes 40. The half in 72.5
  // goes to the even neighbour, 72. The key counts semitones from C, so 9 is A.
  EXPECT_EQ(sound_line(p), "122 BPM \xC2\xB7 A minor \xC2\xB7 bright 40% \xC2\xB7 energy 72% \xC2\xB7 dynamics 8%");
  p.bpm = 0.0f;
  p.key = 13;  // modulo 12
  p.major = true;
  // The length counts bytes, not characters: the middle dot takes two, so 8 + 2 + 1 + 8 = 19.
  EXPECT_EQ(sound_line(p).substr(0, 19), "no beat \xC2\xB7 C# major");
  const char* names[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
  // Going through 24 keys passes the table twice, which checks the wrap at 12 for every name.
  for (unsigned k = 0; k < 24; ++k) EXPECT_EQ(key_name(k), names[k % 12]);
}

TEST(CardTexts, NextUpLine) {
  using tavro_core::RepeatMode;
  const std::filesystem::path a = "/music/a.flac", b = "/music/b.flac";
  struct Case {
    NextUp next;
    std::optional<std::string> line;
  } cases[] = {
      {{std::nullopt, b, "b.flac", RepeatMode::Off, false, ""}, std::nullopt},
      {{a, a, "a.flac", RepeatMode::One, false, ""}, "Repeating this song"},  // a one-song queue on repeat one
      {{a, a, "a.flac", RepeatMode::All, false, ""}, "Next: a.flac"},
      {{a, b, "Artist \xE2\x80\x94 B", RepeatMode::One, false, ""}, "Next: Artist \xE2\x80\x94 B"},
      {{a, std::nullopt, "", RepeatMode::Off, false, ""}, "This is the last song in the list"},
      {{a, std::nullopt, "", RepeatMode::Off, true, "Radio \xC2\xB7 a"}, "Next: finding more songs like this\xE2\x80\xA6"},
      {{a, std::nullopt, "", RepeatMode::Off, true, "Radio \xC2\xB7 "}, "Next: finding more songs like this\xE2\x80\xA6"},
      {{a, std::nullopt, "", RepeatMode::Off, true, "Mixtape"}, "This is the last song in the list"},
      {{a, std::nullopt, "", RepeatMode::Off, false, "Radio \xC2\xB7 a"}, "This is the last song in the list"},
  };
  // Without a current song there is no line, even if a next one is known. "Repeating" needs both
  // repeat one and a next song equal to the current one; otherwise the next song is named. At the
  // end of the list, the promise of more songs needs the flag and a queue name that starts with
  // the radio prefix; either alone is not enough.
  for (const Case& c : cases) EXPECT_EQ(next_up_line(c.next), c.line) << c.next.queue_name;
}

TEST(CardTexts, DownloadingText) {
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/cache/song.flac", "Downloading song\xE2\x80\xA6"},
      {"/cache/a.b.mp3", "Downloading a.b\xE2\x80\xA6"},
      {"/cache/.hidden", "Downloading .hidden\xE2\x80\xA6"},
      {"/cache/..", "Downloading ..\xE2\x80\xA6"},
      {"/cache/plain", "Downloading plain\xE2\x80\xA6"},
      {"/cache/caf\xE9.ogg", "Downloading caf\xEF\xBF\xBD\xE2\x80\xA6"},  // not text: a replacement character
  };
  // Only the last extension is dropped, and a leading dot does not start one, so `.hidden` stays
  // whole. The lone byte E9 is not valid UTF-8 and is replaced, so the text can still be shown.
  for (const Case& c : cases) EXPECT_EQ(downloading_text(std::filesystem::path(c.path)), c.text) << c.path;
  EXPECT_EQ(downloading_text(App{}), std::nullopt);  // no player
}

TEST(OverlayTexts, SoundCardText) {
  const SoundState asking = sound::Asking{}, not_analysed = sound::NotAnalysed{}, none = sound::NoServer{},
                   failed = sound::Failed{"timed out"}, ready = sound::Ready{};
  // A missing state reads the same as a question still under way, so the card has a text before
  // any answer is stored.
  EXPECT_EQ(sound_card_text(nullptr), std::optional<std::string>("Asking the server\xE2\x80\xA6"));
  EXPECT_EQ(sound_card_text(&asking), std::optional<std::string>("Asking the server\xE2\x80\xA6"));
  EXPECT_EQ(sound_card_text(&not_analysed), std::optional<std::string>("The server has not analysed this song yet."));
  EXPECT_EQ(sound_card_text(&none),
            std::optional<std::string>("Only songs your server has can be analysed (set one up in Settings)."));
  EXPECT_EQ(sound_card_text(&failed), std::optional<std::string>("Could not ask the server: timed out"));
  // No text means there is a result to show instead of a message.
  EXPECT_EQ(sound_card_text(&ready), std::nullopt);
}

TEST(OverlayTexts, SoundCardTitleAndPromptRule) {
  EXPECT_EQ(sound_card_title("/m/x.flac", std::string("Nina"), std::string("Song")), "Nina \xE2\x80\x94 Song");
  // An empty artist counts as a missing one, so the title does not begin with a stray dash.
  EXPECT_EQ(sound_card_title("/m/x.flac", std::string(""), std::string("Song")), "Song");
  EXPECT_EQ(sound_card_title("/m/x.flac", std::nullopt, std::string("Song")), "Song");
  EXPECT_EQ(sound_card_title("/m/track.one.flac", std::nullopt, std::nullopt), "track.one");

  Prompt p{"New playlist", "", std::nullopt, "Create", true};
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"", false}, {"   ", false}, {"\t\n", false}, {"a", true}, {"  a  ", true}};
  for (const Case& c : cases) {
    p.value = c.value;
    // Spaces, tabs and line breaks alone count as no input, while blanks around real text do no
    // harm.
    EXPECT_EQ(prompt_ok_enabled(p), c.ok) << '"' << c.value << '"';
  }
  // A prompt without an input field only asks for confirmation, so the empty value no longer
  // blocks the button.
  p.has_input = false;
  p.value = "";
  EXPECT_TRUE(prompt_ok_enabled(p));
}

TEST(OverlayTexts, Precedence) {
  App app;
  EXPECT_EQ(overlay_kind(app), OverlayKind::None);
  // The states are added and never cleared, so each check runs with the earlier ones still set.
  // That is what proves the order: the sound card covers the prompt, and the prompt covers the
  // info card.
  app.info_open = true;
  EXPECT_EQ(overlay_kind(app), OverlayKind::InfoCard);
  app.prompt = Prompt{"Name", "", std::nullopt, "OK", true};
  EXPECT_EQ(overlay_kind(app), OverlayKind::Prompt);
  app.sound_card = SoundCard{"/m/a.flac", "a"};
  EXPECT_EQ(overlay_kind(app), OverlayKind::SoundCard);
}

}  // namespace
}  // namespace tavro::gui
