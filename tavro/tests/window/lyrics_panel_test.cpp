// The lyrics panel in the window: a song with a ".lrc" file beside it played
// by a real engine, its lyrics found by a real tavro-lyrics, the current
// line drawn in the accent colour in the middle row, and clicks that seek
// the engine and shift the timing.

#include "engine/handle.h"
#include "gui/platform/audio_output.h"
#include "gui/views/lyrics_panel.h"
#include "gui/workers/lyrics.h"
#include "harness.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavro_test {
namespace {

using namespace tavro::gui;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pixels of the accent colour inside the rectangle, and the rows they span.
struct Lit {
  int count = 0;
  int top = 1 << 30;
  int bottom = -1;
};

class LyricsInWindow : public WindowHarness {
 protected:
  Lit accent_in(Rect r) {
    const auto& px = frame_pixels();
    const int w = frame_width();
    Lit lit;
    for (int y = std::max(static_cast<int>(r.y), 0); y < static_cast<int>(r.y + r.h) && y < frame_height(); ++y) {
      for (int x = std::max(static_cast<int>(r.x), 0); x < static_cast<int>(r.x + r.w) && x < w; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        if (px[i] > 200 && px[i + 1] > 120 && px[i + 1] < 220 && px[i + 2] < 60) {
          ++lit.count;
          lit.top = std::min(lit.top, y);
          lit.bottom = std::max(lit.bottom, y);
        }
      }
    }
    return lit;
  }

  // The window's copy of the engine's status, as a tick takes it.
  void tick() {
    app().status = app().player->engine().status();
    step();
  }

  // Steps until `done`, for at most `limit`.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      tick();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::int64_t engine_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(app().player->engine().status().position).count();
  }
};

