#pragma once
// What the runtime keeps for the widget helpers between frames: the records,
// the messages the view emitted, the previous frame's hover per pointer
// area, one-shot focus and scroll requests, the fonts in use and the bidi
// cache. Window thread only.

#include "gui/fonts.h"
#include "gui/messages/message.h"
#include "gui/textures.h"
#include "gui/ui.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro::gui {

struct UiState {
  bool recording = false;
  std::vector<WidgetRecord> records;
  std::vector<Message> emitted;
  std::unordered_map<std::string, bool> hovered_before;
  std::unordered_map<std::string, bool> hovered_now;
  std::optional<std::string> focus_request;
  std::optional<std::pair<std::string, float>> scroll_request;
  std::shared_ptr<FontBuild> fonts;  // the atlas drawn with
  std::set<char32_t> missing;        // code points drawn this frame that the atlas lacks
  std::unordered_map<std::string, std::string> bidi_cache;
  Rect viewport;
  TextureCache* textures = nullptr;  // the runtime's
  std::uint64_t frame = 0;
  bool pointer_blocked = false;  // a layer above the view takes the pointer
  std::vector<std::string> dialog_ids;  // the dialogs begun, for end_dialog
};

}  // namespace tavro::gui
