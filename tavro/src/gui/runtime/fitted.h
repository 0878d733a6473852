#pragma once
// One line of text in the width it has: cut with "…" when longer, the whole
// text shown on hover.

#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"
#include "gui/runtime/ui.h"

#include <string>
#include <string_view>

namespace tavro::gui {

// `label` when it fits in `width` in that face and size; otherwise its
// longest start that fits with "…" after it, cut between code points, with
// the blanks before the "…" dropped ("…" alone when nothing more fits).
std::string fit_with_ellipsis(Ui& ui, std::string_view label, FontFace face, float size, float width);

// `label` on one line with its top-left corner at `at`, no wider than
// `width`: cut as fit_with_ellipsis cuts it, and then, while the pointer is
// over the line, the whole text in a tooltip (recorded as "{id}/tooltip").
// The line is recorded as a "text" with what it shows. True when cut.
bool text_fitted(Ui& ui, std::string_view id, Point at, float width, std::string_view label, FontFace face,
                 float size, Color color);

}  // namespace tavro::gui
