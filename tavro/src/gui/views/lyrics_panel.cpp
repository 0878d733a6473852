/*
 * Draws the lyrics panel from the app's state and sends clicks out as messages, leaving that state
 * unchanged. The panel's state first chooses between a bare frame, a message and the lyrics; the
 * lyrics then go to a window of timed rows or to a scrolling text, with the footer beneath. Sizes,
 * the row window and offsets come from the functions in the inner lyrics namespace, which apart
 * from the button and message helpers need no Ui. Highlighting adds the offsets to the position
 * and seeking subtracts them from the start, so the two must change together.
 */
#include "gui/views/lyrics_panel.h"

#include "base/numbers.h"
#include "gui/app/app.h"
#include "gui/app/sinks.h"
#include "gui/workers/lyrics.h"
#include "lyrics/lyrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace tavro::gui {

namespace {

namespace core = tavro_core::lyrics;
using tavro_core::base::sat_add;
using tavro_core::base::sat_sub;

constexpr Color kGrey = palette::muted;
// Lines before the current one are faint, lines after it brighter. With no current line the rows
// keep kLater.
constexpr Color kEarlier = rgb(230, 230, 230, 0.35f);
constexpr Color kLater = rgb(230, 230, 230, 0.75f);
constexpr Color kPlain = rgb(230, 230, 230, 1.0f);
constexpr float kFooterSize = 10.0f;
// 10 * 1.3 + 4 = 17 pixels, the height small_button gives its buttons, so footer text centred in
// it lines up with them.
constexpr float kFooterHeight = kFooterSize * 1.3f + 4.0f;
constexpr std::string_view kNote = "\xE2\x99\xAA";

// Characters, not bytes: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The cast drops the fraction of a millisecond: 999.9 ms counts as 999, so a line starting at 1000
// is not current yet.
std::int64_t position_ms(const App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.status.position).count();
}

void timed_rows(const App& app, Ui& ui, const Lyrics& shown, std::int64_t user_offset, Rect area, float width,
                float height) {
  const core::Lyrics& lyr = shown.lyrics;
  const float base = lyrics::font_size(&lyr, width, height);
  const std::optional<std::size_t> current = lyrics::current_line(lyr, position_ms(app), user_offset);
  const lyrics::RowWindow window = lyrics::row_window(current, base, height);
  // The same 28 pixels font_size sets aside. The minimum of 1 keeps the width positive for
  // fitted_size in a very narrow panel.
  const float room = std::max(width - 28.0f, 1.0f);
  ui.begin_area("lyrics-lines", area);
  // Centres the block of rows in the area; rows taller than the area stick out equally above and
  // below.
  const float top = area.y + (area.h - static_cast<float>(window.rows) * window.pitch) / 2.0f;
  for (std::size_t k = 0; k < window.rows; ++k) {
    const std::ptrdiff_t i = window.first + static_cast<std::ptrdiff_t>(k);
    // Rows before the first or after the last line stay blank, which keeps the current line in the
    // middle near either end of the song.
    if (i < 0 || static_cast<std::size_t>(i) >= lyr.lines.size()) continue;
    const auto index = static_cast<std::size_t>(i);
    const core::LyricLine& line = lyr.lines[index];
    const std::string_view text = line.text.empty() ? kNote : std::string_view(line.text);
    float size = base;
    float factor = 0.5f;
    FontFace face = FontFace::Sans;
    Color color = kLater;
    // The 1.33 must match the enlargement font_size allows for. Bold letters are wider, hence the
    // estimate of 0.55 of the size for each character instead of 0.5.
    if (current && index == *current) {
      size = base * 1.33f;
      factor = 0.55f;
      face = FontFace::SansBold;
      color = app.accent;
    } else if (current && index < *current) {
      color = kEarlier;
    }
    size = lyrics::fitted_size(characters(text), size, factor, room);
    const Rect row{area.x, top + static_cast<float>(k) * window.pitch, area.w, window.pitch};
    // Named by line, not by row, so a line keeps its id when the window moves on and it appears
    // one row higher.
    const std::string id = fmt::format("lyric-line-{}", index);
    // line_at draws the row as well as reporting the click, so it has to come first in the
    // condition. The test of time_ms after it guards the dereference below.
    if (ui.line_at(id, row, 4.0f, text, face, size, color, line.time_ms.has_value()) && line.time_ms) {
      emit(ui, InfoMsg(msg::LyricLineClicked{lyrics::seek_target(*line.time_ms, user_offset, lyr.file_offset_ms)}));
    }
  }
  ui.end_area();
}

void untimed_text(Ui& ui, const core::Lyrics& lyr, Rect area, float width, float height) {
  const float base = lyrics::font_size(&lyr, width, height);
  ui.begin_scroll("lyrics-text", area);
  ui.space(1.0f, 0.0f);  // with the item spacing: 4 pixels above the first line
  // The bar keeps 6 pixels from the text.
  const float text_width = std::max(area.w - 10.0f - 6.0f, 1.0f);
  for (std::size_t i = 0; i < lyr.lines.size(); ++i) {
    ui.line(fmt::format("lyric-text-{}", i), lyr.lines[i].text, FontFace::Sans, base, kPlain, text_width);
  }
  ui.space(1.0f, 0.0f);
  ui.end_scroll();
}

