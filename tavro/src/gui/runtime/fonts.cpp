#include "gui/runtime/fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tavro::gui {

namespace {

// fontconfig's configuration is loaded once and is not safe to build from two
// threads at once.
std::mutex g_fontconfig;

std::filesystem::path match(const char* family, int weight) {
  std::lock_guard lock(g_fontconfig);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(nullptr, pattern, &result);
  std::filesystem::path path;
  if (font) {
    FcChar8* file = nullptr;
    FcChar8* got_family = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetString(font, FC_FAMILY, 0, &got_family) == FcResultMatch &&
        FcStrCmpIgnoreCase(got_family, reinterpret_cast<const FcChar8*>(family)) == 0) {
      path = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(font);
  }
  FcPatternDestroy(pattern);
  return path;
}

void add_range(std::set<char32_t>& set, char32_t from, char32_t to) {
  for (char32_t c = from; c <= to; ++c) set.insert(c);
}

// The symbols of the views' own texts beyond Latin-1.
constexpr char32_t kViewSymbols[] = {0x2014, 0x2013, 0x2026, 0x2022, 0x00D7, 0x2191, 0x2193, 0x2197, 0x2190, 0x2192,
                                     0x25B6, 0x25B8, 0x25BE, 0x2605, 0x2606, 0x266A, 0x2713, 0x2715, 0x201C, 0x201D,
                                     0x2018, 0x2019, 0x00B7, 0x2212, kReplacement};

std::vector<unsigned short> to_ranges(const std::vector<char32_t>& sorted) {
  std::vector<unsigned short> ranges;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    ranges.push_back(static_cast<unsigned short>(sorted[i]));
    ranges.push_back(static_cast<unsigned short>(sorted[j]));
    i = j + 1;
  }
  ranges.push_back(0);
  return ranges;
}

const std::filesystem::path& file_of(const FontFiles& files, FontFace face) {
  switch (face) {
    case FontFace::Mono: return files.mono;
    case FontFace::SansBold: return files.sans_bold;
    case FontFace::Sans: break;
  }
  return files.sans;
}

// The coverage ImGui's anti-aliased drawing gives a pixel centred at (x, y),
// in logical pixels from the box's top-left corner: a fill's edge ramps over
// a logical pixel across its path; a one-pixel line's coverage falls off
// linearly to nothing a logical pixel from its path, which runs half a pixel
// in from the box's edge with the arc's centre at radius + 0.5.
float corner_coverage(const BakedCorner& c, float x, float y) {
  if (!c.ring) {
    // How far outside the path, negative inside.
    float out = 0.0f;
    if (x < c.radius && y < c.radius) out = std::hypot(x - c.radius, y - c.radius) - c.radius;
    else if (y < c.radius) out = -y;
    else if (x < c.radius) out = -x;
    else return 1.0f;
    return std::clamp(0.5f - out, 0.0f, 1.0f);
  }
  const float centre = c.radius + 0.5f;
  float d = 0.0f;
  if (x < centre && y < centre) d = std::fabs(std::hypot(x - centre, y - centre) - c.radius);
  else if (y < centre) d = std::fabs(y - 0.5f);
  else if (x < centre) d = std::fabs(x - 0.5f);
  else return 0.0f;
  return std::max(0.0f, 1.0f - d);
}

// Each corner image with a texel of its shape's own continuation around it,
// so that a linear filter at its edges reads what lies beyond them.
struct CornerBake {
  BakedCorner corner;
  int texels = 0;  // the image's side, without the margin
  int rect = -1;
};

std::vector<CornerBake> reserve_corners(ImFontAtlas& atlas, float scale) {
  std::vector<CornerBake> out;
  for (const float radius : kCornerRadii) {
    for (const bool ring : {false, true}) {
      CornerBake bake;
      BakedCorner& c = bake.corner;
      c.radius = radius;
      c.ring = ring;
      // Both fringes reach half a pixel outside the box; an image runs a
      // pixel past the arc so that its last texels are the straight side's,
      // down to half a zoom. Its ends lie on whole device pixels, so that
      // texels fall on pixels where the box does.
      const auto whole = [&](float logical) { return std::ceil(logical * scale - 1e-3f) / scale; };
      c.from = -whole(0.5f);
      c.size = ring ? radius + 1.5f : radius + 1.0f;
      c.cross = ring ? whole(1.5f) : whole(0.5f);
      bake.texels = std::max(1, static_cast<int>(std::ceil((c.size - c.from) * scale - 1e-3f)));
      bake.rect = atlas.AddCustomRectRegular(bake.texels + 2, bake.texels + 2);
      out.push_back(bake);
    }
  }
  return out;
}

