// `play`: the terminal player. One loop on the main thread takes engine
// events, waits for keys (or sleeps) and redraws the status line.

#include "cli/commands.h"
#include "cli/play_text.h"

#include "base/log.h"
#include "base/numbers.h"
#include "engine/handle.h"
#include "gui/platform/audio_output.h"
#include "player/player.h"
#include "player/queue.h"
#include "terminal/keys.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tavro::cli {
namespace {

using namespace std::chrono_literals;
namespace core = tavro_core;
namespace notice = core::player::notice;
using core::engine::PlayState;
using terminal::Key;

// Whether standard error is a terminal: only there do lines carry the codes
// that redraw the status line.
bool g_terminal = false;

void show(std::string_view text) {
  const std::string line = message_line(text, g_terminal);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Why an entry could not be taken when it was pushed.
std::string missing_reason(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return path.string() + ": " + ec.message();
  if (std::filesystem::is_directory(status)) return path.string() + ": is a folder";
  return path.string() + ": cannot be played";
}

struct TerminalPlayer {
  core::player::Player player;
  std::optional<std::chrono::nanoseconds> track_length;
  float volume = 1.0f;
  bool started = false;
  core::ReplayGainMode gain_mode = core::ReplayGainMode::Off;
};

// Shows one player event; a status when the loop must end.
std::optional<int> show_event(TerminalPlayer& tp, const core::player::PlayerEvent& event, bool keyboard) {
  if (auto* p = std::get_if<notice::NowPlaying>(&event)) {
    const auto& q = tp.player.queue();
    const auto index = q.index_of(p->id);
    for (const auto& line : now_playing_lines(p->info, index ? *index + 1 : 1, q.entries.size(), tp.gain_mode)) {
      show(line);
    }
    if (p->info.frames && p->info.sample_rate != 0) {
      tp.track_length = std::chrono::nanoseconds(core::base::sat_cast<std::int64_t>(
          static_cast<double>(*p->info.frames) * 1e9 / static_cast<double>(p->info.sample_rate)));
    } else {
      tp.track_length.reset();
    }
    tp.started = true;
  } else if (auto* p = std::get_if<notice::Skipped>(&event)) {
    show("tavro: skipping: " + p->error);
  } else if (auto* p = std::get_if<notice::Notice>(&event)) {
    show("tavro: " + p->text);
  } else if (std::holds_alternative<notice::End>(event)) {
    show("");
    return tp.started ? 0 : 1;
  } else if (auto* p = std::get_if<notice::Forwarded>(&event)) {
    namespace ev = core::engine::event;
    if (auto* opened = std::get_if<ev::OutputOpened>(&p->event)) {
      show(fmt::format("  output {} Hz {} ch", opened->sample_rate, opened->channels));
    } else if (std::holds_alternative<ev::OutputLost>(p->event)) {
      if (!keyboard) {
        show("tavro: output device lost");
        return 1;
      }
      show("tavro: output device lost, paused (space to retry)");
    } else if (auto* error = std::get_if<ev::Error>(&p->event)) {
      show("tavro: " + error->text);
      return 1;
    }
  }
  return std::nullopt;
}

// Applies one key; a status when it quits.
std::optional<int> apply_key(TerminalPlayer& tp, const terminal::KeyPress& press) {
  const bool quit = press.key == Key::Escape || press.key == Key::CtrlC || (press.key == Key::Char && press.ch == 'q');
  const auto& engine = tp.player.engine();
  if (quit) {
    engine.stop();
    show("");
    return 0;
  }
  const auto status = engine.status();
  const auto set_volume = [&](float step) {
    tp.volume = volume_step(tp.volume, step);
    engine.set_volume(tp.volume);
  };
  switch (press.key) {
    case Key::Right: engine.seek(status.position + 5s); break;
    case Key::Left: engine.seek(seek_back(status.position)); break;
    case Key::Up: set_volume(0.05f); break;
    case Key::Down: set_volume(-0.05f); break;
    case Key::Char:
      switch (press.ch) {
        case ' ':
          if (status.state == PlayState::Playing) {
            engine.pause();
          } else {
            engine.resume();
          }
          break;
        case 'n': tp.player.skip_next(); break;
        case 'p': tp.player.previous(); break;
        case '+':
        case '=': set_volume(0.05f); break;
        case '-': set_volume(-0.05f); break;
        default: break;
      }
      break;
    case Key::Escape:
    case Key::CtrlC: break;
  }
  return std::nullopt;
}

// The loop: events first, then a key wait (or a sleep), then the status line.
int drive(TerminalPlayer& tp, core::base::Receiver<core::engine::EngineEvent>& events, terminal::KeyReader& keys,
          bool keyboard, bool status_shown) {
  for (;;) {
    core::base::RecvError why{};
    if (auto event = events.try_recv(&why)) {
      std::optional<int> end;
      for (const auto& e : tp.player.handle_event(*event)) {
        end = show_event(tp, e, keyboard);
        if (end) break;
      }
      if (end) return *end;
      continue;
    }
    if (why == core::base::RecvError::Disconnected) return 1;
    if (keyboard) {
      if (const auto press = keys.next(100ms)) {
        if (const auto end = apply_key(tp, *press)) return *end;
      }
      if (keys.closed()) {
        // The terminal hung up (its signal may be ignored): no key will come,
        // so the loop goes on as without a keyboard.
        keyboard = false;
        if (tp.player.queue().entries.empty()) return 1;
      }
    } else {
      std::this_thread::sleep_for(100ms);
    }
    if (tp.started && status_shown) {
      const auto status = tp.player.engine().status();
      const std::string line = "\r\x1b[2K" + status_text(status.state, status.position, tp.track_length, tp.volume);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
}

int play_loop(const CliCommand::Play& options, core::engine::StartedEngine started) {
  started.handle.set_transition(play_transition(options));
  started.handle.set_replay_gain(core::engine::GainSettings{0.0f, options.replaygain, true});

  g_terminal = ::isatty(STDERR_FILENO) == 1;
  std::optional<terminal::RawMode> raw = terminal::RawMode::enable(STDIN_FILENO);
  const bool keyboard = raw.has_value();
  // Raw mode turns output processing off: the logger must end lines itself.
  core::log::set_raw_terminal(keyboard);
  if (keyboard) show(kKeyHelp);
  terminal::KeyReader keys(STDIN_FILENO);
  const bool status_shown = g_terminal;

  int result = 1;
  {
    TerminalPlayer tp{core::player::Player(std::move(started.handle)), std::nullopt, 1.0f, false, options.replaygain};
    tp.player.set_shuffle(options.shuffle);
    tp.player.set_repeat(options.repeat);
    tp.player.prepare_next();
    // Files that do not exist are reported and left out, so the "[i/n]" of
    // the now-playing lines counts only entries there are.
    bool expanded = false;
    for (const auto& given : options.files) {
      for (const auto& file : core::queue::expand_path(given)) {
        expanded = true;
        auto& queue = tp.player.queue();
        const auto id = queue.push_path(file);
        if (!queue.entries.back().playable) {
          show("tavro: skipping: " + missing_reason(queue.entries.back().path));
          queue.remove(id);
          continue;
        }
        if (auto& order = tp.player.shuffle_order()) core::order::insert_random(*order, id, std::nullopt);
      }
    }
    const auto first = tp.player.next_playable(std::nullopt);
    if (first) tp.player.play_entry(*first, true);
    if (first || (!expanded && keyboard)) {
      result = drive(tp, started.events, keys, keyboard, status_shown);
    } else {
      // Nothing will ever start, so no end will be reported either.
      if (!expanded) show("tavro: nothing to play");
      show("");
    }
  }  // the player goes here: its handle sends Quit and joins the engine thread
  raw.reset();
  core::log::set_raw_terminal(false);
  return result;
}

}  // namespace

int run_play(const CliCommand::Play& options) {
  auto started = core::engine::start_engine(gui::open_audio_output);
  if (!started) {
    core::log::error("tavro_core::engine", "cannot start engine thread: {}", started.error());
    return 1;
  }
  return play_loop(options, std::move(*started));
}

}  // namespace tavro::cli
