/*
 * Turns the terminal player's options, volume and seek steps, track details and playback state
 * into values and lines of text. Nothing is kept between calls: the play loop holds the volume and
 * track length and passes them in. Lines from now_playing_lines still contain raw tag text, and go
 * through message_line, which applies `shown` and adds the line ending.
 */
#include "cli/play_text.h"
#include "cli/shown.h"

#include "base/numbers.h"

#include <algorithm>
#include <cmath>
#include <fmt/core.h>

namespace tavro::cli {

using namespace std::chrono_literals;

// Crossfade wins when both lengths are given.
tavro_core::TransitionSetting play_transition(const CliCommand::Play& options) {
  using tavro_core::Transition;
  const auto length = [](float secs) {
    // NaN is caught first because clamp would pass it on. A length of 5 becomes 3 s, a negative
    // one 0.
    const double clamped = std::isnan(secs) ? 0.0 : std::clamp(static_cast<double>(secs), 0.0, 3.0);
    return std::chrono::nanoseconds(tavro_core::base::sat_cast<std::int64_t>(std::round(clamped * 1e9)));
  };
  if (options.crossfade) return {Transition::Crossfade, length(*options.crossfade)};
  if (options.gap) return {Transition::Gap, length(*options.gap)};
  return {Transition::Gapless, 0ns};
}

float volume_step(float volume, float step) {
  // Snapping to multiples of 0.05 keeps rounding errors from piling up: 0.52 plus 0.05 is 11.4
  // steps, rounded to 11, so 0.55.
  const double steps = std::round((static_cast<double>(volume) + step) / 0.05);
  return static_cast<float>(std::clamp(steps * 0.05, 0.0, 1.0));
}

std::chrono::nanoseconds seek_back(std::chrono::nanoseconds position) {
  return position < 5s ? 0ns : position - 5s;
}

std::string clock_text(std::chrono::nanoseconds position) {
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(position).count());
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

std::vector<std::string> now_playing_lines(const tavro_core::engine::TrackInfo& info, std::size_t index,
                                           std::size_t count, tavro_core::ReplayGainMode mode) {
  std::vector<std::string> lines;
  const auto& tags = info.tags;
  std::string what;
  // An artist without a title is not used; the path is shown instead.
  if (tags && tags->artist && tags->title) {
    what = *tags->artist + " - " + *tags->title;
  } else if (tags && tags->title) {
    what = *tags->title;
  } else {
    what = info.path.string();
  }
  lines.push_back(fmt::format("[{}/{}] {}", index, count, what));
  if (tags && tags->album) {
    std::string album = "  " + *tags->album;
    if (tags->year) album += fmt::format(" ({})", *tags->year);
    lines.push_back(std::move(album));
  }
  std::string format = fmt::format("  {} {} Hz", info.codec, info.sample_rate);
  if (info.bits) format += fmt::format(" {}-bit", *info.bits);
  format += fmt::format(" {} ch", info.channels);
  std::optional<float> gain;
  // Album gain needs both album mode and its tag; otherwise the track gain is shown.
  if (tags) gain = mode == tavro_core::ReplayGainMode::Album && tags->album_gain_db ? tags->album_gain_db
                                                                                     : tags->track_gain_db;
  if (gain) format += fmt::format(", RG {:+.2f} dB", *gain);
  lines.push_back(std::move(format));
  return lines;
}

std::string status_text(tavro_core::engine::PlayState state, std::chrono::nanoseconds position,
                        std::optional<std::chrono::nanoseconds> length, float volume) {
  const char* mark = ">";
  switch (state) {
    case tavro_core::engine::PlayState::Stopped: mark = "[]"; break;
    case tavro_core::engine::PlayState::Playing: mark = ">"; break;
    case tavro_core::engine::PlayState::Paused: mark = "||"; break;
  }
  return fmt::format("  {} {} / {}  vol {:.0f}%", mark, clock_text(position), length ? clock_text(*length) : "--:--",
                     static_cast<double>(volume) * 100.0);
}

// On a terminal the codes first erase the status line. The explicit carriage return is needed
// because raw mode turns output processing off.
std::string message_line(std::string_view text, bool terminal) {
  return terminal ? fmt::format("\r\x1b[2K{}\r\n", shown(text)) : shown(text) + "\n";
}

}  // namespace tavro::cli