void paint_corners(ImFontAtlas& atlas, std::vector<CornerBake>& bakes, float scale, std::vector<BakedCorner>& out) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  if (!pixels) return;
  for (CornerBake& bake : bakes) {
    if (bake.rect < 0) continue;
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(bake.rect);
    if (!rect->IsPacked()) continue;
    BakedCorner& c = bake.corner;
    // Sampled at texel centres, as the rasteriser samples ImGui's geometry.
    const auto at = [&](int t) { return c.from + (static_cast<float>(t) + 0.5f) / scale; };
    for (int ty = -1; ty <= bake.texels; ++ty) {
      for (int tx = -1; tx <= bake.texels; ++tx) {
        const float v = corner_coverage(c, at(tx), at(ty));
        pixels[(rect->Y + 1 + ty) * width + rect->X + 1 + tx] = static_cast<unsigned char>(std::lround(v * 255.0f));
      }
    }
    const float x0 = static_cast<float>(rect->X + 1);
    const float y0 = static_cast<float>(rect->Y + 1);
    const auto u = [&](float logical) { return (x0 + (logical - c.from) * scale) * atlas.TexUvScale.x; };
    const auto v = [&](float logical) { return (y0 + (logical - c.from) * scale) * atlas.TexUvScale.y; };
    c.u0 = u(c.from), c.v0 = v(c.from);
    c.u1 = u(c.size), c.v1 = v(c.size);
    c.u_cross = u(c.cross), c.v_cross = v(c.cross);
    c.u_side = (x0 + static_cast<float>(bake.texels) - 0.5f) * atlas.TexUvScale.x;
    c.v_side = (y0 + static_cast<float>(bake.texels) - 0.5f) * atlas.TexUvScale.y;
    out.push_back(c);
  }
}

// U+FFFD, drawn for whatever a font lacks, would stretch each font's tables
// by code point to 64K entries (6 bytes each: 4.7 MB for the fonts of one
// atlas). ImGui draws the fallback glyph for anything past a table's end, so
// the tables end after the highest other code point.
void end_tables_below_fallback(ImFont& font) {
  if (!font.FallbackGlyph || font.FallbackGlyph->Codepoint != kReplacement) return;
  int top = -1;
  for (const ImFontGlyph& glyph : font.Glyphs) {
    if (&glyph != font.FallbackGlyph) top = std::max(top, static_cast<int>(glyph.Codepoint));
  }
  const int size = top + 1;
  if (size <= 0 || size >= font.IndexLookup.Size) return;
  // ImVector keeps its capacity when resized down: copies of the used part.
  ImVector<float> advance;
  advance.resize(size);
  std::copy_n(font.IndexAdvanceX.Data, size, advance.Data);
  ImVector<ImWchar> lookup;
  lookup.resize(size);
  std::copy_n(font.IndexLookup.Data, size, lookup.Data);
  font.IndexAdvanceX.swap(advance);
  font.IndexLookup.swap(lookup);
}

}  // namespace

bool has_glyph(const ImFont& font, char32_t c) {
  return font.FindGlyphNoFallback(static_cast<ImWchar>(c)) ||
         (font.FallbackGlyph && font.FallbackGlyph->Codepoint == c);
}

FontFiles find_font_files() {
  return FontFiles{match("JetBrains Mono", FC_WEIGHT_REGULAR), match("DejaVu Sans", FC_WEIGHT_REGULAR),
                   match("DejaVu Sans", FC_WEIGHT_BOLD)};
}

std::vector<FallbackFace> find_fallbacks(const std::filesystem::path& base, const std::set<char32_t>& wanted) {
  std::lock_guard lock(g_fontconfig);
  std::vector<FallbackFace> out;
  // What the base face has.
  FcCharSet* missing = FcCharSetCreate();
  {
    int count = 0;
    FcBlanks* blanks = nullptr;
    FcCharSet* have = nullptr;
    FcPattern* query = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(base.c_str()), 0, blanks, &count);
    if (query) FcPatternGetCharSet(query, FC_CHARSET, 0, &have);
    for (char32_t c : wanted) {
      if (c < 0x20) continue;
      if (!have || !FcCharSetHasChar(have, c)) FcCharSetAddChar(missing, c);
    }
    if (query) FcPatternDestroy(query);
  }
  if (FcCharSetCount(missing) == 0) {
    FcCharSetDestroy(missing);
    return out;
  }
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  FcPatternAddCharSet(pattern, FC_CHARSET, missing);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
  if (sorted) {
    for (int i = 0; i < sorted->nfont && FcCharSetCount(missing) > 0; ++i) {
      FcChar8* file = nullptr;
      FcCharSet* has = nullptr;
      if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
      if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch) continue;
      FallbackFace face{reinterpret_cast<const char*>(file), {}};
      for (char32_t c : wanted) {
        if (FcCharSetHasChar(missing, c) && FcCharSetHasChar(has, c)) face.code_points.push_back(c);
      }
      if (face.code_points.empty()) continue;
      for (char32_t c : face.code_points) FcCharSetDelChar(missing, c);
      out.push_back(std::move(face));
    }
    FcFontSetDestroy(sorted);
  }
  FcPatternDestroy(pattern);
  FcCharSetDestroy(missing);
  return out;
}

