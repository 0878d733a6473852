#include "engine/engine.h"

#include "base/numbers.h"
#include "output/error.h"

#include <fmt/core.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace tavro_core::engine {

namespace {

// Seconds of a duration as the engine counts them: whole seconds plus the
// nanoseconds over 1e9, in 64-bit floating point.
double seconds_of(std::chrono::nanoseconds length) {
  if (length.count() <= 0) return 0.0;
  const auto count = length.count();
  return static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::uint64_t frames_at(std::chrono::nanoseconds length, std::uint32_t rate) {
  return base::sat_cast<std::uint64_t>(seconds_of(length) * static_cast<double>(rate));
}

Engine::Engine(base::Sender<EngineCommand> own_commands, OutputOpener opener, base::Sender<EngineEvent> events,
               std::shared_ptr<SharedStatus> status, std::shared_ptr<Tap> tap)
    : events_(std::move(events)),
      commands_(std::move(own_commands)),
      opener_(std::move(opener)),
      status_(std::move(status)),
      tap_(std::move(tap)),
      levels_(std::make_shared<const library::Levels>()) {
  // Sized once: a block of the widest common layouts never reallocates.
  read_buffer_.reserve(kBlockFrames * 8);
  fade_buffer_.reserve(kBlockFrames * 8);
  mapped_buffer_.reserve(kBlockFrames * 8);
  staging_.reserve(kBlockFrames * 16);
}

void Engine::run(base::Receiver<EngineCommand>& commands) {
  // None: until the next command. Only playing has work of its own; a device
  // lost or moved meanwhile is seen at the next command.
  std::optional<Wait> wait;
  for (;;) {
    base::RecvError why = base::RecvError::Empty;
    std::optional<EngineCommand> command = !wait                ? commands.recv(&why)
                                           : wait->count() == 0 ? commands.try_recv(&why)
                                                                : commands.recv_for(*wait, &why);
    if (!command && why == base::RecvError::Disconnected) return;
    while (command) {
      if (!handle_command(std::move(*command))) return;
      command = commands.try_recv(&why);
    }
    check_output();
    wait.reset();
    if (state_ == PlayState::Playing) wait = play_turn();
    if (state_ != PlayState::Playing) wait.reset();  // the turn ended or paused it
    advance_markers();
    publish_status();
  }
}

bool Engine::handle_command(EngineCommand command) {
  const bool go_on = std::visit(
      Overloaded{
          [&](command::Play& c) { return play(c.path), true; },
          [&](command::Preload& c) { return preload(c.path), true; },
          [&](command::Resume&) { return resume(), true; },
          [&](command::Pause&) { return pause(), true; },
          [&](command::Stop& c) { return stop(c.forget), true; },
          [&](command::Seek& c) { return seek(c.position), true; },
          [&](command::SetVolume& c) {
            sound_.volume().set_target(c.volume);
            // Not playing: the next start begins at the new volume, unramped.
            if (state_ != PlayState::Playing) sound_.volume().settle();
            return true;
          },
          [&](command::SetTransition& c) {
            transition_ = c.transition;
            transition_.length = std::clamp(transition_.length, std::chrono::nanoseconds(0), kMaxTransition);
            return true;
          },
          [&](command::SetReplayGain& c) {
            gain_settings_ = c.settings;
            update_gains();
            return true;
          },
          [&](command::SetLevels& c) {
            levels_ = c.levels ? std::move(c.levels) : std::make_shared<const library::Levels>();
            update_gains();
            return true;
          },
          [&](command::SetEq& c) {
            sound_.eq().set(c.settings);
            return true;
          },
          [&](command::NextOpened& c) {
            accept_next_opened(c.generation, c.path, std::move(c.result));
            return true;
          },
          [&](command::Quit&) { return false; },
      },
      command);
  if (go_on) publish_status();
  return go_on;
}

void Engine::send(EngineEvent event) const {
  // Nobody listening is no reason to stop playing.
  (void)events_.send(std::move(event));
}

void Engine::set_state(PlayState state) {
  if (state_ == state) return;
  state_ = state;
  send(event::State{state});
}

void Engine::drop_tracks() {
  current_.reset();
  next_.reset();
  fading_.reset();
  after_gap_.reset();
  after_drain_.reset();
  ++generation_;  // a successor still being opened is not wanted either
  open_next_pending_ = false;
  silence_left_ = 0;
  markers_.clear();
  saved_position_ = 0;
}

void Engine::play(const std::filesystem::path& path) {
  drop_tracks();
  set_state(PlayState::Stopped);
  auto opened = TrackSource::open(path);
  if (!opened) {
    close_output();
    seek_to_frame(0);
    send(event::Error{std::move(opened.error())});
    return;
  }
  apply_gain(*opened);
  const output::OutputFormat format{opened->info().sample_rate, opened->info().channels};
  if (!sink_ || output_format_ != format) close_output();
  current_ = std::move(*opened);
  seek_to_frame(0);
  send(event::Started{current_->info()});
}

void Engine::resume() {
  if (!current_ || state_ == PlayState::Playing) return;
  // Not watched while paused: a device gone since is replaced now.
  check_output();
  const output::OutputFormat format{current_->info().sample_rate, current_->info().channels};
  if (!sink_ || output_format_ != format) {
    // A new output plays once the turns have filled it.
    if (!open_output(format.rate, format.channels, position_frames())) {
      if (std::exchange(lost_untold_, false)) send(event::OutputLost{});
      return;
    }
  } else if (!filling_) {
    sink_->set_paused(false);
  }
  set_state(PlayState::Playing);
}

void Engine::pause() {
  if (state_ != PlayState::Playing) return;
  if (sink_) sink_->set_paused(true);
  set_state(PlayState::Paused);
}

void Engine::stop(bool forget) {
  if (markers_.size() >= 2) advance_markers();
  // A device closed while it sounds stops mid-wave, a click: fade out first.
  if (sink_ && state_ == PlayState::Playing && frames_written_ > 0) sink_->drain();
  close_output();
  seek_to_frame(0);
  // After the rewind, which brings a successor waiting behind a gap back to next.
  if (forget) drop_tracks();
  set_state(PlayState::Stopped);
}

void Engine::seek(std::chrono::nanoseconds position) {
  if (markers_.size() >= 2) advance_markers();
  if (!current_) return;
  seek_to_frame(frames_at(position, current_->info().sample_rate));
  publish_status();
  send(event::Seeked{});
}

void Engine::check_output() {
  if (!sink_ || !output_format_) return;
  const output::DeviceStatus device = sink_->status();
  if (device == output::DeviceStatus::Ok) return;
  // A successor whose start the device has not reached yet starts over. The
  // listener goes on with it, so every start up to it counts as reached.
  const bool restart = !markers_.empty() && played_count() < markers_.back().output_frame;
  const std::uint64_t frame = restart ? 0 : position_frames();
  if (restart) {
    advance_markers();
    while (markers_.size() > 1) {
      markers_.pop_front();
      send(event::Advanced{markers_.front().info});
    }
  }
  const output::OutputFormat format = *output_format_;
  close_output();
  saved_position_ = frame;
  if (device == output::DeviceStatus::Rerouted) {
    // Reopened, it plays once filled: at once when playing, else at the next Resume.
    if (open_output(format.rate, format.channels, frame)) return;
    // No output: rewind to where the listener was, for a later Resume.
    seek_to_frame(frame);
    if (state_ == PlayState::Playing) set_state(PlayState::Paused);
    return;
  }
  seek_to_frame(frame);
  // Nothing was sounding, so nothing stopped: the next Resume opens another
  // device, and only a failure to is worth telling.
  if (state_ != PlayState::Playing) {
    lost_untold_ = true;
    return;
  }
  send(event::OutputLost{});
  set_state(PlayState::Paused);
}

bool Engine::open_output(std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t frame) {
  close_output();
  auto opened = opener_(sample_rate, channels);
  if (!opened) {
    send(event::Error{"cannot open output: " + output::error_text(opened.error())});
    return false;
  }
  std::unique_ptr<output::OutputSink> sink = std::move(*opened);
  // A stream runs as soon as it opens. Were it to play while the engine
  // writes its first blocks, a callback could find one block and play
  // silence after it: a gap at the start whenever the engine thread lags.
  sink->set_paused(true);
  const output::OutputFormat device = sink->format();
  if (device.rate != sample_rate) {
    auto made = Resampler::create(sample_rate, device.rate, device.channels);
    if (!made) {
      send(event::Error{fmt::format("cannot create resampler {} -> {} Hz: {}", sample_rate, device.rate, made.error())});
      return false;
    }
    resampler_.emplace(std::move(*made));
  }
  send(event::OutputOpened{device.rate, device.channels});
  sound_.open_output(device.rate, device.channels);
  sink_ = std::move(sink);
  filling_ = true;
  lost_untold_ = false;
  output_format_ = output::OutputFormat{sample_rate, channels};
  seek_to_frame(frame);
  return true;
}

void Engine::close_output() {
  sink_.reset();
  filling_ = false;
  frames_written_ = 0;
  output_format_.reset();
  resampler_.reset();
  sound_.close_output();
  tap_->reset(0);
}

void Engine::seek_to_frame(std::uint64_t frame) {
  // A successor waiting behind a gap or a drain goes back to being next.
  if (after_gap_) {
    next_ = std::move(after_gap_);
  } else if (after_drain_) {
    next_ = std::move(after_drain_);
  }
  after_gap_.reset();
  after_drain_.reset();
  fading_.reset();
  silence_left_ = 0;
  if (current_ && !(current_->fresh() && current_->position() == frame)) {
    if (auto sought = current_->seek(frame); !sought) {
      send(event::Error{"seek failed: " + decode::to_string(sought.error())});
    }
  }
  staging_.clear();
  staged_written_ = 0;
  draining_ = false;
  if (resampler_) resampler_->reset();
  sound_.seek_reset();
  if (sink_) {
    // Only what the sink took since the last reset can still be queued; a
    // stream given nothing yet keeps its first samples whole (a drain makes
    // the device fade in what follows).
    if (frames_written_ > 0) sink_->drain();
    played_base_ = sink_->frames_played();
  } else {
    played_base_ = 0;
  }
  frames_written_ = 0;
  frames_rendered_ = 0;
  tap_->reset(sink_ ? sink_->format().rate : 0);
  // Where the decoder really stands: the end for a target beyond it, or
  // wherever a failed seek left it.
  saved_position_ = current_ ? current_->position() : frame;
  markers_.clear();
  if (current_) markers_.push_back({current_->info(), 0, saved_position_});
}

void Engine::push_track_marker(const TrackInfo& info) {
  const std::uint64_t output_frame =
      resampler_ ? convert_frame_count(frames_rendered_, resampler_->input_rate(), resampler_->output_rate())
                 : frames_rendered_;
  markers_.push_back({info, output_frame, 0});
}

std::uint64_t Engine::played_count() const {
  if (!sink_) return 0;
  const std::uint64_t played = sink_->frames_played();
  return std::min(played > played_base_ ? played - played_base_ : 0, frames_written_);
}

void Engine::advance_markers() {
  if (!sink_ || markers_.size() < 2) return;
  const std::uint64_t played = played_count();
  std::size_t heard = 0;
  for (std::size_t i = 1; i < markers_.size() && markers_[i].output_frame <= played; ++i) heard = i;
  for (std::size_t i = 0; i < heard; ++i) {
    markers_.pop_front();
    send(event::Advanced{markers_.front().info});
  }
}

std::uint64_t Engine::position_frames() const {
  if (!sink_ || markers_.empty()) return saved_position_;
  const std::uint64_t played = played_count();
  const TrackMarker* heard = &markers_.front();
  for (const TrackMarker& m : markers_) {
    if (m.output_frame > played) break;
    heard = &m;
  }
  const std::uint64_t since = played > heard->output_frame ? played - heard->output_frame : 0;
  const std::uint32_t device_rate = std::max<std::uint32_t>(sink_->format().rate, 1);
  const unsigned __int128 source = static_cast<unsigned __int128>(since) * heard->info.sample_rate / device_rate;
  const std::uint64_t frames = source > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(source);
  return base::sat_add(heard->source_frame, frames);
}

void Engine::publish_status() {
  // With a sink: the newest start the device has reached; without one, the
  // oldest queued start; else the current track.
  const TrackInfo* heard = nullptr;
  const std::uint64_t played = played_count();
  if (sink_) {
    for (const TrackMarker& m : markers_) {
      if (m.output_frame > played) break;
      heard = &m.info;
    }
  } else if (!markers_.empty()) {
    heard = &markers_.front().info;
  }
  if (!heard && current_) heard = &current_->info();
  const double rate = heard && heard->sample_rate != 0 ? heard->sample_rate : 1.0;
  const auto position = std::chrono::nanoseconds(
      base::sat_cast<std::int64_t>(static_cast<double>(position_frames()) / rate * 1e9));
  if (sink_) tap_->set_played(played);
  status_->update([&](EngineStatus& s) {
    s.state = state_;
    s.position = position;
    s.volume = sound_.volume().target();
    s.output = sink_ ? std::optional(sink_->format()) : std::nullopt;
    s.transition = transition_;
    s.replay_gain = gain_settings_;
    s.eq = sound_.eq().requested();
    if (!heard) {
      s.track.reset();
    } else if (!s.track || !same_track(*s.track, *heard)) {
      s.track = *heard;
    }
  });
}

void Engine::apply_gain(TrackSource& source) const {
  const TrackInfo& info = source.info();
  source.set_gain(gain_factor(gain_settings_, gain_for(info.path, info.tags, *levels_)));
}

void Engine::update_gains() {
  for (std::optional<TrackSource>* slot : {&current_, &next_, &after_gap_, &after_drain_}) {
    if (*slot) apply_gain(**slot);
  }
  if (fading_) apply_gain(fading_->source);
}

}  // namespace tavro_core::engine
