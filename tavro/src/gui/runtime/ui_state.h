#pragma once
// What the runtime keeps for the widget helpers between frames: the records,
// the messages the view emitted, the previous frame's hover per pointer
// area, one-shot focus and scroll requests, the fonts in use and the bidi
// cache. Window thread only.

#include "gui/messages/message.h"
#include "gui/runtime/fonts.h"
#include "gui/runtime/textures.h"
#include "gui/runtime/ui.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tavro::gui {

// Hashes a std::string and a std::string_view alike, so that a lookup by view
// makes no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A pointer area's hover in the frames it was drawn in.
struct PointerHover {
  std::uint64_t frame = 0;  // the last frame it was drawn in
  bool inside = false;      // the pointer was inside it then
  bool before = false;      // … and in the frame before that one
  std::uint64_t press = 0;  // the left press (UiState::left_presses) that began in it last
};

struct UiState {
  bool recording = false;
  std::vector<WidgetRecord> records;
  std::vector<Message> emitted;
  // By id; kept across frames (no allocation for an area seen before), the
  // areas not drawn lately dropped now and then.
  std::unordered_map<std::string, PointerHover, TextHash, std::equal_to<>> hover;
  std::size_t hover_kept = 0;  // the size after the last drop
  // The hashes of the ids of the areas the pointer was in, this frame and
  // the one before: an area the pointer is not in and was not in needs no
  // lookup, which is every row of a long list but the one under it.
  std::vector<std::size_t> inside_now;
  std::vector<std::size_t> inside_before;
  std::uint64_t inside_frame = 0;  // the frame inside_now is of
  std::optional<std::string> focus_request;
  std::optional<std::pair<std::string, float>> scroll_request;
  std::shared_ptr<FontBuild> fonts;  // the atlas drawn with
  std::set<char32_t> missing;        // code points drawn this frame that the atlas lacks
  std::unordered_map<std::string, std::string> bidi_cache;
  Rect viewport;
  TextureCache* textures = nullptr;  // the runtime's
  std::uint64_t frame = 0;
  // Left presses so far, counted by the runtime as each frame starts: a
  // release or a double click belongs to the area its press began in.
  std::uint64_t left_presses = 0;
  bool pointer_blocked = false;  // a layer above the view takes the pointer
  bool next_frame_wanted = false;  // set by the frame's view; the runtime takes it
  std::vector<std::string> dialog_ids;  // the dialogs begun, for end_dialog
  // What views keep between frames (Ui::kept), by name.
  std::map<std::string, std::pair<std::type_index, std::shared_ptr<void>>, std::less<>> kept;
};

}  // namespace tavro::gui
