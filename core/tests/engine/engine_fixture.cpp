/*
 * Makes audio files on demand by running command lines, decodes them, and runs an engine over a
 * recording device. audio() looks a name up in the two tables, makes what the file is made from
 * and then the file itself, and later calls find it on disk. EngineRig hands the engine's event
 * receiver to an EventLog, which turns each event it takes into a short string. The tests wait
 * through that log, and barrier() uses it to learn that the engine has caught up with the commands
 * sent.
 */
#include "engine_fixture.h"

#include "support/audio_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <map>
#include <mutex>

namespace tavro_test {

namespace engine = tavro_core::engine;

namespace {

// The commands that make each fixture; {out} is the file, {dir} the folder.
const std::map<std::string, std::string> kRecipes = {
    // A 1 s stereo sweep and its two halves, cut at frame 30000.
    {"sweep.wav", "sox -n -r 44100 -c 2 -b 16 {out} synth 1 sine 20-20000 gain -3"},
    {"part1.wav", "sox {dir}/sweep.wav {out} trim 0 30000s"},
    {"part2.wav", "sox {dir}/sweep.wav {out} trim 30000s"},
    // Two 4 s tones at 48 kHz for the crossfade, and a short one.
    {"a48.wav", "sox -n -r 48000 -c 2 -b 16 {out} synth 4 sine 440 gain -6"},
    {"b48.wav", "sox -n -r 48000 -c 2 -b 16 {out} synth 4 sine 660 gain -6"},
    {"short48.wav", "sox -n -r 48000 -c 2 -b 16 {out} synth 0.25 sine 550 gain -6"},
    {"mono.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 0.2 sine 440 gain -3"},
    {"six.wav", "sox -n -r 44100 -c 6 -b 16 {out} synth 0.2 sine 200 sine 300 sine 400 sine 500 sine 600 sine 700 "
                "gain -6"},
    // A steady tone of peak 0.126, whose every cut would show.
    {"tone441.wav", "sox -n -r 44100 -c 2 -b 16 {out} synth 4 sine 441 gain -18"},
    // A tone at -40 dBFS whose tags claim +100 dB, and the same at +20 dB.
    {"quiet.wav", "sox -n -r 44100 -c 2 -b 16 {out} synth 0.3 sine 440 gain -40"},
    {"quiet_plus100.flac", "ffmpeg -nostdin -v error -y -i {dir}/quiet.wav -metadata REPLAYGAIN_TRACK_GAIN='+100 dB' {out}"},
    {"quiet_plus20.flac", "ffmpeg -nostdin -v error -y -i {dir}/quiet.wav -metadata REPLAYGAIN_TRACK_GAIN='+20 dB' {out}"},
    {"long.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 31 sine 100 gain -20"},
    // CAF decodes, but the tag reader does not know it.
    {"tone.caf", "ffmpeg -nostdin -v error -y -i {dir}/mono.wav -c:a pcm_s16le {out}"},
    // A stereo MP3 followed by a mono one: decoding fails where they meet.
    {"stereo.mp3", "sox -n -r 44100 -c 2 {dir}/st.wav synth 0.5 sine 440 && "
                   "ffmpeg -nostdin -v error -y -i {dir}/st.wav -c:a libmp3lame -write_xing 0 {out}"},
    {"mono.mp3", "sox -n -r 44100 -c 1 {dir}/mo.wav synth 0.5 sine 440 && "
                 "ffmpeg -nostdin -v error -y -i {dir}/mo.wav -c:a libmp3lame -write_xing 0 -id3v2_version 0 {out}"},
    {"both.mp3", "cat {dir}/stereo.mp3 {dir}/mono.mp3 > {out}"},
};

// What each fixture is made from, so those are made first.
const std::map<std::string, std::vector<std::string>> kNeeds = {
    {"part1.wav", {"sweep.wav"}}, {"part2.wav", {"sweep.wav"}}, {"tone.caf", {"mono.wav"}},
    {"quiet_plus100.flac", {"quiet.wav"}}, {"quiet_plus20.flac", {"quiet.wav"}},
    {"both.mp3", {"stereo.mp3", "mono.mp3"}},
};

TempDir& folder() {
  static TempDir dir;  // its files serve every test of the program; removed at exit
  return dir;
}

// Held by audio() from the look on disk until the file is made, so two threads cannot both find a
// file missing and write it at once.
std::mutex& make_mutex() {
  static std::mutex m;
  return m;
}

// Fills in both placeholders. The folder is quoted by itself, so {dir}/sweep.wav becomes the
// quoted folder with /sweep.wav right behind it, which a shell joins into one word.
std::string expand(std::string recipe, const std::filesystem::path& out) {
  auto replace_all = [&](const std::string& key, const std::string& value) {
    // The search goes on behind the inserted value, so a path that contains the key itself cannot
    // make the loop run for ever.
    for (auto at = recipe.find(key); at != std::string::npos; at = recipe.find(key, at + value.size())) {
      recipe.replace(at, key.size(), value);
    }
  };
  replace_all("{out}", quoted(out));
  replace_all("{dir}", quoted(folder().path()));
  return recipe;
}

}  // namespace

// Needs are made one level deep: a needed file is made from its recipe alone, without a look at
// its own entry in kNeeds. None of the needed files has one now; a longer chain would require a
// change here.
std::filesystem::path audio(const std::string& name) {
  std::lock_guard lock(make_mutex());
  const auto file = folder() / name;
  if (std::filesystem::exists(file)) return file;
  if (auto needs = kNeeds.find(name); needs != kNeeds.end()) {
    for (const auto& need : needs->second) {
      const auto made = folder() / need;
      // at() throws for an unknown name, so every file named as a need must have a recipe too.
      if (!std::filesystem::exists(made) && !make(expand(kRecipes.at(need), made))) {
        ADD_FAILURE() << "cannot make " << need;
        return {};
      }
    }
  }
  const auto recipe = kRecipes.find(name);
  if (recipe == kRecipes.end() || !make(expand(recipe->second, file))) {
    ADD_FAILURE() << "cannot make " << name;
    return {};
  }
  return file;
}

std::filesystem::path missing_file() { return folder() / "no such file.flac"; }

// A file that does not open fails the test but does not end it: the caller goes on with an empty
// vector.
std::vector<float> decoded(const std::filesystem::path& file) {
  auto decoder = tavro_core::decode::open_file(file);
  if (!decoder) {
    ADD_FAILURE() << file << ": " << to_string(decoder.error());
    return {};
  }
  return decode_all(**decoder);
}

// The visitor needs an overload for each kind of event, so a new kind has to be added here before
// the tests compile. Paths are cut to the file name because the folder is a temporary one.
std::string describe(const engine::EngineEvent& event) {
  struct Describe {
    std::string operator()(const engine::event::State& e) const {
      switch (e.state) {
        case engine::PlayState::Stopped: return "State(Stopped)";
        case engine::PlayState::Playing: return "State(Playing)";
        case engine::PlayState::Paused: return "State(Paused)";
      }
      return "State(?)";
    }
    std::string operator()(const engine::event::Started& e) const {
      return "Started(" + e.info.path.filename().string() + ")";
    }
    std::string operator()(const engine::event::Advanced& e) const {
      return "Advanced(" + e.info.path.filename().string() + ")";
    }
    std::string operator()(const engine::event::Ended&) const { return "Ended"; }
    std::string operator()(const engine::event::PreloadFailed& e) const {
      return "PreloadFailed(" + e.path.filename().string() + ")";
    }
    std::string operator()(const engine::event::OutputOpened& e) const {
      return fmt::format("OutputOpened({},{})", e.sample_rate, e.channels);
    }
    std::string operator()(const engine::event::Seeked&) const { return "Seeked"; }
    std::string operator()(const engine::event::OutputLost&) const { return "OutputLost"; }
    std::string operator()(const engine::event::Error& e) const { return "Error(" + e.text + ")"; }
  };
  return std::visit(Describe{}, event);
}

// The deadline covers the whole wait and not each event: with 30 s allowed, an unmatched event
// after 12 s leaves 18 s for the rest. Events passed over are used up. They stay in seen_ as text,
// but a later call cannot match them, so waits must follow the order in which the events come.
std::optional<engine::EngineEvent> EventLog::until(const std::function<bool(const engine::EngineEvent&)>& match,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto event = events_.recv_for(deadline - now);
    if (!event) return std::nullopt;
    // Recorded before the match is tried, so the matching event is the last entry of seen_ on
    // return; barrier() relies on this to drop its own.
    seen_.push_back(describe(*event));
    if (match(*event)) return event;
  }
}