void footer(const App& app, Ui& ui, const Lyrics& shown, std::int64_t user_offset, Rect rect) {
  const core::Lyrics& lyr = shown.lyrics;
  // The left edge of the next item. Each item moves it right by its own width and a gap of 6, so
  // the order of the calls is the order on screen.
  Point at{rect.x, rect.y};
  if (lyr.source == "lrclib") {
    const std::string label = "From LRCLIB \xE2\x86\x97";
    const Point m = ui.measure(label, FontFace::Mono, kFooterSize);
    const Rect link{at.x, at.y + 1.0f, m.x + 8.0f, kFooterSize * 1.3f + 2.0f};
    const LookRule look = [](WidgetStatus s) { return style::flat_button(s); };
    if (ui.button_at("lyrics-source", link, label, FontFace::Mono, kFooterSize, kGrey, false, look)) {
      emit(ui, InfoMsg(msg::OpenLink{app.lrclib_site}));
    }
    at.x += link.w + 6.0f;
  } else {
    const std::string_view text = lyrics::source_text(lyr.source);
    const Point m = ui.measure(text, FontFace::Mono, kFooterSize);
    ui.text_at("lyrics-source", Point{at.x, at.y + (kFooterHeight - m.y) / 2.0f}, text, FontFace::Mono, kFooterSize,
               kGrey);
    at.x += m.x + 6.0f;
  }
  if (lyr.synced) {
    // A larger offset makes lines current sooner: with +500 a line starting at 10000 ms lights up
    // at 9500, if the file offset is 0. Later sends the same step negated.
    if (lyrics::small_button(ui, "lyrics-earlier", "Earlier", at)) {
      emit(ui, InfoMsg(msg::ShiftLyrics{lyrics::kShiftStepMs}));
    }
    const std::string offset = lyrics::offset_text(user_offset);
    const Point m = ui.measure(offset, FontFace::Mono, kFooterSize);
    ui.text_at("lyrics-offset", Point{at.x, at.y + (kFooterHeight - m.y) / 2.0f}, offset, FontFace::Mono,
               kFooterSize, kGrey);
    at.x += m.x + 6.0f;
    if (lyrics::small_button(ui, "lyrics-later", "Later", at)) {
      emit(ui, InfoMsg(msg::ShiftLyrics{-lyrics::kShiftStepMs}));
    }
  }
  // The source is tested first because small_button draws as it is called; for the song's own
  // lyrics no button may appear.
  if (lyrics::offers_report(lyr.source) && lyrics::small_button(ui, "lyrics-wrong", "Wrong lyrics", at)) {
    emit(ui, InfoMsg(msg::ReportWrongLyrics{}));
  }
}

}  // namespace

void lyrics_view(const App& app, Ui& ui, Rect rect) {
  const LyricsPanel& panel = app.lyrics_panel;
  ui.fill("lyrics-frame", rect, style::accent_box(app.accent));
  const Rect inner = padded(rect, 6.0f, 10.0f);
  // With no track current the panel is empty, whatever it still holds.
  const LyricsPanel::State state = app.now_playing ? panel.state : LyricsPanel::State::Idle;
  switch (state) {
    case LyricsPanel::State::Idle: return;
    case LyricsPanel::State::Looking: lyrics::message(ui, "Looking for lyrics\xE2\x80\xA6", inner); return;
    case LyricsPanel::State::NotFound:
      lyrics::message(ui,
                      app.prefs.lyrics_online ? "No lyrics for this song"
                                              : "No lyrics for this song (online lookups are off in Settings)",
                      inner);
      return;
    case LyricsPanel::State::Shown: break;
  }
  // The state can say Shown while no lyrics are held; then just the frame is drawn.
  if (!panel.lyrics) return;
  const Length parts[] = {Length::fill(), Length::fixed(kFooterHeight)};
  const auto r = split(Axis::Column, inner, 4.0f, parts);
  if (panel.lyrics->lyrics.synced) {
    // Rows are placed in r[0], but the sizes come from the whole panel, since font_size and
    // row_window subtract the frame and footer themselves.
    timed_rows(app, ui, *panel.lyrics, panel.user_offset_ms, r[0], rect.w, rect.h);
  } else {
    untimed_text(ui, panel.lyrics->lyrics, r[0], rect.w, rect.h);
  }
  footer(app, ui, *panel.lyrics, panel.user_offset_ms, r[1]);
}

