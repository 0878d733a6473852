// The equaliser's and the automatic equaliser's arms.

#include "autoeq/suggestion.h"
#include "base/text.h"
#include "gui/actions/settings_writer.h"
#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/app/update_areas.h"
#include "gui/update/update_glue.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavro::gui {

namespace {

using tavro_core::persist::EqPreset;
using tavro_core::persist::EqSettings;


// The pointer leads into the vector passed in and holds only until that vector changes, so callers
// must copy what they need before adding or erasing presets. Names must match exactly, case
// included.
const EqPreset* find_preset(const std::vector<EqPreset>& presets, std::string_view name) {
  const auto it = std::find_if(presets.begin(), presets.end(), [&](const EqPreset& p) { return p.name == name; });
  return it == presets.end() ? nullptr : &*it;
}

// Sends the settings as they are: callers that take values from outside clamp them first. Unlike
// apply_eq it keeps eq_preset, so it suits changes that come from a named preset.
void send_eq(App& app) {
  if (app.player) app.player->engine().set_eq(app.prefs.eq);
  app.status.eq = app.prefs.eq;
}

struct EqArms {
  App& app;

  ArmResult operator()(msg::ToggleEq&&) {
    app.prefs.eq.enabled = !app.prefs.eq.enabled;
    send_eq(app);
    save_config(app);
    return {};
  }
  // Moves arrive many times during a drag, so this only applies the value and marks the settings
  // unsaved; EqSliderReleased does the write.
  ArmResult operator()(msg::SetEqPreamp&& m) {
    // A slider never hands the engine a gain that is not a number.
    if (!std::isfinite(m.db)) return {};
    set_eq_preamp(app, m.db);
    return {};
  }
  ArmResult operator()(msg::SetEqBand&& m) {
    // The band is checked at its full width, before the cast to size_t, so a large number cannot
    // wrap round to a valid band.
    if (!std::isfinite(m.db) || m.band >= app.prefs.eq.gains_db.size()) return {};
    set_eq_band(app, static_cast<std::size_t>(m.band), m.db);
    return {};
  }
  // One save and one report per drag, made from the values the slider moves left in the settings.
  ArmResult operator()(msg::EqSliderReleased&&) {
    save_config(app);
    report_eq_choice(app);
    return {};
  }
  ArmResult operator()(msg::EqPresetPicked&& m) {
    // A built-in preset wins over a user preset of the same name.
    const EqPreset* preset = find_preset(app.eq_builtin_presets, m.name);
    const bool builtin = preset != nullptr;
    if (!preset) preset = find_preset(app.prefs.eq_presets, m.name);
    if (!preset) return {};
    // Built afresh, so picking a preset also turns the equaliser on. The values are clamped
    // because user presets come from stored settings.
    EqSettings eq;
    eq.enabled = true;
    eq.preamp_db = preset->preamp_db;
    eq.gains_db = preset->gains_db;
    app.prefs.eq = eq.clamped();
    // A user preset's name goes into the name field, so Save then overwrites that preset. A
    // built-in name is kept out, since SavePreset would refuse it.
    if (!builtin) app.preset_name = m.name;
    // Set here and followed by send_eq; going through apply_eq would clear the name again and show
    // the preset as custom.
    app.prefs.eq_preset = m.name;
    send_eq(app);
    save_config(app);
    report_eq_choice(app);
    return {};
  }
  ArmResult operator()(msg::PresetNameChanged&& m) {
    app.preset_name = std::move(m.text);
    return {};
  }
  ArmResult operator()(msg::SavePreset&&) {
    // The trimmed name is the one stored and compared, so " Rock " saves as "Rock". A name of
    // blanks alone saves nothing.
    const std::string name(tavro_core::text::trim(app.preset_name));
    if (name.empty()) return {};
    if (find_preset(app.eq_builtin_presets, name)) {
      app.status_text = "\xE2\x80\x9C" + name + "\xE2\x80\x9D is a built-in preset; choose another name";
      return {};
    }
    auto& presets = app.prefs.eq_presets;
    // Searched again here because find_preset gives a const pointer and the match is to be
    // overwritten. Saving under a known name therefore replaces its values and adds no second
    // entry.
    auto it = std::find_if(presets.begin(), presets.end(), [&](const EqPreset& p) { return p.name == name; });
    if (it != presets.end()) {
      it->preamp_db = app.prefs.eq.preamp_db;
      it->gains_db = app.prefs.eq.gains_db;
    } else {
      presets.push_back(EqPreset{name, app.prefs.eq.preamp_db, app.prefs.eq.gains_db});
    }
    app.prefs.eq_preset = name;
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::DeletePreset&&) {
    // The name is taken out of the settings first, so no deleted preset stays selected. The
    // current gains stay as they are, now as a custom setting. The list of built-in presets is not
    // touched.
    const std::optional<std::string> name = std::exchange(app.prefs.eq_preset, std::nullopt);
    if (!name) return {};
    std::erase_if(app.prefs.eq_presets, [&](const EqPreset& p) { return p.name == *name; });
    if (app.preset_name == *name) app.preset_name.clear();
    save_config(app);
    return {};
  }
  ArmResult operator()(msg::ToggleAutoEq&&) {
    app.prefs.auto_eq = !app.prefs.auto_eq;
    app.auto_eq_status.reset();
    save_config(app);
    // Asks at once for the song already playing, rather than waiting for the next one. Switching
    // off leaves the equaliser as it last was.
    if (app.prefs.auto_eq && app.now_playing) {
      send_to_worker(app.fetch.sender, FetchCommand(fetch::AskEq{app.now_playing->path}));
    }
    return {};
  }
  ArmResult operator()(msg::AutoEqAnswer&& m) {
    // The answer may come after the song changed or the feature was switched off; applying it then
    // would set one song's sound on another.
    if (!app.prefs.auto_eq || !app.now_playing || !(app.now_playing->path == m.path)) return {};
    if (!m.suggestion) {
      app.auto_eq_status = "Auto: nothing to go on for this song yet (your EQ stays)";
      return {};
    }
    // A suggestion is applied like a picked preset but not passed to report_eq_choice, which would
    // record it as the user's own choice for the song.
    const tavro_core::autoeq::Suggestion& suggestion = *m.suggestion;
    EqSettings eq;
    eq.enabled = true;
    eq.preamp_db = suggestion.choice.preamp_db;
    eq.gains_db = suggestion.choice.gains_db;
    app.prefs.eq = eq.clamped();
    app.prefs.eq_preset = suggestion.choice.preset;
    app.auto_eq_status = tavro_core::autoeq::describe_choice(suggestion);
    send_eq(app);
    return {};
  }
  ArmResult operator()(msg::ForgetEq&&) {
    send_to_worker(app.fetch.sender, FetchCommand(fetch::ForgetEq{}));
    return {};
  }
  ArmResult operator()(msg::ForgetEqAnswer&& m) {
    // Gives "forgot 1 song", but "forgot 0 songs" and "forgot 2 songs".
    app.auto_eq_status = "Auto EQ forgot " + std::to_string(m.forgotten) + " song" + (m.forgotten == 1 ? "" : "s");
    return {};
  }
};

}  // namespace

ArmResult update_eq(App& app, EqMsg&& message) { return std::visit(EqArms{app}, std::move(message)); }

}  // namespace tavro::gui
