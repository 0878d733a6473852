#pragma once
// Right-to-left text for ImGui, which shapes nothing: a logical UTF-8 string
// in display order, with Arabic joining forms. Texts without a right-to-left
// code point come back unchanged after one scan.

#include <string>
#include <string_view>

namespace tavro::gui {

bool has_right_to_left(std::string_view text);

// The display-order form of `text` (FriBidi, default flags and Arabic).
std::string display_order(std::string_view text);

}  // namespace tavro::gui
