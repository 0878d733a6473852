// A text cut to its width in the window: the longest start that fits with
// "…", cut between code points, and the whole text on hover.

#include "gui/runtime/fitted.h"

#include "base/text.h"
#include "harness.h"

#include <memory>

namespace tavro_test {
namespace {

using namespace tavro::gui;

class Fitted : public WindowHarness {};

// U+2026 in UTF-8: three bytes, and the sizes below are counted in bytes.
constexpr std::string_view kCutMark = "\xE2\x80\xA6";

struct FittedCut {
  std::string label;
  float width = 0.0f;
  std::string shown;
  float shown_w = 0.0f;
  float one_more_w = 0.0f;  // the start one code point longer, with "…"; 0 when nothing was cut
};

TEST_F(Fitted, TheLongestStartThatFitsEndsInAnEllipsis) {
  const std::vector<std::pair<std::string, float>> asked = {
      {"Short", 200.0f},
      {"A rather long line of text that cannot fit in so few pixels", 120.0f},
      {"\xCE\xB1\xCE\xB2\xCE\xB3\xCE\xB4\xCE\xB5\xCE\xB6\xCE\xB7\xCE\xB8\xCE\xB9\xCE\xBA\xCE\xBB\xCE\xBC", 40.0f},
      {"word      spaces before the cut", 45.0f},
      {"Nothing fits", 1.0f},
  };
  // Shared with the view callback, which can measure text only while a frame is drawn; the checks
  // read the results after the step.
  auto cuts = std::make_shared<std::vector<FittedCut>>();
  open(make_app({}, {}), [asked, cuts](const App&, Ui& ui) {
    // The callback runs anew for each frame, so without this the entries would pile up and the
    // size check would fail.
    cuts->clear();
    for (const auto& [label, width] : asked) {
      FittedCut c{label, width, fit_with_ellipsis(ui, label, FontFace::Sans, 13.0f, width)};
      c.shown_w = ui.measure(c.shown, FontFace::Sans, 13.0f).x;
      // Skips a text shown whole and a lone mark; for both, one_more_w stays 0.
      if (c.shown != label && c.shown.size() > kCutMark.size()) {
        // Starts at the end of the kept head and passes over spaces, since a cut never ends in
        // one: after "word" the next longer candidate runs through the spaces to the "s".
        std::size_t pos = c.shown.size() - kCutMark.size();
        while (pos < label.size() && label[pos] == ' ') ++pos;
        // Called for its effect on pos, which moves past one whole code point; a Greek letter here
        // takes two bytes.
        tavro_core::text::next_code_point(label, pos);
        c.one_more_w = ui.measure(label.substr(0, pos) + std::string(kCutMark), FontFace::Sans, 13.0f).x;
      }
      cuts->push_back(std::move(c));
    }
    // Same text, width, face and size as asked[1], so the drawn label can be compared with
    // all[1].shown.
    text_fitted(ui, "fitted", Point{20.0f, 40.0f}, 120.0f, asked[1].first, FontFace::Sans, 13.0f, palette::bright);
  });
  step();
  ASSERT_EQ(cuts->size(), asked.size());
  const auto& all = *cuts;
  EXPECT_EQ(all[0].shown, "Short");
  for (std::size_t i = 1; i < all.size(); ++i) {
    const FittedCut& c = all[i];
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(c.shown.ends_with(kCutMark)) << c.shown;
    EXPECT_TRUE(tavro_core::text::is_valid_utf8(c.shown)) << c.shown;
    const std::string_view head = std::string_view(c.shown).substr(0, c.shown.size() - kCutMark.size());
    EXPECT_TRUE(c.label.starts_with(head)) << c.shown;
    EXPECT_FALSE(head.ends_with(' ')) << c.shown;
    // A lone mark is the least a cut leaves, however narrow the width, and its one_more_w of 0
    // would fail the last check.
    if (head.empty()) continue;
    EXPECT_LE(c.shown_w, c.width);
    EXPECT_GT(c.one_more_w, c.width) << "one code point more would still fit: " << c.shown;
  }
  EXPECT_EQ(all[3].shown.substr(0, 4), "word");
  EXPECT_EQ(all[4].shown, kCutMark);

  const auto* line = find("fitted");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->label, all[1].shown);
  EXPECT_LE(line->rect.w, 120.0f);
  // Checked before the pointer moves, to show that the tooltip comes from hovering and not from
  // the cut alone.
  EXPECT_EQ(find("fitted/tooltip"), nullptr);
  move_to(line->rect.x + 5.0f, line->rect.y + line->rect.h / 2.0f);
  step(2);
  const auto* tip = find("fitted/tooltip");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->label, asked[1].first);
}

}  // namespace
}  // namespace tavro_test
