// The lyrics panel's arms: answers of tavro-lyrics, line clicks, the timing
// correction and the wrong-lyrics report.

#include "gui/actions/snapshot.h"
#include "gui/app/app.h"
#include "gui/app/requests.h"
#include "gui/app/update_areas.h"
#include "gui/views/lyrics_panel.h"
#include "gui/workers/lyrics.h"

#include "base/numbers.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

namespace tavro::gui {

namespace {

using State = LyricsPanel::State;

// Moves the lyrics panel through its states and passes timing and report commands to the lyrics
// worker. An answer takes the panel from Looking to Shown or NotFound, timing shifts count only in
// Shown, and a report sends the same song back to Looking.
struct LyricsArms {
  App& app;
  LyricsPanel& panel = app.lyrics_panel;

  ArmResult operator()(msg::LyricsArrived&& m) {
    // An answer for a song the panel no longer shows is dropped.
    if (!panel.path || *panel.path != m.path || panel.state != State::Looking) return {};
    if (m.lyrics) {
      panel.state = State::Shown;
      // A shift of 0 puts the stored offset through the same limit as a press. It is read before
      // the next line moves the lyrics away.
      panel.user_offset_ms = lyrics::shifted_offset(m.lyrics->user_offset_ms, 0);
      panel.lyrics = std::move(m.lyrics);
    } else {
      panel.state = State::NotFound;
    }
    return {};
  }
  ArmResult operator()(msg::LyricLineClicked&& m) {
    // The largest millisecond count that still fits once multiplied into nanoseconds:
    // 9,223,372,036,854.
    constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    const auto target = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(m.ms, kMaxMs)));
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(target);
    if (app.player) app.player->engine().seek(at);
    app.status.position = at;
    save_session(app);
    return {};
  }
  ArmResult operator()(msg::ShiftLyrics&& m) {
    if (panel.state != State::Shown || !panel.path) return {};
    const std::int64_t shifted = lyrics::shifted_offset(panel.user_offset_ms, m.ms);
    // At the limit a press changes nothing, so nothing is stored again.
    if (shifted == panel.user_offset_ms) return {};
    panel.user_offset_ms = shifted;
    send_lyrics_command(app, LyricsCommand(gui::lyrics::SetOffset{*panel.path, panel.user_offset_ms}));
    return {};
  }
  ArmResult operator()(msg::ReportWrongLyrics&&) {
    if (!panel.path || !app.lyrics_sender) return {};
    // Copied, because resetting the panel below destroys its own path.
    const std::filesystem::path path = *panel.path;
    // The lookup goes out only if the report did; if either fails the panel ends in NotFound
    // instead of waiting.
    const bool sent = send_lyrics_command(app, LyricsCommand(gui::lyrics::ReportWrong{path})) &&
                      send_lyrics_command(app, LyricsCommand(gui::lyrics::Lookup{app.prefs.lyrics_online, path}));
    panel = LyricsPanel{};
    panel.path = path;
    panel.state = sent ? State::Looking : State::NotFound;
    return {};
  }
  // Takes the other alternatives of InfoMsg, which std::visit must be able to call.
  template <typename Other>
  ArmResult operator()(Other&&) {
    return {};
  }
};

}  // namespace

ArmResult update_lyrics(App& app, InfoMsg&& message) { return std::visit(LyricsArms{app}, std::move(message)); }

}  // namespace tavro::gui