void EventLog::take_waiting() {
  while (auto event = events_.try_recv()) seen_.push_back(describe(*event));
}

// When the engine does not start, `started` and `log` stay empty and engine() must not be called.
EngineRig::EngineRig() {
  auto made = engine::start_engine(device->opener());
  if (!made) {
    ADD_FAILURE() << "cannot start the engine: " << made.error();
    return;
  }
  // The receiver has to be taken out before the next line moves the whole StartedEngine away.
  log.emplace(std::move(made->events));
  started.emplace(std::move(*made));
}

// Members are destroyed in reverse order of declaration: the log first, then the engine, and this
// rig's hold on the device last.
EngineRig::~EngineRig() = default;

bool EngineRig::play_until_full(const std::filesystem::path& file) {
  // Turned off before the Play, as a device that keeps taking samples might never let its queue
  // fill.
  device->set_auto_play(false);
  engine().send(engine::command::Play{file});
  engine().resume();
  return device->wait_full();
}

void EngineRig::barrier() {
  // The name differs from the one missing_file() gives, so the failure of a test's own Preload is
  // not taken for the barrier's answer.
  const auto marker = folder() / "barrier.flac";
  engine().send(engine::command::Preload{marker});
  ASSERT_TRUE(log->until([&](const engine::EngineEvent& e) {
    const auto* failed = std::get_if<engine::event::PreloadFailed>(&e);
    return failed && failed->path == marker;
  })) << "the engine did not answer";
  // The barrier's own event is no part of what the test looks at.
  log->drop_last();
}

}  // namespace tavro_test
