// Preloading on "tavro-open-next" threads and the generations that keep a
// late result from being used.

#include "engine/preload.h"

#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavro_core::engine {
namespace {

using namespace std::chrono_literals;
using tavro_test::audio;
using tavro_test::EngineRig;

// Counts entries equal to the whole text, so the file name must match along with the event name.
std::size_t count_of(const std::vector<std::string>& seen, const std::string& what) {
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), what));
}

// try_recv() does not wait, so the checks rely on each call having sent its answer before it
// returns. The two answers are read in the order of the calls: generation 7, then 8.
TEST(Preload, OpenNextThreadSendsItsResultWithItsGeneration) {
  auto [sender, receiver] = base::channel<EngineCommand>();
  open_next_thread(sender, audio("mono.wav"), 7);
  open_next_thread(sender, tavro_test::missing_file(), 8);
  auto first = receiver.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<command::NextOpened>(*first));
  // A reference into `first`, which has to stay alive while `opened` is used.
  const auto& opened = std::get<command::NextOpened>(*first);
  EXPECT_EQ(opened.generation, 7u);
  ASSERT_TRUE(opened.result.has_value());
  EXPECT_EQ(opened.result->info().path, audio("mono.wav"));
  auto second = receiver.try_recv();
  ASSERT_TRUE(second && std::holds_alternative<command::NextOpened>(*second));
  // A file that can't be opened still sends a NextOpened carrying its generation; only the result
  // differs, holding an error instead of a source.
  EXPECT_EQ(std::get<command::NextOpened>(*second).generation, 8u);
  EXPECT_FALSE(std::get<command::NextOpened>(*second).result.has_value());
  // An engine that is gone is no failure.
  receiver.close();
  open_next_thread(sender, audio("mono.wav"), 9);
}

TEST(Preload, MissingFileFailsOnceWithThePathAskedFor) {
  EngineRig rig;
  rig.engine().send(command::Play{audio("mono.wav")});
  const auto missing = tavro_test::missing_file();
  rig.engine().send(command::Preload{missing});
  // Waiting for the failure before resuming fixes the order: the track can't reach its end while
  // the preload's answer is still under way.
  auto failed = rig.log->until_a<event::PreloadFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->path, missing);
  // The error begins with the full path and its kind. The words after that are left unchecked and
  // shown if the check fails.
  EXPECT_TRUE(failed->error.starts_with(missing.string() + ": i/o error: ")) << failed->error;
  // Nothing follows the track: it ends alone.
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  // Counted only after Ended, so a second report made during playback or at the track's end would
  // be seen.
  EXPECT_EQ(count_of(rig.log->seen(), "PreloadFailed(no such file.flac)"), 1u);
  EXPECT_EQ(count_of(rig.log->seen(), "Advanced(mono.wav)"), 0u);
}

TEST(Preload, ResultsOfAnOlderGenerationAreDropped) {
  EngineRig rig;
  rig.engine().send(command::Play{audio("part1.wav")});  // generation 1
  // Late answers to requests the engine no longer wants: a failure and a
  // file, both of generation 0.
  rig.engine().send(command::NextOpened{"late.flac", std::unexpected(std::string("late")), 0});
  // A real file that opens, so its result can be refused only for its generation and not for a
  // failure.
  auto stale = TrackSource::open(audio("part2.wav"));
  ASSERT_TRUE(stale.has_value());
  // If this were accepted, part2.wav would follow part1.wav and the log below would show an
  // Advanced entry before Ended.
  rig.engine().send(command::NextOpened{audio("part2.wav"), std::move(*stale), 0});
  rig.engine().resume();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  ASSERT_TRUE(rig.log->until_a<event::State>());
  // The whole log is compared, so a PreloadFailed for late.flac would break this just as an
  // Advanced for part2.wav would.
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"Started(part1.wav)", "OutputOpened(44100,2)",
                                                       "State(Playing)", "Ended", "State(Stopped)"}));
  // The current generation's answer counts.
  rig.engine().send(command::Preload{std::nullopt});  // generation 2
  // A Preload without a file still moves the generation from 1 to 2. That is why this hand-made
  // answer with 2 is accepted, even though playback has already stopped.
  rig.engine().send(command::NextOpened{"now.flac", std::unexpected(std::string("bad file")), 2});
  auto failed = rig.log->until_a<event::PreloadFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->path, "now.flac");
  EXPECT_EQ(failed->error, "bad file");
}

TEST(Preload, OnlyTheLatestPreloadIsKept) {
  struct Case {
    const char* name;
    // An entry without a value stands for a Preload that names no file.
    std::vector<std::optional<std::string>> preloads;
    std::vector<std::string> expected;
  };
  // In the first case the output is opened again at the change of track, because part1.wav has two
  // channels and mono.wav one. part2.wav must not appear in either log.
  const Case cases[] = {
      {"a second file replaces the first",
       {"part2.wav", "mono.wav"},
       {"Started(part1.wav)", "OutputOpened(44100,2)", "State(Playing)", "Advanced(mono.wav)", "OutputOpened(44100,1)",
        "Ended", "State(Stopped)"}},
      {"none forgets the file",
       {"part2.wav", std::nullopt},
       {"Started(part1.wav)", "OutputOpened(44100,2)", "State(Playing)", "Ended", "State(Stopped)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so neither the log nor a preload carries over from the case
    // before.
    EngineRig rig;
    rig.engine().send(command::Play{audio("part1.wav")});
    for (const auto& p : c.preloads) {
      rig.engine().send(command::Preload{p ? std::optional(audio(*p)) : std::nullopt});
    }
    // Resuming last means that part1.wav can't end before the final Preload is queued.
    rig.engine().resume();
    ASSERT_TRUE(rig.log->until_a<event::Ended>());
    ASSERT_TRUE(rig.log->until_a<event::State>());
    EXPECT_EQ(rig.log->seen(), c.expected);
  }
}

TEST(Preload, PlayBeforeThePreloadOpensDropsItsResult) {
  EngineRig rig;
  // The engine waits in the opener of the first Resume while the rest is
  // queued, so the Preload's answer can only come after the second Play.
  rig.device->hold_opens();
  // Play alone only logs Started; the output is opened on Resume. The hold therefore has to be set
  // before the Resume that follows.
  rig.engine().send(command::Play{audio("mono.wav")});
  rig.engine().resume();
  rig.engine().send(command::Preload{tavro_test::missing_file()});
  rig.engine().send(command::Play{audio("part1.wav")});
  rig.engine().resume();
  // From here the engine works through the queue in order. The second Play is already waiting when
  // the Preload is handled, so the missing file's answer lines up behind it and arrives with an
  // outdated generation.
  rig.device->release_opens();
  ASSERT_TRUE(rig.log->until_a<event::Ended>());
  ASSERT_TRUE(rig.log->until_a<event::State>());
  rig.barrier();
  // The first State(Stopped) comes from the second Play cutting mono.wav short, which gives no
  // Ended. Only part1.wav runs to its end.
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"Started(mono.wav)", "OutputOpened(44100,1)", "State(Playing)",
                                                       "State(Stopped)", "Started(part1.wav)", "OutputOpened(44100,2)",
                                                       "State(Playing)", "Ended", "State(Stopped)"}))
      << "no PreloadFailed for the dropped request";
}

}  // namespace
}  // namespace tavro_core::engine
