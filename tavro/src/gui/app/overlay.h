#pragma once
// The dialogs overlay: the window's one layer above its content, showing the
// sound card, the prompt, the context menu or the info card (first match
// wins), or nothing at all. It reads only App and emits messages; the update
// opens and closes what it shows.

#include "features/radio.h"
#include "gui/messages/common.h"
#include "gui/workers/sound_state.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::gui {

struct App;
struct Message;
class Ui;

// The window's one modal prompt: a title, an optional name field and OK.
struct PromptAction {
  std::string label;
  BoxedMessage message;  // sent by the action button
};
// libops: what the confirm button (and Enter) does with the prompt.
namespace prompt_submit {
struct None {};
struct ReplaceQueue {
  std::int64_t playlist = 0;
};
struct SaveQueueAndPlay {
  std::int64_t playlist = 0;
};
struct CreatePlaylist {
  std::vector<std::filesystem::path> tracks;
};
struct RenamePlaylist {
  std::int64_t playlist = 0;
};
struct DeletePlaylist {
  std::int64_t playlist = 0;
};
struct RemoveMusicFolder {
  std::filesystem::path folder;
};
// A folder or file typed in where no file dialog could be shown.
struct TypedPath {
  std::shared_ptr<const PathPrompt> asked;
};
}  // namespace prompt_submit
using PromptSubmit = std::variant<prompt_submit::None, prompt_submit::ReplaceQueue, prompt_submit::SaveQueueAndPlay,
                                  prompt_submit::CreatePlaylist, prompt_submit::RenamePlaylist,
                                  prompt_submit::DeletePlaylist, prompt_submit::RemoveMusicFolder,
                                  prompt_submit::TypedPath>;

struct Prompt {
  std::string title;
  std::string value;  // the field's contents
  std::optional<PromptAction> action;
  std::string ok_label = "OK";
  bool has_input = false;
  PromptSubmit submit;
  std::string hint = "Name";  // the empty field's placeholder
  std::string refusal;        // why the last answer was refused, shown under the field
};

// The song whose sound card is open; its title is fixed when the card opens,
// so the view never looks anything up.
struct SoundCard {
  std::filesystem::path path;
  std::string title;
};

// The status text of a sound lookup; none once the profile is there. A path
// not asked about yet counts as asking.
std::optional<std::string> sound_card_text(const SoundState* state);

// The sound card's title line: "{artist} — {title}" for a library track with
// an artist, its title without one, else the file name without its extension.
std::string sound_card_title(const std::filesystem::path& path, const std::optional<std::string>& artist,
                             const std::optional<std::string>& title);

// OK is enabled when the prompt has no field or its trimmed value is not empty.
bool prompt_ok_enabled(const Prompt& prompt);

// Closes what the backdrop, "Cancel" and "Close" close: the prompt and the
// sound card (and the context menu).
void close_overlay(App& app);

// Escape: the info card when nothing else is open; else, with nothing open
// and the card shown, true (the caller leaves the card layout); else what
// close_overlay closes.
bool escape_overlay(App& app);

enum class OverlayKind : std::uint8_t { None, SoundCard, Prompt, Menu, InfoCard };
OverlayKind overlay_kind(const App& app);

// Draws the layer over the window (nothing when nothing is open).
void dialogs_view(const App& app, Ui& ui);

}  // namespace tavro::gui
