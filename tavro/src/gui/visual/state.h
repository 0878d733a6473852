#pragma once
// The visualiser's state and its changes: the feed from the audio tap at
// every visual frame, the reset, family and style switches, and the session
// words. Window thread only. Once the histories are full a frame allocates
// nothing: windows, rows and the waterfall's pixels are refilled in place.

#include "analysis/spectrum.h"
#include "gui/runtime/textures.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavro_core::engine {
class Tap;
}
namespace tavro_core::persist {
struct SessionState;
}

namespace tavro::gui::visual {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kTapFrames = 4096;
inline constexpr std::size_t kScopeBlocks = 4;
inline constexpr std::size_t kWaterfallColumns = 256;
inline constexpr std::uint8_t kStyles = 6;

enum class Family : std::uint8_t { Spectrum = 0, Scope = 1 };

// Band counts by spectrum style: amber, led, fire, neon, curve, waterfall.
inline constexpr std::array<std::size_t, kStyles> kSpectrumBands = {48, 32, 48, 64, 128, 128};
inline constexpr std::uint8_t kWaterfallStyle = 5;

// A fixed ring of at most N values, oldest first; pushing into a full ring
// hands back the oldest slot to be refilled.
template <typename T, std::size_t N>
class Recycler {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % N]; }
  const T& back() const { return (*this)[size_ - 1]; }
  // The slot that becomes the newest: a fresh one, or the oldest when full.
  T& push() {
    if (size_ < N) return slots_[(head_ + size_++) % N];
    T& slot = slots_[head_];
    head_ = (head_ + 1) % N;
    return slot;
  }
  // Forgets every value; the slots keep their storage.
  void clear() { head_ = size_ = 0; }

 private:
  std::array<T, N> slots_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The newest 40 ms of both channels at one frame.
struct ScopeBlock {
  std::vector<float> left;
  std::vector<float> right;
};

// One frame of the waterfall: the band levels and their colours (RGBA),
// coloured once when the row comes in.
struct WaterfallRow {
  std::vector<float> levels;
  std::vector<std::uint8_t> rgba;
};

struct VisualState {
  VisualState();

  Family family = Family::Spectrum;
  std::uint8_t spectrum_style = 0;  // amber, led, fire, neon, curve, waterfall
  std::uint8_t scope_style = 0;     // amber, phosphor, dots, envelope, split, vector
  tavro_core::analysis::SpectrumAnalyser analyser;
  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> mono;
  std::uint32_t sample_rate = 0;  // 0: nothing plays
  Recycler<ScopeBlock, kScopeBlocks> scope_history;
  Recycler<WaterfallRow, kWaterfallColumns> waterfall_rows;
  // 256 × bands RGBA, lowest band on the bottom line; present with its id.
  std::optional<std::uint64_t> waterfall_id;
  DecodedPicture waterfall_image;
  std::optional<Clock::time_point> last_frame;
  std::optional<Clock::time_point> style_changed_at;

  std::uint8_t style() const { return family == Family::Spectrum ? spectrum_style : scope_style; }
};

// One visual frame: reads the tap and moves the state on.
void feed(VisualState& state, const tavro_core::engine::Tap& tap);
void feed_at(VisualState& state, const tavro_core::engine::Tap& tap, Clock::time_point now);

// Levels, peaks, histories, the waterfall and the frame time cleared; family
// and styles kept.
void reset(VisualState& state);

// The next style of the current family (a new analyser for a spectrum style).
void cycle_style(VisualState& state);
void cycle_style_at(VisualState& state, Clock::time_point now);

// Spectrum ↔ scope, then a reset.
void toggle_family(VisualState& state);

// The waterfall's colour of a level; NaN takes the top colour.
std::array<std::uint8_t, 3> waterfall_colour(float level);

// Captions and session words of the families and styles.
std::string_view family_caption(Family family);
std::string_view style_caption(Family family, std::uint8_t style);
std::string_view spectrum_word(std::uint8_t style);
std::string_view scope_word(std::uint8_t style);

// The state as the session keeps it: "scope" gives the scope family, any
// other word the spectrum; an unknown style word gives the first style.
VisualState from_session(const tavro_core::persist::SessionState& session);
// Writes the three words into a session snapshot.
void to_session(const VisualState& state, tavro_core::persist::SessionState& session);

}  // namespace tavro::gui::visual
