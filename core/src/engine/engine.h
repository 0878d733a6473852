#pragma once
// The audio engine's state and the loop of "tavro-engine": it waits for
// commands, keeps the output healthy, renders the current track block by
// block into the output (gapless, gap or crossfade into the next one), keeps
// the queue of track starts so it knows what the listener hears, sends
// events and publishes the status.
//
// Thread model: everything here belongs to "tavro-engine". It shares only
// the status and the tap (each behind its own mutex, never both held at
// once), the read-only Levels table, and the sink's own lock-free ring. The
// "tavro-open-next" threads it starts touch nothing of it: each sends one
// NextOpened back on the command channel.

#include "base/channel.h"
#include "engine/commands.h"
#include "engine/dsp.h"
#include "engine/resample.h"
#include "engine/source.h"
#include "engine/status.h"
#include "engine/tap.h"
#include "output/error.h"
#include "output/sink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavro_core::engine {

// Opens the output for (sample rate, channels); called on the engine thread.
using OutputOpener =
    std::function<std::expected<std::unique_ptr<output::OutputSink>, output::OutputError>(std::uint32_t,
                                                                                         std::uint16_t)>;

// Frames rendered per block at most, at the track's rate.
inline constexpr std::size_t kBlockFrames = 1024;
// Gap and crossfade lengths are at most this.
inline constexpr std::chrono::nanoseconds kMaxTransition = std::chrono::seconds(3);

// A duration in frames at `rate`: (seconds + nanoseconds / 1e9) × rate in
// 64-bit floating point, truncated; negative gives 0, too large saturates.
std::uint64_t frames_at(std::chrono::nanoseconds length, std::uint32_t rate);

// One track start in the output.
struct TrackMarker {
  TrackInfo info;
  std::uint64_t output_frame = 0;  // output frames from the last reset
  std::uint64_t source_frame = 0;  // the track's own frame there: 0, or a seek target
};

class Engine {
 public:
  // How long the loop may wait for a command before its next turn.
  using Wait = std::chrono::milliseconds;

  Engine(base::Sender<EngineCommand> own_commands, OutputOpener opener, base::Sender<EngineEvent> events,
         std::shared_ptr<SharedStatus> status, std::shared_ptr<Tap> tap);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The body of "tavro-engine": returns once Quit has been handled or no
  // sender is left.
  void run(base::Receiver<EngineCommand>& commands);

  // Applies one command and publishes the status; false only for Quit.
  bool handle_command(EngineCommand command);

 private:
  struct Fading {
    TrackSource source;
    std::uint64_t length = 0;    // frames of the whole fade
    std::uint64_t position = 0;  // frames done
  };

  // Commands.
  void play(const std::filesystem::path& path);
  void preload(const std::optional<std::filesystem::path>& path);
  void resume();
  void pause();
  void stop(bool forget);
  void seek(std::chrono::nanoseconds position);
  // Lets go of every track, the current one included: nothing is left to play.
  void drop_tracks();
  void accept_next_opened(std::uint64_t generation, const std::filesystem::path& path,
                          std::expected<TrackSource, std::string> result);

  // Output and counting.
  void check_output();
  bool open_output(std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t frame);
  void close_output();
  void seek_to_frame(std::uint64_t frame);
  void push_track_marker(const TrackInfo& info);
  void advance_markers();
  std::uint64_t played_count() const;
  std::uint64_t position_frames() const;
  void publish_status();

  // ReplayGain.
  void apply_gain(TrackSource& source) const;
  void update_gains();

  // Rendering, transitions and the end of a track.
  Wait play_turn();
  // Ends the filling of a fresh output: the device plays from here on.
  void start_filled_output();
  Wait write_staging();
  Wait render();
  Wait end_of_track(bool& render_again);
  Wait end_of_stream();
  Wait finish_drain();
  Wait decode_failed(const decode::DecodeError& error);
  Wait resampler_failed();
  // Reports the failure, then stops with the output closed.
  Wait playback_failed(std::string text);
  std::expected<std::size_t, decode::DecodeError> crossfade_block();
  void map_channels(std::uint16_t from, std::uint16_t to);
  void set_state(PlayState state);
  void send(EngineEvent event) const;

  base::Sender<EngineEvent> events_;
  base::Sender<EngineCommand> commands_;  // handed to "tavro-open-next" threads
  OutputOpener opener_;
  std::shared_ptr<SharedStatus> status_;
  std::shared_ptr<Tap> tap_;

  // The five slots a track source can be in.
  std::optional<TrackSource> current_;
  std::optional<TrackSource> next_;         // preloaded successor
  std::optional<Fading> fading_;            // the outgoing track of a crossfade
  std::optional<TrackSource> after_gap_;    // same-format successor waiting behind gap silence
  std::optional<TrackSource> after_drain_;  // other-format successor waiting for the output to drain

  TransitionSetting transition_;
  std::uint64_t silence_left_ = 0;  // frames of gap silence still to render

  // Working buffers, emptied and reused between blocks.
  std::vector<float> read_buffer_;
  std::vector<float> fade_buffer_;
  std::vector<float> mapped_buffer_;
  std::vector<float> staging_;    // processed output-rate samples not yet taken by the sink
  std::size_t staged_written_ = 0;  // how much of staging_ the sink has taken

  std::deque<TrackMarker> markers_;  // track starts in output order, oldest first
  std::optional<Resampler> resampler_;  // while the device's rate differs from the track's
  SoundPath sound_;                     // equaliser, volume, limiter

  GainSettings gain_settings_;
  SharedLevels levels_;

  std::unique_ptr<output::OutputSink> sink_;
  std::optional<output::OutputFormat> output_format_;  // the track format the output was opened for
  std::uint64_t played_base_ = 0;      // the sink's frames_played at the last reset
  std::uint64_t frames_written_ = 0;   // output frames the sink took since the last reset
  std::uint64_t frames_rendered_ = 0;  // frames rendered since the last reset, at the tracks' rate
  std::uint64_t saved_position_ = 0;   // where to continue while no output is open

  std::uint64_t generation_ = 0;  // bumped by every Play and Preload
  bool open_next_pending_ = false;  // a "tavro-open-next" result of this generation is on its way
  bool draining_ = false;           // the last frames are staged; waiting for the device to play them
  // True from the opening of an output until the ring is about to fill or
  // nothing more can be written: the device stays paused meanwhile, so its
  // first buffer is a full one.
  bool filling_ = false;
  // True from a loss of the device while nothing played until the next
  // opening: the loss is told (OutputLost) only if Resume cannot open one.
  bool lost_untold_ = false;
  PlayState state_ = PlayState::Stopped;
};

}  // namespace tavro_core::engine