namespace lyrics {

// Takes the smaller of two limits. For 428 × 434 and a longest line of 40 characters, height gives
// 400 / 8 / 2.3 = 21.7 and width gives 400 / (40 * 0.55 * 1.33) = 13.7, so the size is 13.7.
float font_size(const core::Lyrics* shown, float width, float height) {
  std::size_t longest = 20;
  if (shown && !shown->lines.empty()) {
    longest = 0;
    for (const auto& line : shown->lines) longest = std::max(longest, characters(line.text));
  }
  // The cap of 60 stops one very long line from shrinking the others; timed_rows shrinks such a
  // line by itself through fitted_size.
  const float c = static_cast<float>(std::clamp<std::size_t>(longest, 20, 60));
  // The 2.3 is the row pitch per unit of size and must agree with row_window, or eight rows no
  // longer fit.
  const float by_height = (height - kFrameRoom) * 0.125f / 2.3f;
  const float by_width = (width - 28.0f) / (c * 0.55f * 1.33f);
  const float size = std::min(by_height, by_width);
  // A panel of no size (or NaN) gets the smallest.
  return std::isfinite(size) ? std::clamp(size, 12.0f, 34.0f) : 12.0f;
}

RowWindow row_window(std::optional<std::size_t> current, float base_size, float height) {
  RowWindow w;
  w.pitch = 2.3f * base_size;
  const float fit = w.pitch > 0.0f ? std::floor((height - kFrameRoom) / w.pitch) : 1.0f;
  // At least one row, even for a NaN height. The checks and the cap come before the cast, because
  // converting a float out of the integer's range is undefined.
  w.rows = fit >= 1.0f && std::isfinite(fit) ? static_cast<std::size_t>(std::min(fit, 10000.0f)) : 1;
  w.first = static_cast<std::ptrdiff_t>(current.value_or(0)) - static_cast<std::ptrdiff_t>(w.rows / 2);
  return w;
}

std::optional<std::size_t> current_line(const core::Lyrics& shown, std::int64_t position_ms,
                                        std::int64_t user_offset_ms) {
  return shown.line_at(position_ms, user_offset_ms);
}

std::uint64_t seek_target(std::int64_t start_ms, std::int64_t user_offset_ms, std::int64_t file_offset_ms) {
  // A start of 10000 with a user offset of 500 and a file offset of -200 gives 9700. Saturating
  // steps keep extreme timestamps from overflowing.
  const std::int64_t at = sat_sub(sat_sub(start_ms, user_offset_ms), file_offset_ms);
  return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::int64_t shifted_offset(std::int64_t offset_ms, std::int64_t delta_ms) {
  // At 59800 a step of 500 stops at 60000. The sum saturates first, so clamp does not see a
  // wrapped value.
  return std::clamp(sat_add(offset_ms, delta_ms), -kMaxOffsetMs, kMaxOffsetMs);
}

std::string offset_text(std::int64_t offset_ms) {
  if (offset_ms == 0) return "on time";
  // Tenths rounded half away from zero, in unsigned integers: no float
  // rounding, and the most negative offset has a magnitude too.
  const std::uint64_t ms = offset_ms < 0 ? 0 - static_cast<std::uint64_t>(offset_ms) : static_cast<std::uint64_t>(offset_ms);
  // -1250 ms has magnitude 1250, so 12 tenths plus 1 for the remaining 50: "-1.3 s".
  const std::uint64_t tenths = ms / 100 + (ms % 100 >= 50 ? 1 : 0);
  return fmt::format("{}{}.{} s", offset_ms < 0 ? '-' : '+', tenths / 10, tenths % 10);
}

float fitted_size(std::size_t chars, float size, float width_factor, float width) {
  const float estimate = static_cast<float>(chars) * size * width_factor;
  if (estimate <= width) return size;
  // 50 characters at size 20 and factor 0.5 are estimated at 500; a width of 400 brings the size
  // to 16. At the minimum of 11 the text may still be wider than the room.
  return std::max(width * size / estimate, 11.0f);
}

std::string_view source_text(std::string_view source) {
  if (source == "lrclib") return {};
  if (source == "file") return "From the song's .lrc file";
  if (source == "tags") return "From the song's tags";
  // Any other source name, an unknown one included, counts as the server, and offers_report lets
  // it be reported.
  return "From the server";
}

bool offers_report(std::string_view source) { return source != "file" && source != "tags"; }

bool small_button(Ui& ui, std::string_view id, std::string_view label, Point& at, bool enabled) {
  const Point m = ui.measure(label, FontFace::Mono, kFooterSize);
  const Rect rect{at.x, at.y, m.x + 12.0f, kFooterSize * 1.3f + 4.0f};
  // Moves on whether or not the button is enabled, so disabling one does not shift its neighbours.
  at.x += rect.w + 6.0f;
  const LookRule look = [enabled](WidgetStatus s) {
    return style::flat_button(enabled ? s : WidgetStatus::Rest);
  };
  const bool pressed = ui.button_at(id, rect, label, FontFace::Mono, kFooterSize, kGrey, false, look);
  return pressed && enabled;
}

void message(Ui& ui, std::string_view text, Rect rect) {
  if (text.empty()) return;
  const Point m = ui.measure(text, FontFace::Mono, 12.0f);
  ui.text_at("lyrics-message", Point{rect.x + (rect.w - m.x) / 2.0f, rect.y + (rect.h - m.y) / 2.0f}, text,
             FontFace::Mono, 12.0f, kGrey);
}

}  // namespace lyrics
}  // namespace tavro::gui
