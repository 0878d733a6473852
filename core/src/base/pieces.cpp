/*
 * Delegates to text::split_white; the slices stay valid only while `text`'s bytes do.
 */
#include "base/pieces.h"

#include "base/text.h"

namespace tavro_core::lookup {

std::vector<std::string_view> collect_pieces(std::string_view text) { return text::split_white(text); }

}  // namespace tavro_core::lookup