std::vector<FontKey> font_keys() {
  return {{FontFace::Sans, 11.0f}, {FontFace::Sans, 13.0f}, {FontFace::Sans, 16.0f}, {FontFace::Sans, 30.0f},
          {FontFace::SansBold, 13.0f}, {FontFace::SansBold, 16.0f}, {FontFace::Mono, 11.0f},
          {FontFace::Mono, 13.0f},
          // the player panel's read-out, title, tag line and star
          {FontFace::Mono, 12.0f}, {FontFace::Mono, 14.0f}, {FontFace::Mono, 30.0f}, {FontFace::Sans, 18.0f}};
}

std::set<char32_t> start_glyphs() {
  std::set<char32_t> set;
  add_range(set, 0x20, 0x7E);
  add_range(set, 0xA0, 0xFF);
  for (char32_t c : kViewSymbols) set.insert(c);
  return set;
}

std::set<char32_t> base_glyphs() {
  std::set<char32_t> set = start_glyphs();
  add_range(set, 0x20, 0x24F);
  add_range(set, 0x370, 0x3FF);
  add_range(set, 0x400, 0x4FF);
  return set;
}

FontBuild::FontBuild() : atlas(std::make_unique<ImFontAtlas>()) {}
FontBuild::~FontBuild() = default;

std::shared_ptr<FontBuild> build_fonts(const FontFiles& files, const std::set<char32_t>& glyphs, float scale,
                                       std::uint64_t generation) {
  auto build = std::make_shared<FontBuild>();
  build->scale = scale;
  build->generation = generation;
  for (char32_t c : glyphs) build->glyphs.insert(drawable(c));
  ImFontAtlas& atlas = *build->atlas;
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas.TexDesiredWidth = 2048;

  std::map<std::filesystem::path, std::vector<FallbackFace>> fallbacks;
  for (const auto* path : {&files.sans, &files.sans_bold, &files.mono}) {
    if (!path->empty() && !fallbacks.contains(*path)) fallbacks[*path] = find_fallbacks(*path, build->glyphs);
  }
  const std::vector<char32_t> all(build->glyphs.begin(), build->glyphs.end());

  // Each file is read once and lent to every face and size made from it:
  // read by ImGui, each would hold its own copy of the whole file until the
  // build ends (26 copies, 12 MB, for the full atlas). ImGui copies data it
  // is told it does not own, so it is handed over as owned and the face's
  // entry then told otherwise: the atlas neither copies nor frees it.
  std::map<std::filesystem::path, std::vector<char>> file_data;
  auto add_face = [&](const std::filesystem::path& file, float px, ImFontConfig& config,
                      const unsigned short* ranges) -> ImFont* {
    auto [at, fresh] = file_data.try_emplace(file);
    if (fresh) {
      std::ifstream in(file, std::ios::binary);
      at->second.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<char>& data = at->second;
    if (data.empty()) return nullptr;
    config.FontDataOwnedByAtlas = true;
    ImFont* font = atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), px, &config, ranges);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
  };

  auto add = [&](const std::filesystem::path& base, float size, const std::vector<char32_t>& points) -> ImFont* {
    ImFontConfig config;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    build->ranges.push_back(to_ranges(points));
    ImFont* font = nullptr;
    if (!base.empty()) {
      font = add_face(base, size * scale, config, build->ranges.back().data());
    }
    if (!font) font = atlas.AddFontDefault();
    const auto& faces = fallbacks[base];
    for (const FallbackFace& face : faces) {
      std::vector<char32_t> wanted;
      std::set_intersection(face.code_points.begin(), face.code_points.end(), points.begin(), points.end(),
                            std::back_inserter(wanted));
      if (wanted.empty()) continue;
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.OversampleH = 1;
      merge.OversampleV = 1;
      merge.PixelSnapH = true;
      build->ranges.push_back(to_ranges(wanted));
      add_face(face.file, size * scale, merge, build->ranges.back().data());
    }
    return font;
  };
  for (const FontKey& key : font_keys()) build->fonts[key] = add(file_of(files, key.face), key.size, all);
  for (float size : kNoteSizes) build->notes[size] = add(files.sans, size, {kNote});
  std::vector<CornerBake> corners = reserve_corners(atlas, scale);
  atlas.Build();
  paint_corners(atlas, corners, scale, build->corners);
  for (ImFont* font : atlas.Fonts) end_tables_below_fallback(*font);
  // The baked glyphs need neither the faces' settings nor the files.
  atlas.ClearInputData();
  return build;
}

}  // namespace tavro::gui
