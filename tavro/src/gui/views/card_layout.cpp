/*
 * Draws the window as a player card on one side and the visual, with the lyrics when there are
 * any, on the other. card_layout splits the window, then card places the side buttons, the cover
 * and the player column, while other_side shares out the rest. All drawing reads a const App;
 * clicks leave as messages through emit, and the drag handles are given the message that starts
 * their drag. The text functions at the end depend only on their arguments.
 */
#include "gui/views/card_layout.h"

#include "autoeq/profile_text.h"
#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/info_card.h"
#include "gui/app/overlay.h"
#include "gui/app/paths.h"
#include "gui/app/sinks.h"
#include "gui/app/sizes.h"
#include "gui/runtime/fonts.h"
#include "gui/views/main_view.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace tavro::gui {

namespace {

constexpr float kBarHeight = 18.0f;

// The border is dropped in every state and the background only at rest, so the button looks like
// bare text until it is pointed at or pressed. The colour is captured by value because the rule
// outlives this call.
LookRule plain_in(Color color) {
  return [color](WidgetStatus status) {
    Look look = style::plain_button(status);
    look.background = status == WidgetStatus::Rest ? std::nullopt : look.background;
    look.border.width = 0.0f;
    look.text = color;
    return look;
  };
}

void placement_bar(const App& app, Ui& ui, Rect rect) {
  // The order must follow the values of PanePosition: the index is compared with the current side
  // and sent as the new one.
  static constexpr std::array<const char*, 4> kSides = {"Left", "Right", "Top", "Bottom"};
  ui.begin_area("placement-bar", rect);
  ui.text("placement-label", "PLAYER", FontFace::Mono, 10.0f, palette::muted);
  ui.same_line(6.0f);
  for (std::size_t i = 0; i < kSides.size(); ++i) {
    if (i) ui.same_line(4.0f);
    const bool current = static_cast<std::size_t>(app.card_layout) == i;
    if (ui.button(std::string("side-") + kSides[i], kSides[i], true, plain_in(current ? palette::accent : palette::muted),
                  10.0f)) {
      emit(ui, LayoutMsg(msg::SetPanelSide{static_cast<std::uint8_t>(i)}));
    }
  }
  const float info = ui.button_width("INFO", 10.0f);
  ui.same_line(0.0f);
  // Right-aligns INFO; in a bar narrower than the label it starts at 0 instead of a negative
  // position.
  ui.cursor_x(std::max(0.0f, rect.w - info));
  if (ui.button("card-info", "INFO", true, plain_in(app.card_info ? palette::accent : palette::muted), 10.0f)) {
    emit(ui, LayoutMsg(msg::ToggleCardInfo{}));
  }
  ui.end_area();
}

void cover(const App& app, Ui& ui, Rect rect) {
  // Until the playing song's picture is decoded, the note stands in its place.
  ui.begin_area("cover", rect);
  // image_fitted does the drawing as part of the condition, so a false result also leads to the
  // note.
  if (!(app.now_playing_texture && ui.image_fitted("cover-picture", *app.now_playing_texture, rect))) {
    ui.note_centred("cover-note", 96.0f, with_alpha(palette::accent, 0.4f), rect);
  }
  ui.end_area();
}

void player_column(const App& app, Ui& ui, Rect rect) {
  // Each optional part is added here and taken below under the same condition and in the same
  // order, or the blocks would land in each other's places. With the info block off and both other
  // rows present, r[1] is the next-up line, r[2] the sound row and r[3] the empty filler.
  std::vector<Length> parts{Length::fixed(player_panel_height(app))};
  if (app.card_info) parts.push_back(Length::fixed(96.0f));
  NextUp next;
  if (app.player) {
    if (const auto now = app.player->queue().current_entry()) next.current = now->path;
    next.upcoming = app.player->upcoming(), next.repeat = app.player->repeat();
  }
  if (next.upcoming) next.upcoming_label = song_label(app, *next.upcoming);
  next.radio = app.radio_seed.has_value();
  next.queue_name = app.queue_pane.queue_name.value_or(std::string());
  const std::optional<std::string> next_line = next_up_line(next);
  if (next_line) parts.push_back(Length::fixed(16.0f));
  // The sound row needs a playing song and at least one configured server.
  const bool sound = app.now_playing && !app.servers.empty();
  if (sound) parts.push_back(Length::fixed(22.0f));
  parts.push_back(Length::fill());
  const auto r = split(Axis::Column, rect, 8.0f, parts);
  std::size_t i = 0;
  player_panel_at(app, ui, r[i++]);
  if (app.card_info) {
    info_card::card_block(app, ui, r[i++]);
  }
  if (next_line) {
    ui.begin_area("next-up", r[i++]);
    ui.text("next-up-line", *next_line, FontFace::Mono, 11.0f, palette::muted);
    ui.end_area();
  }
  if (sound) {
    const std::filesystem::path& path = app.now_playing->path;
    ui.begin_area("sound-row", r[i++]);
    ui.text("sound-heading", "SOUND", FontFace::Mono, 10.0f, palette::muted);
    ui.same_line(8.0f);
    const auto it = app.profiles.find(path);
    const SoundState* state = it == app.profiles.end() ? nullptr : &it->second;
    const auto* ready = state ? std::get_if<sound::Ready>(state) : nullptr;
    // A finished profile gives the full line; any other state shows its own text, or an empty line
    // if it has none.
    const std::string line = ready ? sound_line(ready->profile) : sound_card_text(state).value_or("");
    ui.text("sound-line", line, FontFace::Mono, 11.0f, palette::bright);
    ui.same_line(8.0f);
    if (ui.button("sound-open", "Sound\xE2\x80\xA6", true, plain_in(palette::accent), 10.0f)) {
      emit(ui, InfoMsg(msg::ShowSoundCard{path}));
    }
    ui.same_line(8.0f);
    if (ui.button("sound-radio-start", "Radio", true, plain_in(palette::accent), 10.0f)) {
      emit(ui, InfoMsg(msg::StartRadio{path}));
    }
    ui.end_area();
  }
}

void card(const App& app, Ui& ui, Rect rect) {
  ui.fill("card-box", rect, style::panel());
  ui.begin_area("card", rect);
  ui.end_area();
  const Rect inner = padded(rect, 10.0f, 10.0f);
  if (sizes::sideways(app.card_layout)) {
    // The cover takes the room the bar and the player column leave, square.
    const float rest = inner.h - kBarHeight - player_panel_height(app) - 3.0f * 8.0f - (app.card_info ? 104.0f : 0.0f) - 48.0f;
    const float side = std::max(0.0f, std::min(inner.w, rest));
    const Length parts[] = {Length::fixed(kBarHeight), Length::fixed(side), Length::fill()};
    const auto r = split(Axis::Column, inner, 8.0f, parts);
    placement_bar(app, ui, r[0]);
    cover(app, ui, Rect{r[1].x + (r[1].w - side) / 2.0f, r[1].y, side, side});
    player_column(app, ui, r[2]);
  } else {
    const Length parts[] = {Length::fill(2), Length::fill(5)};
    const auto r = split(Axis::Row, inner, 10.0f, parts);
    // The square takes the shorter side of its cell and is centred in both directions.
    const float side = std::min(r[0].w, r[0].h);
    cover(app, ui, Rect{r[0].x + (r[0].w - side) / 2.0f, r[0].y + (r[0].h - side) / 2.0f, side, side});
    const Length column[] = {Length::fixed(kBarHeight), Length::fill()};
    const auto c = split(Axis::Column, r[1], 8.0f, column);
    placement_bar(app, ui, c[0]);
    player_column(app, ui, c[1]);
  }
}

void other_side(const App& app, Ui& ui, Rect rect) {
  if (!app.lyrics) {
    visual_at(app, ui, rect);
    return;
  }
  const auto [vp, lp] = sizes::share_portions(app.card_vis_share);
  std::vector<Length> parts;
  // At a share of 0 the visual gets no part at all, but the handle stays, so the visual can be
  // dragged back.
  if (app.card_vis_share > 0.0f) parts.push_back(Length::fill(vp));
  parts.push_back(Length::fixed(sizes::kHandleStrip));
  parts.push_back(Length::fill(lp));
  const auto r = split(Axis::Column, rect, 0.0f, parts);
  std::size_t i = 0;
  if (app.card_vis_share > 0.0f) visual_at(app, ui, r[i++]);
  // The 1 is the same split number that PanelResizeStart sends below, so the handle lights up only
  // for its own drag.
  const bool lit = app.drag.split && app.drag.split->which == 1;
  drag_handle(ui, "card-vis-handle", r[i++], false, lit, msg::PanelResizeStart{1});
  // The lyrics panel lays its lines out for the size the rule gives, which
  // the place it gets here matches.
  lyrics_at(app, ui, r[i]);
}

}  // namespace

