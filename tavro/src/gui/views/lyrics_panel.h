#pragma once
// The lyrics panel: timed lyrics as a window of rows that follows the
// playback position (the current line in the middle row, bold, larger and
// in the accent colour), untimed lyrics as a scrolling text, and a footer
// with the source, the timing correction and the wrong-lyrics report. The
// sizes are pure functions of the lyrics and the panel's size.

#include "gui/runtime/layout.h"
#include "gui/runtime/ui.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_core::lyrics {
struct Lyrics;
}

namespace tavro::gui {

struct App;

// The panel in `rect`: its state's message, or the lyrics with the footer.
void lyrics_view(const App& app, Ui& ui, Rect rect);

namespace lyrics {

// The height the footer and the frame's padding take from the rows.
inline constexpr float kFrameRoom = 34.0f;
inline constexpr std::int64_t kMaxOffsetMs = 60'000;
inline constexpr std::int64_t kShiftStepMs = 500;

// The base size of the lyric lines for a panel of `width` × `height`: the
// size at which eight rows fit and the longest line (20 … 60 characters; 20
// without lyrics) fits enlarged, within 12 … 34.
float font_size(const tavro_core::lyrics::Lyrics* shown, float width, float height);

// Which lines the rows show: row k shows line `first + k` (an empty row
// outside the lines); the current line, when there is one, sits in row
// `rows / 2`.
struct RowWindow {
  std::size_t rows = 1;
  std::ptrdiff_t first = 0;
  float pitch = 0.0f;
};
RowWindow row_window(std::optional<std::size_t> current, float base_size, float height);

// The line current at the position: the last whose start is at or before
// position + the lyrics' own offset + the user's (sums saturate); none for
// untimed lyrics or before the first timed line.
std::optional<std::size_t> current_line(const tavro_core::lyrics::Lyrics& shown, std::int64_t position_ms,
                                        std::int64_t user_offset_ms);

// Where a click on a line starting at `start_ms` seeks: the position at which
// it becomes current, never below 0.
std::uint64_t seek_target(std::int64_t start_ms, std::int64_t user_offset_ms, std::int64_t file_offset_ms);

// The user's offset after a shift: the sum saturated, then kept within a
// minute either way.
std::int64_t shifted_offset(std::int64_t offset_ms, std::int64_t delta_ms);

// "on time", else the seconds with sign and one decimal: "+0.5 s", "-1.5 s".
std::string offset_text(std::int64_t offset_ms);

// The size a line keeps, or the smaller one (at least 11) that fits `width`
// by the estimate characters × size × factor.
float fitted_size(std::size_t characters, float size, float width_factor, float width);

// The footer's source text; empty for "lrclib", which is a link instead.
std::string_view source_text(std::string_view source);
// Whether the lyrics can be reported as wrong: not for the song's own.
bool offers_report(std::string_view source);

// A small text button (mono 10, grey, flat) at `at`; inert without `enabled`.
// True when pressed. `at` moves past it.
bool small_button(Ui& ui, std::string_view id, std::string_view label, Point& at, bool enabled = true);
// A grey mono text centred in `rect`.
void message(Ui& ui, std::string_view text, Rect rect);

}  // namespace lyrics
}  // namespace tavro::gui
