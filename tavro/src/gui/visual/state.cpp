/*
 * Keeps the visualiser's state up to date. Each feed copies the latest samples from the tap and,
 * depending on the family, stores a scope block or advances the spectrum analyser; the waterfall
 * style also adds a row and rebuilds its image. Style and family changes throw away data that no
 * longer fits, and the session functions turn style numbers into words and back. Nothing here
 * locks the state, so calls on one state must not overlap.
 */
#include "gui/visual/state.h"

#include "base/numbers.h"
#include "engine/tap.h"
#include "settings/session.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tavro::gui::visual {

namespace analysis = tavro_core::analysis;

namespace {

constexpr std::array<std::string_view, kStyles> kSpectrumCaptions = {"AMBER",       "RETRO LED", "FIRE",
                                                                       "NEON MIRROR", "ANALYZER",  "WATERFALL"};
constexpr std::array<std::string_view, kStyles> kScopeCaptions = {"AMBER",    "PHOSPHOR",     "DOTS",
                                                                    "ENVELOPE", "STEREO SPLIT", "VECTORSCOPE"};
// These words are what the session stores, so renaming one makes an older saved choice fall back
// to the first style.
constexpr std::array<std::string_view, kStyles> kSpectrumWords = {"amber", "led", "fire", "neon", "curve", "waterfall"};
constexpr std::array<std::string_view, kStyles> kScopeWords = {"amber",    "phosphor", "dots",
                                                                 "envelope", "split",    "vector"};

struct Stop {
  float level;
  float rgb[3];
};
constexpr Stop kStops[] = {{0.0f, {0, 0, 0}},
                           {0.3f, {70, 10, 120}},
                           {0.55f, {205, 30, 60}},
                           {0.8f, {255, 165, 30}},
                           {1.0f, {255, 255, 225}}};

// Process-wide, so a new image never takes an id an old texture had.
std::atomic<std::uint64_t> g_next_image_id{1};

// An unknown word gives 0, the first style, so a session with a stale word still loads.
std::uint8_t index_of(std::span<const std::string_view> words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return static_cast<std::uint8_t>(i);
  }
  return 0;
}

std::size_t bands_of(std::uint8_t spectrum_style) { return kSpectrumBands[spectrum_style % kStyles]; }

// The id goes together with the rows; otherwise the old image would still be drawn.
void drop_waterfall(VisualState& s) {
  s.waterfall_rows.clear();
  s.waterfall_id.reset();
}

// Rebuilds the whole image from the stored rows: one column for each row, in history order and
// ending at the right edge, and one line for each band.
void build_waterfall_image(VisualState& s) {
  const std::size_t bands = s.analyser.bars.size();
  DecodedPicture& image = s.waterfall_image;
  image.width = static_cast<int>(kWaterfallColumns);
  image.height = static_cast<int>(bands);
  image.rgba.assign(kWaterfallColumns * bands * 4, 0);
  const std::size_t rows = s.waterfall_rows.size();
  // Relies on the history holding no more than kWaterfallColumns rows, as the subtraction is
  // unsigned. With 3 rows only the last 3 columns are filled.
  const std::size_t first = kWaterfallColumns - rows;  // columns left of it have no row yet
  for (std::size_t line = 0; line < bands; ++line) {
    std::uint8_t* px = image.rgba.data() + line * kWaterfallColumns * 4;
    for (std::size_t col = 0; col < first; ++col) px[col * 4 + 3] = 255;  // opaque black
    const std::size_t band = bands - 1 - line;
    for (std::size_t r = 0; r < rows; ++r) {
      const WaterfallRow& row = s.waterfall_rows[r];
      std::uint8_t* out = px + (first + r) * 4;
      // A row with fewer bands than the image gives black here instead of a read past its end.
      if (band * 4 + 4 <= row.rgba.size()) {
        std::copy_n(row.rgba.data() + band * 4, 4, out);
      } else {
        out[3] = 255;
      }
    }
  }
  // Relaxed order is enough because only the number's uniqueness matters. A new id for each
  // rebuild marks the pixels as changed.
  s.waterfall_id = g_next_image_id.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

VisualState::VisualState() : analyser(analysis::spectrum_new(kSpectrumBands[0])) {
  left.reserve(kTapFrames);
  right.reserve(kTapFrames);
  mono.reserve(kTapFrames);
}

std::array<std::uint8_t, 3> waterfall_colour(float level) {
  if (std::isnan(level)) return {255, 255, 225};
  const float v = std::clamp(level, 0.0f, 1.0f);
  std::size_t k = 1;
  while (k + 1 < std::size(kStops) && kStops[k].level < v) ++k;
  const Stop& a = kStops[k - 1];
  const Stop& b = kStops[k];
  // The loop stops at the first stop not below v. A level of 0.15 lies halfway between the first
  // two stops and gives 35, 5, 60.
  const float t = (v - a.level) / (b.level - a.level);
  std::array<std::uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const float c = std::round(a.rgb[i] + (b.rgb[i] - a.rgb[i]) * t);
    out[i] = tavro_core::base::sat_cast<std::uint8_t>(std::clamp(c, 0.0f, 255.0f));
  }
  return out;
}

