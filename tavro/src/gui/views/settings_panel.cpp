/*
 * Draws the Settings tab from App's current state and sends every edit out as a message.
 * settings_view builds a Panel and runs its sections top to bottom; each places its widgets at
 * ImGui's moving cursor, so the order of calls is the order on screen. App is const here: a click
 * or drag emits a SettingsMsg or ServerMsg, and the tab shows a new value only when App holds it
 * at a later draw. The functions in the settings namespace turn values into display text or decide
 * whether a button is enabled.
 */
#include "gui/views/settings_panel.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/sinks.h"
#include "gui/runtime/side_widgets.h"
#include "gui/runtime/ui.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace tavro::gui {

namespace settings {

// The finite test comes first because std::clamp lets NaN through. The sign is printed even for
// zero: 0 gives "+0.0 dB", and 20 is clamped to "+15.0 dB".
std::string preamp_text(float db) {
  const float v = std::isfinite(db) ? std::clamp(db, -15.0f, 15.0f) : 0.0f;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f dB", static_cast<double>(v));
  return buf;
}

// Anything not finite falls to the lower bound, so infinity reads "0.5 s" and not "3.0 s".
std::string seconds_text(float seconds) {
  const float v = std::isfinite(seconds) ? std::clamp(seconds, 0.5f, 3.0f) : 0.5f;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(v));
  return buf;
}

// An absent count and a count of zero differ: the first gives no note, the second says the work is
// done. A count of 1 drops the plural "s".
std::optional<std::string> levels_note(std::optional<std::uint64_t> left) {
  if (!left) return std::nullopt;
  if (*left == 0) return "Every song here has a level.";
  return "Measuring " + std::to_string(*left) + " song" + (*left == 1 ? "" : "s") + " in the background (a few a second).";
}

// Units are binary, but the switch to GB comes at 1000 MB, not 1024. 536870912 bytes give "512
// MB", 2147483648 give 2048 MB and so "2.0 GB"; less than half a megabyte rounds to "0 MB".
std::string cache_text(std::uint64_t bytes) {
  const double m = static_cast<double>(bytes) / 1048576.0;
  char buf[48];
  if (m < 1000.0) std::snprintf(buf, sizeof buf, "%.0f MB", m);
  else std::snprintf(buf, sizeof buf, "%.1f GB", m / 1024.0);
  return buf;
}


// The empty test must stay first, as front() on an empty list is undefined. The typed name is
// compared trimmed: "Home " against a server labelled "Home" leaves Rename disabled.
bool can_rename(const App& app) {
  if (app.servers.empty()) return false;
  const std::string_view name = tavro_core::text::trim(app.server_form.user);
  return !name.empty() && name != app.servers.front().display_label();
}

// The name is optional, so it isn't checked; only the address and key must hold more than blanks.
// It is false while an attempt is running.
bool can_connect(const App& app) {
  return !app.server_form.connecting && !tavro_core::text::trim(app.server_form.address).empty() &&
         !tavro_core::text::trim(app.server_form.password).empty();
}

}  // namespace settings

namespace {

constexpr Color kGrey = rgb(0x8A, 0x8F, 0x98);
constexpr Color kLight = rgb(0xE6, 0xE6, 0xE6);

// Lives for one draw only and holds references, so it must not outlive the App and Ui it was
// given. `width` is the room that notes, fields and slider rows fill.
struct Panel {
  const App& app;
  Ui& ui;
  float width;

  void heading(std::string_view id, std::string_view text) { ui.text(id, text, FontFace::Mono, 11.0f, kGrey); }
  // Beside the last item when `next` more pixels fit in the panel's width,
  // else on a line of its own.
  void beside_or_below(float spacing, float next) {
    // ImGui starts a new line by itself, so doing nothing means "below". With left at 8 and width
    // 300 the limit is 308: after an item ending at 250 with spacing 6, a 50 wide item ends at 306
    // and stays beside, a 60 wide one goes below.
    const float left = ImGui::GetWindowPos().x + ImGui::GetStyle().WindowPadding.x;
    if (ImGui::GetItemRectMax().x + spacing + next <= left + width) ui.same_line(spacing);
  }
  void note(std::string_view id, std::string_view text) {
    ui.text_wrapped(id, text, FontFace::Sans, 11.0f, kGrey, width);
  }
  bool choice(std::string_view id, std::string_view label, bool selected) {
    return pad_button(ui, id, label, true, selected, 11.0f, 3.0f, 10.0f, app.accent);
  }
  bool small_choice(std::string_view id, std::string_view label, bool selected) {
    return pad_button(ui, id, label, true, selected, 11.0f, 2.0f, 8.0f, app.accent);
  }
  bool action(std::string_view id, std::string_view label, bool enabled) {
    return pad_button(ui, id, label, enabled, false, 11.0f, 3.0f, 10.0f, app.accent);
  }
  SliderEvents slider_row(std::string_view id, std::string_view label, const std::string& value_text, float value,
                          float min, float max, float step, float reset) {
    // The row's three parts are placed from this saved point, not by the cursor.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui.text_at(std::string(id) + "-label", Point{at.x, at.y}, label, FontFace::Sans, 12.0f, kLight);
    // 72 pixels go to the label with its gap and 72 to the value with its gap. At width 300 the
    // slider gets 156, from 72 to 228, and the value starts at 236. Below width 184 the slider
    // stays at 40.
    const float slider_w = std::max(width - 64.0f - 64.0f - 16.0f, 40.0f);
    const SliderEvents ev =
        step_slider(ui, id, Rect{at.x + 72.0f, at.y, slider_w, 16.0f}, value, min, max, step, reset, false, app.accent);
    ui.text_at(std::string(id) + "-value", Point{at.x + 72.0f + slider_w + 8.0f, at.y}, value_text, FontFace::Sans,
               12.0f, kGrey);
    // Moves the cursor to the next row, 20 below this one's top whatever the parts did to it. The
    // space after it gives ImGui an item there, so that the move counts towards the content's
    // height.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 20.0f));
    ui.space(1.0f, 0.0f);
    return ev;
  }
  void gap() { ui.space(0.0f, 8.0f); }

