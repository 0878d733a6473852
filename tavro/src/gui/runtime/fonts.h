#pragma once
// The window's fonts: faces found through fontconfig, fallback faces for the
// code points those lack, and the atlas of every (face, size) the views use,
// baked at size × zoom so text is sharp at every zoom. Building an atlas is
// pure work on its own ImFontAtlas, so it runs off the window thread.

#include "gui/runtime/ui.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace tavro::gui {

constexpr char32_t kReplacement = 0xFFFD;

// Characters ImGui 1.86 can hold (16-bit); the rest are drawn as U+FFFD.
constexpr char32_t drawable(char32_t c) { return c > 0xFFFF ? kReplacement : c; }

struct FallbackFace {
  std::filesystem::path file;
  std::vector<char32_t> code_points;  // those this face gives, sorted
};

struct FontFiles {
  std::filesystem::path mono;
  std::filesystem::path sans;
  std::filesystem::path sans_bold;
};

// Finds "JetBrains Mono" Regular and "DejaVu Sans" Regular and Bold; an
// empty path where fontconfig has nothing.
FontFiles find_font_files();

// For each code point the base face lacks, the first face fontconfig sorts
// for it that has it. Code points no face has are left out.
std::vector<FallbackFace> find_fallbacks(const std::filesystem::path& base, const std::set<char32_t>& wanted);

// The sizes each face is baked at; "♪" alone at the note sizes.
struct FontKey {
  FontFace face = FontFace::Sans;
  float size = 13.0f;
  friend auto operator<=>(const FontKey&, const FontKey&) = default;
};
std::vector<FontKey> font_keys();
inline constexpr float kNoteSizes[] = {36.0f, 96.0f};
inline constexpr char32_t kNote = 0x266A;

// The characters of the views' own texts and the scripts shown from the
// start (Latin, Greek, Cyrillic, the symbols the views use).
std::set<char32_t> base_glyphs();
// The start atlas's smaller set: the views' own characters and Latin-1.
std::set<char32_t> start_glyphs();

// A rounded box's corner as a coverage image in the atlas, baked at the
// atlas's scale with the profile ImGui's anti-aliased paths give: the fill's
// quarter disc of the radius, or the one-pixel border's quarter ring with the
// start of its straight sides. The image spans logical pixels [from, size]
// from the box's top-left corner (the other corners mirror it); the sides
// are drawn stretched from its last texels, whose coordinate is `side`, across
// [from, cross].
struct BakedCorner {
  float radius = 0.0f;
  bool ring = false;
  float from = 0.0f;
  float size = 0.0f;
  float cross = 0.0f;
  float u0 = 0.0f, v0 = 0.0f, u1 = 0.0f, v1 = 0.0f;  // at `from` and at `size`
  float u_side = 0.0f, v_side = 0.0f;
  float u_cross = 0.0f, v_cross = 0.0f;  // at `cross`
};
// The radii the views' boxes use.
inline constexpr float kCornerRadii[] = {3.0f, 4.0f, 6.0f};

// A built atlas and its fonts, ready to be uploaded and swapped in.
struct FontBuild {
  std::unique_ptr<ImFontAtlas> atlas;
  std::map<FontKey, ImFont*> fonts;
  std::map<float, ImFont*> notes;
  std::vector<BakedCorner> corners;
  float scale = 1.0f;
  std::uint64_t generation = 0;
  std::set<char32_t> glyphs;
  // Glyph ranges ImFontAtlas keeps pointers to until it is built.
  std::vector<std::vector<unsigned short>> ranges;

  FontBuild();
  ~FontBuild();
};

// Bakes every font key at key.size × scale, merging the fallback faces.
std::shared_ptr<FontBuild> build_fonts(const FontFiles& files, const std::set<char32_t>& glyphs, float scale,
                                       std::uint64_t generation);

// Whether the font draws c with a glyph of its own (U+FFFD lies past the end
// of a built font's tables, as its fallback glyph).
bool has_glyph(const ImFont& font, char32_t c);

}  // namespace tavro::gui