TEST_F(LyricsInWindow, CurrentLineInTheMiddleRowAndClicksSeek) {
  ScopedEnv audio;
  audio.set("SDL_AUDIODRIVER", "dummy");
  const fs::path tone = tmp_ / "tone.wav";
  const fs::path song = tmp_ / "music/song.flac";
  fs::create_directories(song.parent_path());
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + tone.string() + "' synth 40 sine 440 vol 0.1 2>/dev/null").c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + tone.string() +
                         "' -metadata title=Lines -metadata artist=Tester '" + song.string() + "'")
                            .c_str()),
            0);
  std::ofstream(tmp_ / "music/song.lrc") << "[ar:Tester]\n[00:01.00]one\n[00:05.00]two\n[00:10.00]three\n"
                                            "[00:12.00]\n[00:15.00]four\n[00:20.00]five\n[00:25.00]six\n";

  auto started = tavro_core::engine::start_engine(open_audio_output);
  ASSERT_TRUE(started) << started.error();
  App initial = make_app({}, {});
  initial.lyrics = true;
  initial.player.emplace(std::move(started->handle));
  initial.player->queue().push_path(song);
  open(std::move(initial));
  app().lyrics_sender = workers::start_lyrics_thread(default_spawn(), app().workers, tmp_ / "library.db", {},
                                                     runtime().sender(), "http://127.0.0.1:9");
  ASSERT_TRUE(app().lyrics_sender);
  std::thread bridge([events = std::move(started->events), sender = runtime().sender()]() mutable {
    while (auto e = events.recv()) {
      sender.send(msg::EngineEvent{std::make_shared<const tavro_core::engine::EngineEvent>(std::move(*e))});
    }
  });

  key(SDLK_b, true);
  text("b");
  key(SDLK_b, false);
  ASSERT_TRUE(wait_for([&] { return find("lyric-line-1") != nullptr; })) << "the lyrics arrived and are drawn";
  EXPECT_NE(find("lyrics-earlier"), nullptr);
  EXPECT_EQ(find("lyrics-wrong"), nullptr) << "the song's own file is not reported";
  EXPECT_EQ(find("lyrics-source")->label, "From the song's .lrc file");
  EXPECT_EQ(find("lyrics-offset")->label, "on time");

  // A click on "three" seeks the engine to 10 s; the line then sits in the
  // middle row in the accent colour, larger than its neighbours.
  app().player->engine().pause();
  click("lyric-line-2");
  ASSERT_TRUE(wait_for([&] { return std::llabs(engine_ms() - 10'000) < 200; })) << engine_ms();
  ASSERT_TRUE(wait_for([&] {
    const auto* r = find("lyric-line-2");
    return r && find("lyric-line-0") && r->rect.y > find("lyric-line-0")->rect.y + 1.0f;
  }));
  const Rect lines = find("lyrics-lines")->rect;
  const WidgetRecord current = *find("lyric-line-2");
  EXPECT_EQ(current.label, "three");
  // Row floor(n / 2) of the n rows centred in the lines' area.
  const float pitch = current.rect.h;
  const float height = find("lyrics")->rect.h;
  const auto rows = static_cast<std::size_t>(std::max(1.0f, std::floor((height - lyrics::kFrameRoom) / pitch)));
  ASSERT_GE(rows, 3u);
  const float top = lines.y + (lines.h - static_cast<float>(rows) * pitch) / 2.0f;
  EXPECT_NEAR(current.rect.y, top + static_cast<float>(rows / 2) * pitch, 1.0f) << "the middle row";
  EXPECT_NEAR(find("lyric-line-1")->rect.y, current.rect.y - pitch, 1.0f);
  const Lit now = accent_in(current.rect);
  EXPECT_GT(now.count, 20) << "drawn in the accent colour";
  const WidgetRecord before = *find("lyric-line-1");
  EXPECT_EQ(accent_in(before.rect).count, 0) << "an earlier line is not";
  // The empty line after it shows the note.
  ASSERT_NE(find("lyric-line-3"), nullptr);
  EXPECT_EQ(find("lyric-line-3")->label, "\xE2\x99\xAA");

  // "Earlier" once: the line at 10 s is current from 9.5 s, and a click on
  // it seeks there.
  click("lyrics-earlier");
  step();
  EXPECT_EQ(find("lyrics-offset")->label, "+0.5 s");
  click("lyric-line-2");
  ASSERT_TRUE(wait_for([&] { return std::llabs(engine_ms() - 9'500) < 200; })) << engine_ms();
  EXPECT_GT(accent_in(find("lyric-line-2")->rect).count, 20);
  // And no further than a minute.
  app().lyrics_panel.user_offset_ms = 59'500;
  for (int i = 0; i < 3; ++i) click("lyrics-earlier");
  step();
  EXPECT_EQ(find("lyrics-offset")->label, "+60.0 s");

  app().player.reset();
  bridge.join();
}

TEST_F(LyricsInWindow, UntimedAndOnlineLyricsShowTheirOwnFooter) {
  App initial = make_app({}, {});
  initial.lyrics = true;
  tavro_core::engine::TrackInfo track;
  track.path = "/music/song.flac";
  initial.now_playing = track;
  initial.lyrics_panel.path = track.path;
  initial.lyrics_panel.state = LyricsPanel::State::Shown;
  tavro_core::lyrics::Lyrics plain;
  plain.source = "lrclib";
  plain.lines = {{std::nullopt, "first words"}, {std::nullopt, ""}, {std::nullopt, "after a blank"}};
  initial.lyrics_panel.lyrics = std::make_shared<const Lyrics>(Lyrics{plain, 0});
  open(std::move(initial));
  step(2);
  EXPECT_EQ(find("lyric-text-0")->label, "first words");
  EXPECT_EQ(find("lyric-text-1")->label, "") << "an empty line stays empty";
  EXPECT_EQ(find("lyrics-earlier"), nullptr);
  EXPECT_EQ(find("lyrics-later"), nullptr);
  EXPECT_EQ(find("lyrics-offset"), nullptr);
  EXPECT_NE(find("lyrics-wrong"), nullptr);
  take_messages();
  click("lyrics-source");
  bool opened = false;
  for (const Message& m : take_messages()) {
    if (const auto* link = message_as<msg::OpenLink>(m)) opened = link->url == "https://lrclib.net";
  }
  EXPECT_TRUE(opened);
  click("lyrics-wrong");
  EXPECT_EQ(app().lyrics_panel.state, LyricsPanel::State::Shown) << "no lyrics thread runs here to ask";

  // With no track current the panel is empty.
  app().now_playing.reset();
  step();
  EXPECT_EQ(find("lyric-text-0"), nullptr);
  EXPECT_EQ(find("lyrics-message"), nullptr);
}

}  // namespace
}  // namespace tavro_test
