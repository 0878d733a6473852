/*
 * Turns the window's state into a small view struct, derives the panel's texts and height from it,
 * and draws the panel in its standard, mini or card form. Data runs one way: player_panel_view
 * gathers the state, the text functions read the view or its track, and player_view lays out and
 * draws the result. A press or drag changes nothing here; it is emitted as a message. The view
 * points into the App it was built from, so it is made anew for each draw. The height is worked
 * out apart from the drawing with the same row sizes, and the two must change together.
 */
#include "gui/views/player_panel.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/sinks.h"
#include "gui/runtime/fitted.h"
#include "gui/runtime/icons.h"
#include "gui/runtime/ui.h"
#include "gui/views/main_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavro::gui {

namespace {

using tavro_core::RepeatMode;
using tavro_core::engine::PlayState;

constexpr std::string_view kDot = " \xC2\xB7 ";
// What runs between the end of a scrolling title and its start again.
constexpr std::string_view kMarqueeGap = "   ***   ";
// Padding 6 above and below three lines of text.
constexpr float kStripHeight = 68.0f;

// Appends `part` with the dot before it when something is already there. Empty parts are skipped,
// so a missing codec or album leaves no leading or doubled dot: "", "FLAC", "stereo" gives "FLAC ·
// stereo".
void join(std::string& out, const std::string& part) {
  if (part.empty()) return;
  if (!out.empty()) out += kDot;
  out += part;
}

// At rest the background stays as Look has it; hovering and pressing replace that alone, so the
// border and size hold still under the pointer.
Look chip_look(WidgetStatus status) {
  Look look;
  if (status == WidgetStatus::Hovered) look.background = palette::hover;
  if (status == WidgetStatus::Pressed) look.background = palette::pressed;
  look.text = palette::bright;
  look.border = Border{palette::line, 1.0f, 4.0f};
  return look;
}

// Ignores the status: the time read-out and the star are buttons that look the same hovered or
// pressed.
Look bare_look(WidgetStatus) { return style::bare_button(); }

}  // namespace

