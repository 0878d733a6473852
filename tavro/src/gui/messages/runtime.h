#pragma once
// Messages of one area of the window: the runtime's own: glyphs, fonts and pictures (outside the numbered set).
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <memory>
#include <vector>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct GlyphsWanted {
  std::vector<char32_t> code_points;
};
struct FontsBuilt {
  std::shared_ptr<FontBuild> build;
};
struct TextureReady {
  TextureKey key;
  std::shared_ptr<const DecodedPicture> picture;
};
// The window's library index opened after the first frame. The record is
// taken (moved from) by the one update that handles it.
struct LibraryOpened {
  std::shared_ptr<LibraryStart> start;
};

}  // namespace msg

using RuntimeMsg = std::variant<msg::GlyphsWanted, msg::FontsBuilt, msg::TextureReady, msg::LibraryOpened>;

// The message number of each alternative of RuntimeMsg, by index.
inline constexpr std::uint8_t kRuntimeMsgNumbers[] = {186, 187, 188, 189};

template <>
struct AreaOf<msg::GlyphsWanted> {
  using type = RuntimeMsg;
};
template <>
struct AreaOf<msg::FontsBuilt> {
  using type = RuntimeMsg;
};
template <>
struct AreaOf<msg::TextureReady> {
  using type = RuntimeMsg;
};
template <>
struct AreaOf<msg::LibraryOpened> {
  using type = RuntimeMsg;
};

}  // namespace tavro::gui
