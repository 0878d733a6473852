#pragma once
// Cutting a text into its white-space separated pieces.

#include <string_view>
#include <vector>

namespace tavro_core::lookup {

// The text split at runs of Unicode White_Space (tab, line feed, vertical
// tab, form feed, carriage return, space, no-break space, ideographic space
// and the rest), as slices of `text`, in order. Empty pieces are never
// included, so an empty or all-blank text gives an empty list.
std::vector<std::string_view> collect_pieces(std::string_view text);

}  // namespace tavro_core::lookup
