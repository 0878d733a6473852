/*
 * Turns logical UTF-8 into display order by decoding it to code points, letting FriBidi reorder
 * and shape them, and encoding the result again.
 */
#include "gui/runtime/bidi.h"

#include "base/text.h"

#include <fribidi.h>

#include <vector>

namespace tavro::gui {

namespace {

std::vector<FriBidiChar> decode(std::string_view text) {
  std::vector<FriBidiChar> out;
  // A code point takes at least one byte, so the byte count is always enough.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(tavro_core::text::next_code_point(text, pos));
  return out;
}

// Tests whole ranges, so digits and marks inside them count too; such a hit only costs a FriBidi
// pass.
bool right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

}  // namespace

bool has_right_to_left(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (right_to_left(tavro_core::text::next_code_point(text, pos))) return true;
  }
  return false;
}

std::string display_order(std::string_view text) {
  if (!has_right_to_left(text)) return std::string(text);
  std::vector<FriBidiChar> logical = decode(text);
  std::vector<FriBidiChar> visual(logical.size() + 1);
  // Neutral: FriBidi takes the paragraph's direction from the first strong character, so a title
  // that starts in Latin keeps running left to right.
  FriBidiParType base = FRIBIDI_PAR_ON;
  const auto len = static_cast<FriBidiStrIndex>(logical.size());
  // log2vis runs with FRIBIDI_FLAGS_DEFAULT | FRIBIDI_FLAGS_ARABIC: reordering,
  // mirroring, Arabic joining and shaping into presentation forms.
  if (!fribidi_log2vis(logical.data(), len, &base, visual.data(), nullptr, nullptr, nullptr)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (FriBidiStrIndex i = 0; i < len; ++i) {
    tavro_core::text::append_utf8(out, static_cast<char32_t>(visual[static_cast<std::size_t>(i)]));
  }
  return out;
}

}  // namespace tavro::gui