// Rounds down, so 4503.9 gives "75:03". NaN, infinities and negatives become 0.
std::string time_text(double seconds) {
  const double s = std::isfinite(seconds) && seconds > 0.0 ? std::floor(seconds) : 0.0;
  // The cap lies just under 2^64, past which the cast to an integer would be undefined.
  const auto whole = static_cast<std::uint64_t>(std::min(s, 1.8e19));
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// With characters 8 wide and a cycle of 100, the cycle has ceil(12.5) = 13 steps: step 12 gives 96
// and step 13 is back at 0. The negated comparisons also turn away NaN widths.
float marquee_offset(std::uint64_t step, float char_width, float cycle_width) {
  if (!(cycle_width > 0.0f) || !(char_width > 0.0f)) return 0.0f;
  // Whole steps of the cycle first, so a long play keeps its precision.
  const auto steps_per_cycle = static_cast<std::uint64_t>(std::ceil(cycle_width / char_width));
  const float offset = static_cast<float>(step % std::max<std::uint64_t>(steps_per_cycle, 1)) * char_width;
  // Float rounding can bring the last step up to the full width, which counts as the start again.
  return offset < cycle_width ? offset : 0.0f;
}

// 441000 frames at 44100 give 10 seconds. The 0 for an unknown length is what the other functions
// test for, so no division by a zero rate may get past here.
double panel_duration(const PlayerPanelView& view) {
  if (!view.now_playing || !view.now_playing->frames || view.now_playing->sample_rate == 0) return 0.0;
  return static_cast<double>(*view.now_playing->frames) / static_cast<double>(view.now_playing->sample_rate);
}

// Caps the position at the top only; a negative or NaN one passes through, and time_text and the
// seek slider's own check bring it to 0.
double shown_position(const PlayerPanelView& view) {
  const double duration = panel_duration(view);
  if (!(duration > 0.0)) return 0.0;
  double position = 0.0;
  // The drag's preview goes before the engine's position, so the read-out and the slider follow
  // the pointer while the song plays on.
  if (view.seek_preview) position = *view.seek_preview;
  else if (view.status) position = std::chrono::duration<double>(view.status->position).count();
  const double shown = std::min(position, duration);
  return std::isnan(shown) ? position : shown;
}

// At 65.5 of 200 seconds the remaining time is 134.5, shown as "-2:14". Without a known duration
// both modes read "0:00", as shown_position is 0 then.
std::string time_readout(const PlayerPanelView& view) {
  const double duration = panel_duration(view);
  const double shown = shown_position(view);
  if (duration > 0.0 && view.show_remaining) return "-" + time_text(std::max(duration - shown, 0.0));
  return time_text(std::max(shown, 0.0));
}

// An artist without a title is not used: the file name, extension included, tells more.
std::string now_playing_title(const tavro_core::engine::TrackInfo& info) {
  // An empty tag counts as none.
  if (info.tags && info.tags->title && !info.tags->title->empty()) {
    if (info.tags->artist && !info.tags->artist->empty()) return *info.tags->artist + " - " + *info.tags->title;
    return *info.tags->title;
  }
  return tavro_core::text::lossy_utf8(info.path.filename().string());
}

// The override goes first, so a song being fetched is named even while another track is still the
// current one.
std::string title_line(const PlayerPanelView& view) {
  if (view.title_override) return *view.title_override;
  if (view.now_playing) return now_playing_title(*view.now_playing);
  return "Drop files or folders here";
}

// Each part appears when its tag is there: "Album (1999) · track 3/10 · disc 1/2". A year without
// an album stands alone.
std::string tag_line(const tavro_core::engine::TrackInfo& info) {
  if (!info.tags) return {};
  const auto& t = *info.tags;
  std::string out;
  if (t.album && t.year) join(out, fmt::format("{} ({})", *t.album, *t.year));
  else if (t.album) join(out, *t.album);
  else if (t.year) join(out, fmt::format("{}", *t.year));
  if (t.track_no) {
    join(out, t.track_total ? fmt::format("track {}/{}", *t.track_no, *t.track_total)
                            : fmt::format("track {}", *t.track_no));
  }
  // A single disc, or a disc number without a total, is left out.
  if (t.disc_no && t.disc_total && *t.disc_total >= 2) join(out, fmt::format("disc {}/{}", *t.disc_no, *t.disc_total));
  return out;
}

std::string format_line(const tavro_core::engine::TrackInfo& info) {
  std::string out;
  std::string codec = info.codec;
  // Upper-cases ASCII letters by hand, free of the locale; other bytes stay as they are.
  for (char& c : codec) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  join(out, codec);
  // Whole kilohertz show no decimals: 48000 gives "48 kHz", 44100 gives "44.1 kHz".
  if (info.sample_rate % 1000 == 0) join(out, fmt::format("{} kHz", info.sample_rate / 1000));
  else join(out, fmt::format("{:.1f} kHz", static_cast<double>(info.sample_rate) / 1000.0));
  if (info.bits) join(out, fmt::format("{}-bit", *info.bits));
  join(out, info.channels == 1 ? std::string("mono") : info.channels == 2 ? std::string("stereo")
                                                                          : fmt::format("{} ch", info.channels));
  if (info.tags && info.tags->track_gain_db) {
    // The sign is written for gains above zero too: "+1.50 dB", "-6.30 dB".
    join(out, fmt::format("RG {:+.2f} dB", static_cast<double>(*info.tags->track_gain_db)));
  }
  return out;
}

// Padded to three places, so 0.05 gives "  5%", as long as "100%". In the mono font the text keeps
// its width while the slider moves.
std::string volume_text(float volume) {
  return fmt::format("{:>3.0f}%", static_cast<double>(volume) * 100.0);
}

std::string_view repeat_label(RepeatMode mode) {
  switch (mode) {
    case RepeatMode::Off: return "Repeat";
    case RepeatMode::All: return "Repeat all";
    case RepeatMode::One: return "Repeat one";
  }
  // Reached by a value outside the enum; the switch has no default, so a compiler can warn when a
  // new mode lacks a label.
  return "Repeat";
}

// Copies the small values and borrows `status` and `now_playing`, so the view must not outlive
// `app` or a change of its track.
PlayerPanelView player_panel_view(const App& app) {
  PlayerPanelView view;
  view.seek_preview = app.seek_preview;
  view.status = &app.status;
  view.now_playing = app.now_playing ? &*app.now_playing : nullptr;
  view.cover = app.now_playing_texture;
  // The title moves on by one character every three ticks.
  view.marquee_step = app.tick_count / 3;
  view.show_remaining = app.show_remaining;
  view.mini = app.compact;
  // Compact wins over card, so `mini` and `card_view` are never both set.
  view.card_view = app.card && !app.compact;
  view.always_on_top = app.always_on_top;
  view.info_pane = app.info_pane;
  if (app.player) {
    view.shuffle = app.player->shuffle_order().has_value();
    view.repeat = app.player->repeat();
    // A song fetched from a server before it can play.
    view.title_override = downloading_text(app);
  }
  // The star as the library pane's last reload read it.
  if (!app.now_playing) view.star = StarState::Hidden;
  else if (tavro_core::favorites::is_starred(app.library_pane.starred_sets,
                                             tavro_core::library::StarredItem::track(app.now_playing->path)))
    view.star = StarState::Starred;
  else view.star = StarState::NotStarred;
  return view;
}

// player_view places its rows by fixed steps from the top and never reads the height for them, so
// a row or gap changed there must be changed here too.
float player_panel_height(const PlayerPanelView& view) {
  // Padding, the strip, the seek row and one or two control rows.
  const float controls = view.card_view ? 28.0f * 2.0f + 6.0f : 28.0f;
  // Strip, gap, seek row, gap, controls: 68 + 8 + 16 + 8 + 28 = 128, or 162 with the card's two
  // rows. With the padding the panel is 148 or 182 high.
  const float column = kStripHeight + 8.0f + 16.0f + 8.0f + controls;
  const bool cover = !view.mini && !view.card_view;
  return 20.0f + std::max(column, cover ? 110.0f : 0.0f);
}

// Works from top to bottom, but measures the controls row before drawing the seek row, since the
// volume may have to share the latter. Each widget call both draws and reports its input, so the
// order of the calls is also the order of the messages.
void player_view(const PlayerPanelView& view, Ui& ui, Rect rect) {
  const Color accent = view.accent;
  ui.box(rect, style::panel());
  Rect content = padded(rect, 10.0f, 10.0f);

  // The cover beside the column.
  if (!view.mini && !view.card_view) {
    const Rect cover{content.x, content.y, 110.0f, 110.0f};
    // The note stands in both when there is no cover and when its image can't be drawn.
    if (!(view.cover && ui.image_fitted("player/cover", *view.cover, cover))) {
      ui.box(cover, style::accent_box(accent));
      const char* note = "\xE2\x99\xAA";
      const Point m = ui.measure(note, FontFace::Sans, 36.0f);
      ui.text_at("player/cover-note", {cover.x + (cover.w - m.x) / 2.0f, cover.y + (cover.h - m.y) / 2.0f}, note,
                 FontFace::Sans, 36.0f, with_alpha(accent, 0.4f));
    }
    // The cover's 110 and a gap of 10.
    content.x += 120.0f;
    content.w = std::max(0.0f, content.w - 120.0f);
  }

  // The now-playing strip.
  const Rect strip{content.x, content.y, content.w, kStripHeight};
  ui.box(strip, style::accent_box(accent));
  float x = strip.x + 10.0f;
  const float mid = strip.y + strip.h / 2.0f;
  const PlayState state = view.status ? view.status->state : PlayState::Stopped;
  // This icon tells the current state; the play button further down shows what a press would do.
  const int state_icon = state == PlayState::Playing  ? static_cast<int>(icons::Icon::Play)
                         : state == PlayState::Paused ? static_cast<int>(icons::Icon::Pause)
                                                      : static_cast<int>(icons::Icon::Stop);
  ui.icon("player/state", state_icon, Rect{x, mid - 7.0f, 14.0f, 14.0f}, accent);
  x += 14.0f + 12.0f;
  const std::string readout = time_readout(view);
  const Point rm = ui.measure(readout, FontFace::Mono, 30.0f);
  if (ui.button_at("player/time", Rect{x, mid - rm.y / 2.0f, rm.x, rm.y}, readout, FontFace::Mono, 30.0f, accent,
                   false, bare_look)) {
    emit(ui, PlaybackMsg(msg::ToggleShowRemaining{}));
  }
  x += rm.x + 12.0f;
  const std::string title = title_line(view);
  const std::string tags = view.now_playing ? tag_line(*view.now_playing) : std::string();
  const std::string format = view.now_playing ? format_line(*view.now_playing) : std::string();
  const float top = strip.y + 6.0f;
  // The lines take what the strip has left beside the star.
  const bool starred = view.star == StarState::Starred;
  const char* glyph = starred ? "\xE2\x98\x85" : "\xE2\x98\x86";
  const Point sm = ui.measure(glyph, FontFace::Sans, 18.0f);
  // Set aside before the title gets its room, so a long title can't push the star out of the
  // strip.
  const float star_room = view.star != StarState::Hidden ? 12.0f + sm.x + 8.0f : 0.0f;
  const float room = std::max(strip.x + strip.w - 10.0f - star_room - x, 0.0f);
  const float title_w = ui.measure(title, FontFace::Mono, 14.0f).x;
  // A title too long for its room runs through itself while the song plays;
  // otherwise it shows from its start.
  if (title_w > room && view.now_playing && !view.title_override && state == PlayState::Playing) {
    std::string cycle = title;
    cycle += kMarqueeGap;
    const float offset = marquee_offset(view.marquee_step, ui.measure("0", FontFace::Mono, 14.0f).x,
                                        ui.measure(cycle, FontFace::Mono, 14.0f).x);
    // Added after the cycle was measured. The second copy fills the room as the first runs out, so
    // the jump back to offset 0 doesn't show.
    cycle += title;
    ui.text_clipped("player/title", Rect{x, top, room, 22.0f}, Point{x - offset, top}, cycle, FontFace::Mono, 14.0f,
                    palette::bright);
  } else {
    text_fitted(ui, "player/title", {x, top}, room, title, FontFace::Mono, 14.0f, palette::bright);
  }
  text_fitted(ui, "player/tags", {x, top + 22.0f}, room, tags, FontFace::Mono, 12.0f, palette::bright);
  text_fitted(ui, "player/format", {x, top + 42.0f}, room, format, FontFace::Mono, 11.0f, palette::muted);
  const float info_w = std::max({title_w, ui.measure(tags, FontFace::Mono, 12.0f).x,
                                 ui.measure(format, FontFace::Mono, 11.0f).x});
  x += std::min(info_w, room) + 12.0f;
  if (view.star != StarState::Hidden) {
    if (ui.button_at("player/star", Rect{x, mid - sm.y / 2.0f, sm.x + 8.0f, sm.y}, glyph, FontFace::Sans, 18.0f,
                     starred ? accent : palette::muted, starred, bare_look)) {
      emit(ui, LibraryMsg(msg::ToggleStarNowPlaying{}));
    }
  }

  // The controls row is measured first: where it leaves too little room
  // for the volume, the volume goes to the end of the seek row instead.
  const float row_h = 28.0f;
  // The 16 must match the padding `chip` adds when it draws, or the measured row and the drawn one
  // part ways.
  const auto chip_width = [&](std::string_view label) { return ui.measure(label, FontFace::Mono, 11.0f).x + 16.0f; };
  // Repeat keeps one width whatever it reads, so nothing after it moves.
  const float repeat_w = std::max({chip_width(repeat_label(RepeatMode::Off)), chip_width(repeat_label(RepeatMode::All)),
                                   chip_width(repeat_label(RepeatMode::One))});
  const char* mini_label = view.mini ? "Full" : "Mini";
  const char* card_label = view.card_view ? "Lists" : "Card";
  const bool card_chip = !view.mini;
  const bool info_chip = !view.mini && !view.card_view;
  const float chips_w = chip_width("Shuffle") + 6.0f + repeat_w + 6.0f;
  // A narrow card narrows the transport buttons before anything leaves the panel.
  const float icon_w = std::clamp((content.w - chips_w) / 4.0f - 6.0f, 28.0f, 40.0f);
  // With 400 of width and 250 of chips a button gets 150 / 4 - 6 = 31.5, and the row fills the
  // width exactly. Buttons stop narrowing at 28.
  const float first_row = 4.0f * (icon_w + 6.0f) + chips_w;
  // Must count the same chips, under the same conditions, as are drawn below.
  const float last_chips = chip_width(mini_label) + 6.0f + chip_width("Top") + 6.0f +
                           (card_chip ? chip_width(card_label) + 6.0f : 0.0f) +
                           (info_chip ? chip_width("Info") + 6.0f : 0.0f);
  // On a card the window chips have a second row, and the volume shares that one.
  const float row_end = view.card_view ? last_chips : first_row + last_chips;
  const float pw = ui.measure("100%", FontFace::Mono, 11.0f).x;
  const float vw = ui.measure("VOL", FontFace::Mono, 11.0f).x;
  const auto volume_width = [&](float slider) { return vw + 6.0f + slider + 6.0f + pw; };
  constexpr float kSlider = 90.0f, kShortSlider = 40.0f;
  const float row_room = content.w - row_end;
  // The volume stays on the controls row while its shortest slider fits there.
  const bool volume_on_row = row_room >= volume_width(kShortSlider);

  // The seek row.
  const double duration = panel_duration(view);
  // Never zero, so the slider has a valid range when the duration is unknown.
  const float range = static_cast<float>(std::max(duration, 0.01));
  const std::string total = duration > 0.0 ? time_text(duration) : std::string();
  const float total_w = ui.measure(total, FontFace::Mono, 11.0f).x;
  const float seek_y = strip.y + strip.h + 8.0f;
  float seek_room = content.w - total_w - 8.0f;
  float seek_slider = kSlider;
  if (!volume_on_row) {
    // At least a short seek bar stays; the volume's slider gives way first.
    seek_slider = std::clamp(seek_room - 12.0f - volume_width(0.0f) - 120.0f, kShortSlider, kSlider);
    // With a room of 264 and 60 for the labels and gaps, the slider gets 264 - 12 - 60 - 120 = 72
    // and the seek bar keeps 120. Once the slider is down to 40, the seek bar shrinks as well.
    seek_room = std::max(0.0f, seek_room - 12.0f - volume_width(seek_slider));
  }
  const Rect seek{content.x, seek_y, std::max(0.0f, seek_room), 16.0f};
  float value = static_cast<float>(shown_position(view));
  // Written as a negation so that NaN becomes 0 too.
  if (!(value >= 0.0f)) value = 0.0f;
  bool released = false;
  if (const auto dragged = ui.slider_at("player/seek", seek, std::min(value, range), 0.0f, range, 0.1f, accent,
                                        &released);
      dragged && (!view.seek_preview || *dragged != *view.seek_preview)) {
    // Sent when the value differs from the preview, so a slider held still sends nothing new.
    emit(ui, PlaybackMsg(msg::SeekDragged{*dragged}));
  }
  // Comes after the drag message, so the last position is out before the release.
  if (released) emit(ui, PlaybackMsg(msg::SeekReleased{}));
  ui.text_at("player/total", {seek.x + seek.w + 8.0f, seek_y + 1.0f}, total, FontFace::Mono, 11.0f, palette::muted);

  // Transport, chips and volume.
  float cx = content.x;
  float cy = seek_y + 16.0f + 8.0f;
  // Draws at `cx` and moves it on, so the calls below set the order from left to right.
  auto icon_button = [&](const char* id, icons::Icon icon, PlaybackMsg message) {
    const Rect r{cx, cy, icon_w, row_h};
    if (ui.icon_button_at(id, r, static_cast<int>(icon), 16.0f, palette::bright, chip_look)) emit(ui, std::move(message));
    cx += r.w + 6.0f;
  };
  // Returns whether it was pressed. `width` is a minimum, which Repeat uses to keep its place
  // whatever its label.
  auto chip = [&](const char* id, std::string_view label, bool on, float width = 0.0f) {
    const Point m = ui.measure(label, FontFace::Mono, 11.0f);
    const Rect r{cx, cy + (row_h - (m.y + 12.0f)) / 2.0f, std::max(m.x + 16.0f, width), m.y + 12.0f};
    cx += r.w + 6.0f;
    return ui.button_at(id, r, label, FontFace::Mono, 11.0f, on ? accent : palette::muted, on, chip_look);
  };
  icon_button("player/previous", icons::Icon::Previous, msg::Previous{});
  icon_button("player/play", state == PlayState::Playing ? icons::Icon::Pause : icons::Icon::Play, msg::PlayPause{});
  icon_button("player/stop", icons::Icon::Stop, msg::Stop{});
  icon_button("player/next", icons::Icon::Next, msg::Next{});
  if (chip("player/shuffle", "Shuffle", view.shuffle)) emit(ui, PlaybackMsg(msg::ToggleShuffle{}));
  if (chip("player/repeat", repeat_label(view.repeat), view.repeat != RepeatMode::Off, repeat_w)) {
    emit(ui, PlaybackMsg(msg::CycleRepeat{}));
  }
  // The card's window chips start a second row at the left edge.
  if (view.card_view) {
    cx = content.x;
    cy += row_h + 6.0f;
  }
  if (chip("player/mini", mini_label, false)) emit(ui, LayoutMsg(msg::ToggleCompact{}));
  if (chip("player/top", "Top", view.always_on_top)) emit(ui, LayoutMsg(msg::ToggleAlwaysOnTop{}));
  // The test comes first: a chip that isn't shown is neither drawn nor takes any width.
  if (card_chip && chip("player/card", card_label, false)) {
    emit(ui, LayoutMsg(msg::TogglePanelLayout{}));
  }
  if (info_chip && chip("player/info", "Info", view.info_pane)) {
    emit(ui, LayoutMsg(msg::ToggleInfoPane{}));
  }

  // The volume, at the right end of its row.
  const float volume = view.status ? std::clamp(view.status->volume, 0.0f, 1.0f) : 1.0f;
  const std::string percent = volume_text(volume);
  float slider = seek_slider;
  // Past the seek bar, the total and the gap of 12 that were taken off the seek bar's room above.
  float vx = content.x + seek.w + 8.0f + total_w + 12.0f;
  float vy = seek_y;
  float vh = 16.0f;
  if (volume_on_row) {
    // The slider takes what the row has left: a row room of 130 less 60 for labels and gaps gives
    // 70, kept within 40 and 90.
    slider = std::clamp(row_room - volume_width(0.0f), kShortSlider, kSlider);
    // Right-aligned, but never over the last chip.
    vx = std::max(cx, content.x + content.w - volume_width(slider));
    vy = cy;
    vh = row_h;
  }
  const float text_y = vy + (vh - 14.0f) / 2.0f;
  ui.text_at("player/vol", {vx, text_y}, "VOL", FontFace::Mono, 11.0f, palette::muted);
  vx += vw + 6.0f;
  if (const auto dragged = ui.slider_at("player/volume", Rect{vx, vy + (vh - 16.0f) / 2.0f, slider, 16.0f}, volume,
                                        0.0f, 1.0f, 0.01f, accent, nullptr);
      dragged && *dragged != volume) {
    emit(ui, PlaybackMsg(msg::SetVolume{*dragged}));
  }
  vx += slider + 6.0f;
  ui.text_at("player/percent", {vx, text_y}, percent, FontFace::Mono, 11.0f, palette::muted);
}

void player_panel(const App& app, Ui& ui, Rect rect) { player_view(player_panel_view(app), ui, rect); }

}  // namespace tavro::gui