  void replay_gain() {
    const auto& pb = app.prefs.playback;
    heading("settings-rg", "REPLAYGAIN");
    note("settings-rg-note",
         "Evens out loudness between tracks: from their ReplayGain tags, or for files without them, Tavro's own "
         "measurement (made once per song, in the background; the server's for its songs).");
    using tavro_core::ReplayGainMode;
    constexpr std::array<std::pair<const char*, ReplayGainMode>, 3> modes = {
        {{"Off", ReplayGainMode::Off}, {"Track", ReplayGainMode::Track}, {"Album", ReplayGainMode::Album}}};
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (i) ui.same_line(4.0f);
      if (choice(std::string("settings-rg-") + modes[i].first, modes[i].first, pb.replay_gain == modes[i].second)) {
        emit(ui, SettingsMsg(msg::SetReplayGainMode{modes[i].second}));
      }
    }
    // Stands before the Off return, so measuring progress shows in every mode.
    if (auto levels = settings::levels_note(app.levels_progress)) note("settings-levels", *levels);
    // The preamp, the clipping box and the note on modes apply only with a gain mode on, so Off
    // hides them.
    if (pb.replay_gain == ReplayGainMode::Off) return;
    const SliderEvents ev = slider_row("settings-preamp", "Preamp", settings::preamp_text(pb.replay_gain_preamp_db),
                                       pb.replay_gain_preamp_db, -15.0f, 15.0f, 0.5f, 0.0f);
    // The move goes out before the release, so when both come in one frame the release follows the
    // final value.
    if (ev.moved) emit(ui, SettingsMsg(msg::SetReplayGainPreamp{*ev.moved}));
    if (ev.released) emit(ui, SettingsMsg(msg::SettingsSliderReleased{}));
    if (check_box(ui, "settings-clipping", "Prevent clipping (lower the gain if the track's peak would clip)",
                  pb.prevent_clipping)) {
      // The message carries the wanted value, not a request to toggle.
      emit(ui, SettingsMsg(msg::SetPreventClipping{!pb.prevent_clipping}));
    }
    note("settings-rg-modes",
         "Track: every track at the same loudness. Album: keeps the quiet and loud songs of an album as the artist "
         "intended.");
  }

