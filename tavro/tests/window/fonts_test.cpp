// Texts of other scripts: every glyph in the atlas, pixels drawn, Arabic
// joined and right to left; a zoom never draws with missing glyphs.

#include "base/text.h"
#include "gui/runtime/bidi.h"
#include "harness.h"

#include <imgui.h>

namespace tavro_test {
namespace {

using namespace tavro::gui;

const std::vector<std::pair<std::string, std::string>> kTitles = {
    {"greek", "Καλημέρα κόσμε"},
    {"cyrillic", "Привет, мир"},
    {"japanese", "こんにちは世界"},
    {"arabic", "مرحبا بالعالم"},
};

void draw_titles(const App&, Ui& ui) {
  for (const auto& [id, title] : kTitles) ui.text(id, title, FontFace::Sans, 30.0f);
}

class Fonts : public WindowHarness {
 protected:
  // Steps until the texts drawn need no glyph the atlas lacks.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      step();
      runtime().settle_fonts();
    }
    step();
  }

  bool ink_inside(const Rect& r) {
    const auto& px = frame_pixels();
    const int w = frame_width();
    int lit = 0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); ++y) {
      for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w); ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        if (px[i] > 128 && px[i + 1] > 128 && px[i + 2] > 128) ++lit;
      }
    }
    return lit > 20;
  }
};

TEST_F(Fonts, GreekCyrillicJapaneseAndArabicTitlesDrawWithNoMissingGlyph) {
  open(make_app({}, {}), draw_titles);
  settle();
  EXPECT_TRUE(runtime().ui().missing.empty());
  for (const auto& [id, title] : kTitles) {
    SCOPED_TRACE(id);
    const auto* r = find(id);
    ASSERT_NE(r, nullptr);
    EXPECT_GT(r->rect.w, 30.0f);
    EXPECT_TRUE(ink_inside(r->rect));
  }
  // The Arabic label is drawn joined and right to left: its first code point
  // is the final form of the last logical letter (meem, U+0645 → U+FEE2), and
  // every letter is a presentation form.
  const auto* arabic = find("arabic");
  ASSERT_NE(arabic, nullptr);
  EXPECT_EQ(arabic->label, display_order(kTitles[3].second));
  std::size_t pos = 0;
  EXPECT_EQ(tavro_core::text::next_code_point(arabic->label, pos), U'\uFEE2');
  for (pos = 0; pos < arabic->label.size();) {
    const char32_t c = tavro_core::text::next_code_point(arabic->label, pos);
    if (c != ' ') {
      EXPECT_TRUE(c >= 0xFE70 && c <= 0xFEFF) << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST_F(Fonts, AZoomNeverDrawsAFrameWithMissingGlyphs) {
  open(make_app({}, {}), draw_titles);
  settle();
  ASSERT_TRUE(runtime().ui().missing.empty());
  const auto* before = find("greek");
  ASSERT_NE(before, nullptr);
  const float width = before->rect.w;
  app().ui_scale = 2.0f;
  // Until the new atlas lands the old one is drawn scaled.
  for (int i = 0; i < 5; ++i) {
    step();
    EXPECT_TRUE(runtime().ui().missing.empty()) << "frame " << i;
  }
  runtime().settle_fonts();
  step();
  EXPECT_TRUE(runtime().ui().missing.empty());
  ASSERT_NE(runtime().ui().fonts, nullptr);
  EXPECT_EQ(runtime().ui().fonts->scale, 2.0f) << app().status_text.value_or("");
  // Logical sizes stay: the text is as wide as before, in logical pixels.
  const auto* after = find("greek");
  ASSERT_NE(after, nullptr);
  EXPECT_NEAR(after->rect.w, width, width * 0.05f);
}

// U+FFFD is every font's fallback glyph, yet its tables by code point end
// after the highest other glyph: what lies past them, U+FFFD itself or a
// character no face has, is still drawn as U+FFFD with its advance.
TEST_F(Fonts, TheReplacementCharacterIsDrawnWithoutStretchingTheTables) {
  const std::shared_ptr<FontBuild> build = build_fonts(find_font_files(), base_glyphs(), 1.0f, 0);
  ASSERT_FALSE(build->fonts.empty());
  for (const auto& [key, font] : build->fonts) {
    SCOPED_TRACE(key.size);
    ASSERT_NE(font, nullptr);
    ASSERT_NE(font->FallbackGlyph, nullptr);
    EXPECT_EQ(font->FallbackGlyph->Codepoint, kReplacement);
    EXPECT_LT(font->IndexLookup.Size, 0x3000);
    EXPECT_EQ(font->IndexAdvanceX.Size, font->IndexLookup.Size);
    EXPECT_EQ(font->FindGlyph(static_cast<ImWchar>(kReplacement)), font->FallbackGlyph);
    EXPECT_EQ(font->FindGlyph(static_cast<ImWchar>(0x4E00)), font->FallbackGlyph);
    const ImFontGlyph* a = font->FindGlyphNoFallback('A');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Codepoint, static_cast<unsigned>('A'));
    EXPECT_EQ(font->FindGlyph(0x0436), font->FindGlyphNoFallback(0x0436));  // Cyrillic zhe, kept
    EXPECT_FLOAT_EQ(font->GetCharAdvance(static_cast<ImWchar>(kReplacement)), font->FallbackGlyph->AdvanceX);
    EXPECT_TRUE(has_glyph(*font, kReplacement));
    EXPECT_TRUE(has_glyph(*font, 'A'));
    EXPECT_FALSE(has_glyph(*font, 0x4E00));
  }
}

TEST_F(Fonts, ATextWithTheReplacementCharacterWantsNoGlyph) {
  open(make_app({}, {}), [](const App&, Ui& ui) { ui.text("broken", "caf\xEF\xBF\xBD bar", FontFace::Sans, 13.0f); });
  settle();
  EXPECT_TRUE(runtime().ui().missing.empty());
  const auto* r = find("broken");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(ink_inside(r->rect));
}

}  // namespace
}  // namespace tavro_test