void feed(VisualState& state, const tavro_core::engine::Tap& tap) { feed_at(state, tap, Clock::now()); }

void feed_at(VisualState& s, const tavro_core::engine::Tap& tap, Clock::time_point now) {
  // Stays 0 on the first frame or when the clock has not moved on; a stall of 3 s counts as 0.1 s.
  float dt = 0.0f;
  if (s.last_frame && now > *s.last_frame) {
    dt = std::min(std::chrono::duration<float>(now - *s.last_frame).count(), 0.1f);
  }
  s.last_frame = now;

  s.sample_rate = tap.copy_latest(kTapFrames, s.left, s.right);
  if (s.sample_rate == 0) {
    // A rate of 0 means there is nothing to show. Old data goes, and the next frame with sound
    // starts again with a step of 0.
    reset(s);
    return;
  }

  if (s.family == Family::Scope) {
    // Asks for 40 ms: 1920 samples at 48000 Hz, unless kTapFrames is lower. Widening before the
    // multiplication avoids 32-bit overflow.
    const std::size_t want = std::min<std::size_t>(kTapFrames, static_cast<std::size_t>(s.sample_rate) * 4 / 100);
    ScopeBlock& block = s.scope_history.push();
    const std::size_t nl = std::min(want, s.left.size());
    const std::size_t nr = std::min(want, s.right.size());
    // Takes the samples from the end, where the newest are, and replaces whatever the slot held.
    block.left.assign(s.left.end() - static_cast<std::ptrdiff_t>(nl), s.left.end());
    block.right.assign(s.right.end() - static_cast<std::ptrdiff_t>(nr), s.right.end());
    return;
  }

  const std::size_t n = std::min(s.left.size(), s.right.size());
  s.mono.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.mono[i] = (s.left[i] + s.right[i]) * 0.5f;
  analysis::spectrum_frame(s.analyser, s.mono, s.sample_rate, dt);

  if (s.spectrum_style != kWaterfallStyle) return;
  WaterfallRow& row = s.waterfall_rows.push();
  // Must follow spectrum_frame, so that the row holds this frame's levels.
  row.levels.assign(s.analyser.bars.begin(), s.analyser.bars.end());
  row.rgba.resize(row.levels.size() * 4);
  for (std::size_t b = 0; b < row.levels.size(); ++b) {
    const auto c = waterfall_colour(row.levels[b]);
    std::copy(c.begin(), c.end(), row.rgba.begin() + static_cast<std::ptrdiff_t>(b * 4));
    row.rgba[b * 4 + 3] = 255;
  }
  build_waterfall_image(s);
}

// Clears what was measured but keeps the family, both styles and the time of the last style
// change.
void reset(VisualState& s) {
  analysis::spectrum_reset(s.analyser);
  s.scope_history.clear();
  drop_waterfall(s);
  s.last_frame.reset();
}

void cycle_style(VisualState& state) { cycle_style_at(state, Clock::now()); }

void cycle_style_at(VisualState& s, Clock::time_point now) {
  if (s.family == Family::Scope) {
    s.scope_style = static_cast<std::uint8_t>((s.scope_style + 1) % kStyles);
  } else {
    s.spectrum_style = static_cast<std::uint8_t>((s.spectrum_style + 1) % kStyles);
    // The number of bands can differ between styles, so the analyser is made anew and rows of the
    // old size are dropped. Scope styles all read the same blocks, so their history stays.
    s.analyser = analysis::spectrum_new(bands_of(s.spectrum_style));
    drop_waterfall(s);
  }
  s.style_changed_at = now;
}

void toggle_family(VisualState& s) {
  s.family = s.family == Family::Spectrum ? Family::Scope : Family::Spectrum;
  // The time of the style change is left alone, so a switch of family does not itself bring up the
  // style's name.
  reset(s);
}

std::string_view family_caption(Family family) { return family == Family::Scope ? "SCOPE" : "SPECTRUM"; }

std::string_view style_caption(Family family, std::uint8_t style) {
  return (family == Family::Scope ? kScopeCaptions : kSpectrumCaptions)[style % kStyles];
}

std::string_view spectrum_word(std::uint8_t style) { return kSpectrumWords[style % kStyles]; }
std::string_view scope_word(std::uint8_t style) { return kScopeWords[style % kStyles]; }

VisualState from_session(const tavro_core::persist::SessionState& session) {
  VisualState s;
  s.family = session.vis_mode == "scope" ? Family::Scope : Family::Spectrum;
  s.spectrum_style = index_of(kSpectrumWords, session.vis_spectrum_look);
  s.scope_style = index_of(kScopeWords, session.vis_scope_look);
  // The constructor has already set up the first style's bands, so a new analyser is made only
  // when the count differs.
  if (bands_of(s.spectrum_style) != s.analyser.bars.size()) s.analyser = analysis::spectrum_new(bands_of(s.spectrum_style));
  return s;
}

void to_session(const VisualState& s, tavro_core::persist::SessionState& session) {
  session.vis_mode = s.family == Family::Scope ? "scope" : "spectrum";
  session.vis_spectrum_look = spectrum_word(s.spectrum_style);
  session.vis_scope_look = scope_word(s.scope_style);
}

}  // namespace tavro::gui::visual