void card_layout(const App& app, Ui& ui, Rect window) {
  const PanePosition side = app.card_layout;
  const bool across = sizes::sideways(side);
  const Rect inner = padded(window, 8.0f, 8.0f);
  const float extent = sizes::card_extent(side, Size{window.w, window.h}, app.card_split);
  const bool card_first = side == PanePosition::Left || side == PanePosition::Top;
  // The handle is always the middle part; only the card and the other side trade places. The
  // card's extent is worked out from the whole window, not from the padded area.
  const Length parts[] = {card_first ? Length::fixed(extent) : Length::fill(), Length::fixed(sizes::kSplitStrip),
                          card_first ? Length::fill() : Length::fixed(extent)};
  const auto r = split(across ? Axis::Row : Axis::Column, inner, 0.0f, parts);
  card(app, ui, card_first ? r[0] : r[2]);
  drag_handle(ui, "card-split-handle", r[1], across, app.drag.card_split, msg::PanelSplitStart{});
  other_side(app, ui, card_first ? r[2] : r[0]);
}

std::string key_name(unsigned key) {
  static constexpr std::array<const char*, 12> kNames = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
  return kNames[key % 12];
}

// Numbers are rounded to whole ones, so a tempo of 127.6 with key 9 in minor begins "128 BPM · A
// minor". A tempo of 0.3 still counts as a beat and reads "0 BPM".
std::string sound_line(const tavro_core::radio::Profile& p) {
  auto whole = [](float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(v));
    return std::string(buf);
  };
  const std::string tempo = p.bpm > 0.0f ? whole(p.bpm) + " BPM" : "no beat";
  const std::string key = key_name(p.key) + (p.major ? " major" : " minor");
  const char* dot = " \xC2\xB7 ";
  return tempo + dot + key + dot + "bright " + whole(p.brightness) + "%" + dot + "energy " + whole(p.energy) + "%" +
         dot + "dynamics " + whole(p.dynamics) + "%";
}

std::optional<std::string> next_up_line(const NextUp& next) {
  if (!next.current) return std::nullopt;
  if (next.upcoming) {
    // Both conditions are needed: a song that follows itself without repeat-one is announced as
    // "Next:" like any other.
    if (path_eq(*next.upcoming, *next.current) && next.repeat == tavro_core::RepeatMode::One) return "Repeating this song";
    return "Next: " + next.upcoming_label;
  }
  // Reached only when nothing is upcoming. The prefix is 9 bytes long, as its middle dot takes two
  // in UTF-8. A seed without such a queue name falls through to the last-song text.
  if (next.radio && next.queue_name.size() >= 9 && next.queue_name.starts_with("Radio \xC2\xB7 ")) {
    return "Next: finding more songs like this\xE2\x80\xA6";
  }
  return "This is the last song in the list";
}

}  // namespace tavro::gui