  void track_change() {
    const auto& pb = app.prefs.playback;
    heading("settings-tc", "TRACK CHANGE");
    using tavro_core::Transition;
    constexpr std::array<std::pair<const char*, Transition>, 3> kinds = {
        {{"Gapless", Transition::Gapless}, {"Gap", Transition::Gap}, {"Crossfade", Transition::Crossfade}}};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i) ui.same_line(4.0f);
      if (choice(std::string("settings-tc-") + kinds[i].first, kinds[i].first, pb.transition == kinds[i].second)) {
        emit(ui, SettingsMsg(msg::SetTransition{kinds[i].second}));
      }
    }
    // Gapless has no length to set, so the slider is left out. Both notes share one id, which
    // works because this return lets only one be drawn.
    if (pb.transition == Transition::Gapless) {
      note("settings-tc-note", "The next track starts exactly where this one ends (live albums, DJ mixes).");
      return;
    }
    // Gap and Crossfade share transition_secs: switching between them changes the slider's label
    // and note, not its length.
    const bool gap = pb.transition == Transition::Gap;
    // The range repeats the clamp in seconds_text; change both together, or the text will stop
    // following the slider.
    const SliderEvents ev = slider_row("settings-seconds", gap ? "Silence" : "Overlap",
                                       settings::seconds_text(pb.transition_secs), pb.transition_secs, 0.5f, 3.0f,
                                       0.5f, 2.0f);
    if (ev.moved) emit(ui, SettingsMsg(msg::SetTransitionSeconds{*ev.moved}));
    if (ev.released) emit(ui, SettingsMsg(msg::SettingsSliderReleased{}));
    note("settings-tc-note",
         gap ? "Silence between tracks." : "Fades one track into the next. Applies from the next track change.");
  }

  void library() {
    const auto& p = app.prefs;
    heading("settings-lib", "LIBRARY");
    if (check_box(ui, "settings-count", "Count plays (for Most played; a play counts after half the track)",
                  p.playback.count_plays)) {
      emit(ui, SettingsMsg(msg::SetCountPlays{!p.playback.count_plays}));
    }
    ui.text("settings-rescan-label", "Rescan music folders every", FontFace::Sans, 12.0f, kLight);
    // 0 minutes means no timed rescan. The unit is written only on the last label, for the whole
    // row; a stored value not in this list highlights no button.
    constexpr std::array<std::pair<const char*, std::uint32_t>, 4> every = {
        {{"Off", 0}, {"15", 15}, {"30", 30}, {"60 min", 60}}};
    for (const auto& [label, minutes] : every) {
      // Called for the first button too, unlike the mode rows, because the label text already
      // begins this line.
      ui.same_line(4.0f);
      if (small_choice(std::string("settings-rescan-") + std::to_string(minutes), label, p.rescan_minutes == minutes)) {
        emit(ui, SettingsMsg(msg::SetRescanInterval{minutes}));
      }
    }
    if (check_box(ui, "settings-lyrics", "Look up lyrics online (lrclib.net) for songs on this computer",
                  p.lyrics_online)) {
      emit(ui, SettingsMsg(msg::SetLyricsOnline{!p.lyrics_online}));
    }
    note("settings-lyrics-note",
         "Only for songs without an .lrc file or lyrics in their tags. Sends the song, album and artist names, nothing "
         "else. Songs from your server get the server's lyrics.");
    if (check_box(ui, "settings-info", "Look up artist and song info online (MusicBrainz, Wikipedia)", p.info_online)) {
      emit(ui, SettingsMsg(msg::SetInfoOnline{!p.info_online}));
    }
    note("settings-info-note",
         "For the info card (I). Sends the song and artist names, nothing else. Songs from your server get the "
         "server's info.");
    note("settings-folders-note",
         "Music folders on this computer also update within seconds of a change. Network folders (like a NAS) are "
         "picked up by the timed rescan.");
  }

  // Fields are drawn here, their edits go out as the server area's messages.
  bool field(std::string_view id, std::string& text, std::string_view hint, bool masked, bool* entered) {
    // Each field's input has the same label, "##f", so the pushed id is what keeps them apart in
    // ImGui. Both ends are passed because a string_view need not end in a null.
    ImGui::PushID(id.data(), id.data() + id.size());
    ImGui::SetNextItemWidth(width);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, 4.0f));
    const std::string h(hint);
    // The input edits `text` in place, so a copy is needed to tell whether this frame changed it.
    const std::string before = text;
    const bool enter = ui.line_input("##f", h.c_str(), text, masked);
    ImGui::PopStyleVar();
    ImGui::PopID();
    // The record never holds a key in the clear.
    ui.record_last(id, "text_field", masked ? std::string(text.size(), '*') : text, true, false);
    // Enter is reported apart from the return value, which says only that the text changed.
    // Callers that don't care pass null.
    if (entered) *entered = enter;
    return text != before;
  }

  // Has two faces: with a server, its label, rename, sync, removal and cache controls, then a
  // return; with none, the form to connect one. Both edit form.user as the name.
  void server() {
    heading("settings-server", "SERVER");
    const ServerForm& form = app.server_form;
    if (!app.servers.empty()) {
      // Only the first server is shown, the same one can_rename compares with.
      const auto& s = app.servers.front();
      ui.text("settings-server-label", s.display_label(), FontFace::Sans, 13.0f, kLight);
      ui.same_line(8.0f);
      ui.text("settings-server-address", form.show_address ? s.url : "address hidden", FontFace::Sans, 11.0f, kGrey);
      ui.same_line(8.0f);
      if (action("settings-server-show", form.show_address ? "Hide" : "Show", true)) {
        emit(ui, ServerMsg(msg::ToggleServerAddress{}));
      }
      // App is const, so the field edits a copy. The message carries the new text, and the next
      // draw starts again from form.user.
      std::string name = form.user;
      bool entered = false;
      if (field("settings-server-name", name, "Name shown for it, e.g. Home", false, &entered)) {
        emit(ui, ServerMsg(msg::ServerNameChanged{name}));
      }
      if (entered) emit(ui, ServerMsg(msg::RenameServer{}));
      if (action("settings-rename", "Rename", settings::can_rename(app))) emit(ui, ServerMsg(msg::RenameServer{}));
      if (action("settings-sync", "Sync now", true)) emit(ui, ServerMsg(msg::SyncNow{}));
      ui.same_line(4.0f);
      if (action("settings-remove", "Remove", true)) emit(ui, ServerMsg(msg::RemoveServer{}));
      // Copying, up to date or failed: the line the form's answers go to.
      if (form.progress) note("settings-server-progress", *form.progress);
      note("settings-server-note",
           "Its music shows in the Library beside your folders, and is copied again with every rescan. Remove takes it "
           "out of the Library and deletes the songs downloaded from it; your folders are not touched.");
      ui.text("settings-keep", "Keep up to", FontFace::Sans, 12.0f, kLight);
      constexpr std::array<std::uint32_t, 5> sizes = {1, 2, 5, 10, 20};
      for (const std::uint32_t gb : sizes) {
        ui.same_line(6.0f);
        // The unit hangs on the value 20, the last size; a new last size needs this test changed
        // as well.
        const std::string label = gb == 20 ? "20 GB" : std::to_string(gb);
        if (small_choice("settings-cache-" + std::to_string(gb), label, app.prefs.server_cache_gb == gb)) {
          emit(ui, SettingsMsg(msg::SetCacheLimit{gb}));
        }
      }
      // Nothing is shown until a size is known. The leading bytes are a middle dot in UTF-8.
      if (app.cache_size) {
        const std::string used = "\xC2\xB7 " + settings::cache_text(*app.cache_size) + " used";
        // Measured with the font and size it is drawn in, or the choice of line would be wrong.
        beside_or_below(6.0f, ui.measure(used, FontFace::Sans, 11.0f).x);
        ui.text("settings-cache-used", used, FontFace::Sans, 11.0f, kGrey);
      }
      beside_or_below(6.0f, ui.button_width("Clear", 11.0f));
      if (small_choice("settings-clear", "Clear", false)) emit(ui, SettingsMsg(msg::ClearCache{}));
      note("settings-cache-note",
           "Songs from the server are downloaded when they play and kept here, up to this size; the least recently "
           "played go first.");
      return;
    }
    note("settings-server-intro",
         "Use a Tavro server's music beside your folders. Make a key on the server with: tavro user key add <you> <this "
         "PC>");
    std::string name = form.user;
    // Reuses the id of the rename field above; the return before this point keeps the two from
    // being drawn in one frame.
    if (field("settings-server-name", name, "Name shown for it, e.g. Home", false, nullptr)) {
      emit(ui, ServerMsg(msg::ServerNameChanged{name}));
    }
    std::string address = form.address;
    if (field("settings-server-address", address, "Address, e.g. http://192.168.1.20:4747", false, nullptr)) {
      emit(ui, ServerMsg(msg::ServerAddressChanged{address}));
    }
    std::string key = form.password;
    bool entered = false;
    // Masked, so the key is recorded as asterisks, one per byte. The edit's message is emitted
    // ahead of the connect below, so Enter in the same frame comes after the latest key.
    if (field("settings-server-key", key, "Device key (tk_\xE2\x80\xA6)", true, &entered)) {
      emit(ui, ServerMsg(msg::DeviceKeyChanged{key}));
    }
    if (entered) emit(ui, ServerMsg(msg::ConnectServer{}));
    if (form.connecting) {
      // Drawn disabled under the same id, with its result ignored, so the button keeps its place
      // during the attempt.
      action("settings-connect", "Connecting\xE2\x80\xA6", false);
    } else if (action("settings-connect", "Connect", settings::can_connect(app))) {
      emit(ui, ServerMsg(msg::ConnectServer{}));
    }
    if (form.progress) ui.text("settings-server-progress", *form.progress, FontFace::Sans, 11.0f, kGrey);
  }
};

}  // namespace

void settings_view(const App& app, Ui& ui, Rect rect) {
  ui.begin_area("settings", rect);
  ui.begin_scroll("settings-scroll", rect);
  // Applies to all sections, and is popped before the scroll ends so that pushes and pops nest.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 6.0f));
  // Leaves 16 pixels of the pane free, but never goes under 80: a 60 wide pane still gives 80,
  // where slider rows use their 40 pixel minimum.
  Panel panel{app, ui, std::max(rect.w - 16.0f, 80.0f)};
  panel.replay_gain();
  panel.gap();
  panel.track_change();
  panel.gap();
  panel.library();
  panel.gap();
  panel.server();
  ImGui::PopStyleVar();
  ui.end_scroll();
  ui.end_area();
}

}  // namespace tavro::gui
