/*
 * Draws the window's dialogs and decides which of them shows. overlay_kind ranks what is open in
 * App, and dialogs_view draws the winner: a menu by itself, the others over a scrim. The drawing
 * code gets const data, so a press or an edit leaves it as a message emitted through Ui, such as
 * CloseMenus or DialogSubmit. close_overlay and escape_overlay work on the other end: they reset
 * the App fields that overlay_kind reads, and the next draw shows what is left.
 */
#include "gui/app/overlay.h"

#include "autoeq/profile_text.h"
#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/info_card.h"
#include "gui/app/menus.h"
#include "gui/app/sinks.h"
#include "gui/runtime/ui.h"

namespace tavro::gui {

namespace {

constexpr Color kGrey = palette::muted;

Look chip(WidgetStatus status) { return style::flat_button(status); }

// The colour is captured by value, so the rule stays valid after this call returns. A disabled
// button keeps the style's own text colour; otherwise a disabled OK would look the same as an
// enabled one.
LookRule chip_in(Color color) {
  return [color](WidgetStatus status) {
    Look look = style::flat_button(status);
    if (status != WidgetStatus::Disabled) look.text = color;
    return look;
  };
}

void close_on_outside_press(Ui& ui, bool pressed_outside) {
  if (pressed_outside) emit(ui, MenuMsg(msg::CloseMenus{}));
}

// The scrim over the whole window; the layer also keeps the pointer from the
// layout below.
void backdrop(Ui& ui) {
  ui.begin_layer("dialogs");
  ui.fill("scrim", ui.viewport(), style::scrim());
  ui.end_layer();
}

// Cancel and OK (or Close) at the right of the box's content width.
void right_aligned(Ui& ui, float content_width, float used, float widths) {
  // What remains of the row becomes the space before the buttons: with a content width of 400, 120
  // used and 150 of buttons, the gap is 130. When labels are too long and nothing remains, a plain
  // 8 px gap is used and the row runs past the content width.
  const float gap = content_width - used - widths;
  if (gap > 0.0f) ui.same_line(gap);
  else ui.same_line(8.0f);
}

// The dialog is wider with an action, since three buttons then share the bottom row. It holds no
// state of its own: typing and pressing go out as messages, and the next draw shows whatever the
// prompt has become.
void prompt_dialog(const Prompt& prompt, Ui& ui) {
  const float width = prompt.action ? 400.0f : 320.0f;
  ui.begin_dialog("prompt", width, style::dialog(palette::accent), 14.0f);
  ui.text("prompt-title", prompt.title, FontFace::Sans, 13.0f, palette::bright);
  ui.space(0.0f, 2.0f);
  const bool ok = prompt_ok_enabled(prompt);
  if (prompt.has_input) {
    // The field edits a copy because the prompt is const here; the new text reaches the prompt
    // through DialogTextChanged.
    std::string value = prompt.value;
    const Ui::FieldEvents field = ui.text_field("prompt-input", value, prompt.hint, width);
    if (field.changed) emit(ui, PlaylistMsg(msg::DialogTextChanged{value}));
    // Enter submits only while OK is enabled: a blank name goes nowhere.
    if (field.entered && ok) emit(ui, PlaylistMsg(msg::DialogSubmit{}));
    // Here, not on the status line: the dialog covers that in a small window.
    if (!prompt.refusal.empty()) {
      ui.text_wrapped("prompt-refusal", prompt.refusal, FontFace::Sans, 12.0f, palette::accent, width);
    }
    ui.space(0.0f, 2.0f);
  }
  float used = 0.0f;
  if (prompt.action) {
    if (ui.button("prompt-action", prompt.action->label, true, chip, 12.0f)) {
      // The prompt keeps its own message and a clone is sent, because the prompt is const here and
      // may be drawn and pressed again.
      ui.emit(clone_message(prompt.action->message.get()));
    }
    used = ui.button_width(prompt.action->label, 12.0f);
  } else {
    // Stands in the action button's place, because right_aligned starts with same_line, which
    // continues the row of the item before it.
    ui.space(0.0f, 0.0f);
  }
  const float cancel = ui.button_width("Cancel", 12.0f);
  const float okw = ui.button_width(prompt.ok_label, 12.0f);
  // The 8 px here is the gap that same_line puts between Cancel and OK below; change both together
  // or the buttons miss the right edge.
  right_aligned(ui, width, used, cancel + 8.0f + okw);
  if (ui.button("prompt-cancel", "Cancel", true, chip, 12.0f)) emit(ui, MenuMsg(msg::CloseMenus{}));
  ui.same_line(8.0f);
  if (ui.button("prompt-ok", prompt.ok_label, ok, chip_in(palette::accent), 12.0f)) {
    emit(ui, PlaylistMsg(msg::DialogSubmit{}));
  }
  close_on_outside_press(ui, ui.end_dialog());
}

// Shows the song's profile once it is Ready, and a single status line in the other states. The
// state is looked up again on each draw, so an open card fills in when the answer arrives in
// app.profiles.
void sound_dialog(const App& app, const SoundCard& card, Ui& ui) {
  constexpr float kWidth = 460.0f;
  ui.begin_dialog("sound-card", kWidth, style::dialog(palette::accent), 14.0f);
  ui.text("sound-title", card.title, FontFace::Sans, 14.0f, palette::bright);
  ui.space(0.0f, 2.0f);
  const auto it = app.profiles.find(card.path);
  // A path without an entry gives null, which sound_card_text words as still asking.
  const SoundState* state = it == app.profiles.end() ? nullptr : &it->second;
  if (const auto* ready = state ? std::get_if<sound::Ready>(state) : nullptr) {
    int i = 0;
    for (const auto& row : tavro_core::profile::describe(ready->profile)) {
      // The running number keeps the widget ids of the rows apart.
      const std::string n = std::to_string(i++);
      ui.text("sound-label-" + n, row.label, FontFace::Mono, 11.0f, kGrey);
      ui.same_line(0.0f);
      // The 14 is the padding given to begin_dialog and the 90 is the label column, so values and
      // explanations both start at 104. The explanation wraps at 460 - 90 = 370 to end at the
      // content's right edge.
      ui.cursor_x(14.0f + 90.0f);
      ui.text("sound-value-" + n, row.value, FontFace::Sans, 13.0f, palette::accent);
      ui.cursor_x(14.0f + 90.0f);
      ui.text_wrapped("sound-explanation-" + n, row.explanation, FontFace::Sans, 11.0f, kGrey, kWidth - 90.0f);
    }
    if (!ready->similar.empty()) {
      ui.space(0.0f, 4.0f);
      ui.text("sounds-like", "SOUNDS LIKE", FontFace::Mono, 11.0f, kGrey);
      int j = 0;
      for (const std::string& song : ready->similar) {
        ui.text("sounds-like-" + std::to_string(j++), song, FontFace::Sans, 12.0f, palette::bright);
      }
    }
    ui.space(0.0f, 4.0f);
    ui.text_wrapped("radio-note",
                    "Radio matches mostly on timbre, the tone colour of the voices and instruments, which no single "
                    "number describes: \"Sounds like\" shows it instead.",
                    FontFace::Sans, 11.0f, kGrey, kWidth);
  } else {
    // sound_card_text gives no text just for Ready, which the branch above has taken, so the empty
    // fallback merely satisfies the optional.
    ui.text("sound-status", sound_card_text(state).value_or(""), FontFace::Sans, 12.0f, kGrey);
  }
  ui.space(0.0f, 4.0f);
  const float start = ui.button_width("Start radio", 12.0f);
  const float close = ui.button_width("Close", 12.0f);
  ui.space(0.0f, 0.0f);
  right_aligned(ui, kWidth, 0.0f, start + 8.0f + close);
  if (ui.button("sound-radio", "Start radio", true, chip_in(palette::accent), 12.0f)) {
    // Needs the path alone, so the button works in every state, also while the profile is still
    // being asked for.
    emit(ui, InfoMsg(msg::StartRadio{card.path}));
  }
  ui.same_line(8.0f);
  if (ui.button("sound-close", "Close", true, chip_in(palette::accent), 12.0f)) emit(ui, MenuMsg(msg::CloseMenus{}));
  close_on_outside_press(ui, ui.end_dialog());
}

}  // namespace

// The visitor has one overload per state and no catch-all, so a state added to the variant fails
// to compile until it gets a text here.
std::optional<std::string> sound_card_text(const SoundState* state) {
  if (!state) return "Asking the server\xE2\x80\xA6";
  struct Text {
    std::optional<std::string> operator()(const sound::Ready&) const { return std::nullopt; }
    std::optional<std::string> operator()(const sound::NotAnalysed&) const {
      return "The server has not analysed this song yet.";
    }
    std::optional<std::string> operator()(const sound::NoServer&) const {
      return "Only songs your server has can be analysed (set one up in Settings).";
    }
    std::optional<std::string> operator()(const sound::Failed& f) const { return "Could not ask the server: " + f.error; }
    std::optional<std::string> operator()(const sound::Asking&) const { return "Asking the server\xE2\x80\xA6"; }
  };
  return std::visit(Text{}, *state);
}

std::string sound_card_title(const std::filesystem::path& path, const std::optional<std::string>& artist,
                             const std::optional<std::string>& title) {
  // An artist without a title is ignored: the file name says more than the artist alone. An empty
  // artist counts as none, so no line begins with a dash.
  if (title) {
    if (artist && !artist->empty()) return *artist + " \xE2\x80\x94 " + *title;
    return *title;
  }
  return tavro_core::text::lossy_utf8(path.stem().string());
}

bool prompt_ok_enabled(const Prompt& prompt) {
  if (!prompt.has_input) return true;
  // A value of blanks alone trims to nothing and keeps OK disabled. prompt_dialog uses this one
  // answer for both the button and Enter, so the two can't disagree.
  return !tavro_core::text::trim(prompt.value).empty();
}

// Leaves info_open alone, so an info card beneath a closed menu or prompt shows again.
void close_overlay(App& app) {
  app.menu.reset();
  app.prompt.reset();
  app.sound_card.reset();
}

// Closes one level at a time. With a menu above the info card, the first Escape closes the menu
// through close_overlay and the second clears info_open. The result is true just when the caller
// has to act, that is, to leave the card layout.
bool escape_overlay(App& app) {
  const bool nothing_open = !app.menu && !app.prompt;
  if (nothing_open && app.info_open) {
    app.info_open = false;
    return false;
  }
  if (nothing_open && !app.sound_card && app.card) return true;
  close_overlay(app);
  return false;
}

// Several of these fields can be set at once, so the order of the tests is the order of
// precedence. Both the drawing and the choice of scrim follow from it.
OverlayKind overlay_kind(const App& app) {
  if (app.sound_card) return OverlayKind::SoundCard;
  if (app.prompt) return OverlayKind::Prompt;
  if (app.menu) return OverlayKind::Menu;
  if (app.info_open) return OverlayKind::InfoCard;
  return OverlayKind::None;
}

void dialogs_view(const App& app, Ui& ui) {
  const OverlayKind kind = overlay_kind(app);
  if (kind == OverlayKind::None) return;
  // A menu has no scrim: its own catcher takes the presses outside it.
  if (kind == OverlayKind::Menu) {
    menu_view(app, ui);
    return;
  }
  // Comes before the dialog so that the scrim is laid down first and the dialog goes on top.
  backdrop(ui);
  switch (kind) {
    // Dereferencing is sound here and in the next case, because overlay_kind names a kind only
    // after finding its optional set.
    case OverlayKind::SoundCard: sound_dialog(app, *app.sound_card, ui); break;
    case OverlayKind::Prompt: prompt_dialog(*app.prompt, ui); break;
    case OverlayKind::InfoCard: info_card::dialog(app, ui); break;
    // Both kinds returned above; they are listed so that the switch names every enumerator and a
    // new one can be noticed by the compiler.
    case OverlayKind::Menu:
    case OverlayKind::None: break;
  }
}

}  // namespace tavro::gui
