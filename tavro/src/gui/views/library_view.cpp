// The Library tab's drawing: the header with its status area, the body's
// notices and view headers, and the virtual list of rows. Only the rows
// near the visible part are built.

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/library_pane.h"
#include "gui/app/sinks.h"
#include "gui/runtime/fitted.h"
#include "gui/runtime/ui.h"
#include "gui/workers/upload_worker.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

namespace tavro::gui {

namespace library_pane {

// Returns whether the star was pressed and changes nothing itself; the callers here send
// ToggleStar. The look ignores the widget status, so the text colour tells only starred from not
// starred.
bool star_button(Ui& ui, std::string_view id, bool starred, Color accent) {
  // The colour alone is captured: the rule stays within std::function's own
  // storage, so a row's star allocates nothing.
  const Color text = starred ? accent : palette::muted;
  const LookRule look = [text](WidgetStatus) {
    Look l = style::bare_button();
    l.text = text;
    return l;
  };
  return ui.button(id, starred ? "\xE2\x98\x85" : "\xE2\x98\x86", true, look, 13.0f);
}

bool starred_track(const LibraryPane& pane, const std::filesystem::path& path) {
  return tavro_core::favorites::is_starred(pane.starred_sets, tavro_core::library::StarredItem::track(path));
}

}  // namespace library_pane

namespace {

using library_pane::kRowHeight;
using library_pane::star_button;
using library_pane::starred_track;
using Kind = LibraryRow::Kind;
namespace query = tavro_core::library::query;

constexpr const char* kPlay = "\xE2\x96\xB6";  // ▶
// The same glyphs star_button draws. Rows measure these to reserve the star's width before the
// button is drawn, so the two places must agree.
constexpr const char* kStarOn = "\xE2\x98\x85";
constexpr const char* kStarOff = "\xE2\x98\x86";
constexpr const char* kDot = " \xC2\xB7 ";  // " · "
constexpr const char* kUnplayable = "Not playable: Tavro does not decode this format";

// Puts a message's payload behind a shared pointer to const. An lvalue argument is copied first,
// so sharing a row's kept key or item leaves the kept one as it was.
template <typename T>
std::shared_ptr<const T> share(T value) {
  return std::make_shared<const T>(std::move(value));
}

void at(float x, float y) { ImGui::SetCursorScreenPos(ImVec2(x, y)); }

// The styled button: an 11-pixel label in the plain look; no message, no press.
bool small_button(Ui& ui, std::string_view id, std::string_view label, bool enabled) {
  return text_small(ui, id, label, enabled);
}

bool tab_button(Ui& ui, std::string_view id, std::string_view label, bool selected, Color accent) {
  const LookRule look = [selected, accent](WidgetStatus s) { return style::toggle_button(accent, selected, s); };
  return ui.button(id, label, true, look, 11.0f);
}


// Null when the server has no label. The pointer leads into App's own map, so it is for use while
// drawing and not for keeping.
const std::string* label_of(const App& app, const std::string& server) {
  const auto it = app.library_pane.server_labels.find(server);
  return it == app.library_pane.server_labels.end() ? nullptr : &it->second;
}

// No server means the local library; a server without a label falls back to "Server". The view may
// point into App's label map, so it must not outlive the frame.
std::string_view badge_text(const App& app, const std::optional<std::string>& server) {
  if (!server) return "This PC";
  if (const auto* l = label_of(app, *server)) return *l;
  return "Server";
}

// Lays out a row's parts from its right edge leftwards.
struct RightToLeft {
  Ui& ui;
  // The right edge of the space still free. After the last place() it already lies 8 pixels left
  // of that item, so callers use it directly as the limit for text and for the row's pointer area.
  float right;
  float top;
  float height;
  // Takes the width, sets the cursor there centred in height, then takes a gap of 8. With right at
  // 500 and a width of 20 the item starts at 480, which is returned, and right becomes 472. The
  // widget must be drawn before the next place(), which moves the cursor again.
  float place(float width, float item_height) {
    right -= width;
    at(right, top + (height - item_height) / 2.0f);
    const float x = right;
    right -= 8.0f;
    return x;
  }
};

// The height of a line plus 4, worked out before the button exists. It centres buttons in a row
// and sets the height of the clip around the upload line.
float button_h(Ui& ui, float size) { return ui.measure("M", FontFace::Sans, size).y + 4.0f; }

// What a row shows that takes allocations to make (its key and item, its
// star, its texts), made when the row comes on screen and kept while the
// rows stay as they are.
struct RowText {
  // Names the row for selection, gestures and stars. The header and missing-star kinds have none,
  // and the row code must not dereference it for them.
  std::optional<LibraryKey> key;
  // What playing or queueing the row would send. When it is empty the row's buttons are drawn
  // disabled.
  std::optional<LibraryItem> item;
  bool starred = false;
  bool playable = false;
  std::string title;  // a track's or album's title, an artist's or playlist's name
  std::string sub;    // a track's second line, the facts of the others
  std::string time;   // a track's length
  std::string lead;   // a play count
  std::optional<std::uint32_t> track_no;
  std::optional<std::string> server;  // for the badge
};

struct KeptRows {
  // The pane's rows_generation these texts were made for. The map goes by row number, which means
  // nothing once the rows are rebuilt, so list() clears it when the two differ.
  std::uint64_t generation = 0;
  std::unordered_map<std::size_t, RowText> rows;  // by row number
};

// Fills the texts shared by plain track rows and play-count rows. The key is set even for a track
// that cannot be played, so the row can still be selected and starred; the item is not, which
// disables its queue button.
void track_text(RowText& out, const query::Track& t, bool show_album, const LibraryPane& pane) {
  out.key = LibraryKey{lib::Track{t.path}};
  if (t.playable) out.item = LibraryItem{lib::Track{t.path}};
  out.starred = starred_track(pane, t.path);
  out.playable = t.playable;
  out.title = t.title;
  out.time = library_pane::track_time(t.duration_ms);
  out.track_no = t.track_no;
  // With the album shown, the second line reads "Artist · Album", using the group's artist when
  // the track has none. Otherwise it names the artist only where it differs from the group's: a
  // guest on someone else's album gets a line, the album's own artist does not.
  if (show_album) {
    out.sub = t.artist ? *t.artist : t.group_artist;
    out.sub += kDot;
    out.sub += t.album ? *t.album : "(no album)";
  } else if (t.artist && *t.artist != t.group_artist) {
    out.sub = *t.artist;
  }
}

// Makes the texts of one row. For artists and albums, row.index counts within the vector that
// row.source selects, so a search hit and a starred entry with the same index are different
// things.
RowText row_text(const LibraryPane& pane, const LibraryRow& row) {
  RowText out;
  switch (row.kind) {
    case Kind::Artist: {
      const auto& a = row.source == LibraryRow::Source::Search    ? pane.search_results.artists[row.index]
                      : row.source == LibraryRow::Source::Starred ? pane.starred.artists[row.index]
                                                                  : pane.lists.artists[row.index];
      out.key = library_pane::row_key(pane, row);
      out.item = library_pane::row_item(pane, row);
      out.starred = tavro_core::favorites::is_starred(pane.starred_sets,
                                                      tavro_core::library::StarredItem::artist(a.server, a.name));
      out.title = a.name;
      out.sub = std::to_string(a.albums) + (a.albums == 1 ? " album" : " albums");
      out.server = a.server;
      break;
    }
    case Kind::Album: {
      const auto& a = row.source == LibraryRow::Source::Search    ? pane.search_results.albums[row.index]
                      : row.source == LibraryRow::Source::Starred ? pane.starred.albums[row.index]
                                                                  : pane.lists.albums[row.index];
      out.key = library_pane::row_key(pane, row);
      out.item = library_pane::row_item(pane, row);
      out.starred = tavro_core::favorites::is_starred(
          pane.starred_sets, tavro_core::library::StarredItem::album(a.server, a.group_artist, a.title));
      out.playable = a.playable > 0;
      out.title = a.title ? *a.title : "(no album)";
      // Each part adds the dot only when something stands before it. With the flag, a year of 1999
      // and 12 tracks the line reads "Artist · 1999 · 12 tracks"; with neither flag nor year it is
      // just "12 tracks".
      if (row.flag) out.sub = a.group_artist;
      if (a.year) out.sub += (out.sub.empty() ? "" : kDot) + std::to_string(*a.year);
      out.sub += (out.sub.empty() ? "" : kDot) + std::to_string(a.tracks) + " tracks";
      out.server = a.server;
      break;
    }
    case Kind::Track: track_text(out, library_pane::row_track(pane, row), row.flag, pane); break;
    case Kind::Play: {
      const auto& p = pane.plays[row.index];
      // A counted play can come from any album, so the album is shown whatever the row's flag
      // says. The count goes apart into lead, as in "7×", because row() draws it in a column of
      // its own.
      track_text(out, p.track, true, pane);
      out.lead = std::to_string(p.count) + "\xC3\x97";
      break;
    }
    case Kind::Playlist: {
      const auto& p = pane.playlists[row.index];
      out.key = library_pane::row_key(pane, row);
      out.item = library_pane::row_item(pane, row);
      out.title = p.name;
      out.sub = std::to_string(p.song_count) + (p.song_count == 1 ? " song" : " songs");
      // A total of zero is left out rather than shown as a length.
      if (p.total_duration_ms != 0) out.sub += kDot + library_pane::duration_text(p.total_duration_ms);
      out.server = p.server;
      break;
    }
    // These kinds keep no texts: row() draws them straight from the pane and does not ask for a
    // RowText.
    case Kind::Header:
    case Kind::StarredTracksHeader:
    case Kind::MissingStar: break;
  }
  return out;
}

// Draws the rows for one call of list(). It holds references to the state and to the kept texts,
// so it must not outlive that call. Rows with buttons first take space from the right through one
// RightToLeft, then give what is left to the name and the pointer area; the order of those calls
// is therefore the order on screen, from right to left.
struct RowDraw {
  const App& app;
  const LibraryPane& pane;
  Ui& ui;
  Color accent;
  bool badges;
  KeptRows& kept;

  // Centres by the height of an "M" and not of the string itself, so glyphs and numbers of
  // different shapes share one line.
  void text_mid(std::string_view id, float x, float y0, std::string_view s, FontFace face, float size, Color c) {
    const float h = ui.measure("M", face, size).y;
    ui.text_at(id, Point{x, y0 + (kRowHeight - h) / 2.0f}, s, face, size, c);
  }

  void badge(RightToLeft& r, const IdText& id, const std::optional<std::string>& server) {
    // Returns before taking any space, so without badges the name gets that room.
    if (!badges) return;
    const std::string_view t = badge_text(app, server);
    const Point m = ui.measure(t, FontFace::Mono, 9.0f);
    // The box is the text with 4 pixels at each side and 1 above and below. Text 40 wide takes 48,
    // and place() adds its gap of 8.
    const float x = r.place(m.x + 8.0f, m.y + 2.0f);
    const float y = r.top + (r.height - m.y - 2.0f) / 2.0f;
    ui.box(Rect{x, y, m.x + 8.0f, m.y + 2.0f}, style::accent_box(accent));
    ui.text_at(id + "/badge", Point{x + 4.0f, y + 1.0f}, t, FontFace::Mono, 9.0f, with_alpha(accent, 0.8f));
  }

  // The row's gestures over the part of it left of its buttons.
  void gestures(const IdText& id, Rect area, const std::optional<LibraryKey>& key, bool double_queues) {
    // The caller ends the area at the last button's gap, so a press on a button is not also a
    // press on the row.
    const PointerEvents ev = ui.pointer_area(id, area, Cursor::Default);
    if (!key) return;
    // Press and release go out as separate messages, so the selection logic can tell a press from
    // a completed click. A double click queues only when the caller allows it and the key is a
    // track.
    if (ev.pressed) emit(ui, LibraryMsg(msg::LibraryRowPressed{share(*key)}));
    if (ev.released) emit(ui, LibraryMsg(msg::LibraryRowClicked{share(*key)}));
    if (ev.right_pressed) emit(ui, MenuMsg(msg::LibraryRowMenu{share(*key)}));
    if (ev.double_clicked && double_queues) {
      if (const auto* t = std::get_if<lib::Track>(&key->value)) {
        emit(ui, LibraryMsg(msg::QueueSelection{share(LibraryItem{*t})}));
      }
    }
  }

  // The queue button is placed first and so stands right of the play button. Both dereference the
  // item only after a press, which relies on a disabled button never reporting one.
  void play_and_queue(RightToLeft& r, const IdText& id, const std::optional<LibraryItem>& item, bool play) {
    const float bh = button_h(ui, 11.0f);
    r.place(ui.button_width("+", 11.0f), bh);
    if (small_button(ui, id + "/queue", "+", item.has_value()))
      emit(ui, LibraryMsg(msg::QueueSelection{share(*item)}));
    if (!play) return;
    r.place(ui.button_width(kPlay, 11.0f), bh);
    if (small_button(ui, id + "/play", kPlay, item.has_value())) emit(ui, LibraryMsg(msg::PlaySelection{share(*item)}));
  }

  // The facts at the right, the source badge, then glyph and name filling
  // what is left, and the row's gestures over it.
  void named_tail(RightToLeft& r, const IdText& id, std::string_view facts, const std::optional<std::string>& server,
                  const char* glyph, float glyph_size, std::string_view name, float x, float y0,
                  const std::optional<LibraryKey>& key) {
    // Call this after the row's buttons are placed: it continues from the same RightToLeft, and
    // the name runs up to whatever is then free. The pointer area covers that same stretch, and
    // double clicks queue nothing here.
    const Point m = ui.measure(facts, FontFace::Mono, 10.0f);
    const float fx = r.place(m.x, m.y);
    ui.text_at(id + "/facts", Point{fx, y0 + (kRowHeight - m.y) / 2.0f}, facts, FontFace::Mono, 10.0f, palette::muted);
    badge(r, id, server);
    text_mid(id + "/glyph", x + 6.0f, y0, glyph, FontFace::Sans, glyph_size, accent);
    fitted_text(id + "/name", x + 22.0f, r.right, y0, name, FontFace::Sans, 13.0f, palette::bright);
    gestures(id, Rect{x, y0, std::max(r.right - x, 0.0f), kRowHeight}, key, false);
  }

  // The width is measured for the glyph about to be drawn, since the two stars need not be equally
  // wide. The target travels in the message, which asks for a toggle and not for a given state.
  void star(RightToLeft& r, const IdText& id, bool starred, const LibraryKey& target) {
    r.place(ui.button_width(starred ? kStarOn : kStarOff, 13.0f), button_h(ui, 13.0f));
    if (star_button(ui, id + "/star", starred, accent)) emit(ui, LibraryMsg(msg::ToggleStar{share(StarTarget{target})}));
  }

  // A line from x to right, centred in the row: cut with "…" when longer,
  // whole on hover.
  void fitted_text(std::string_view id, float x, float right, float y0, std::string_view s, FontFace face, float size,
                   Color c) {
    const float h = ui.measure("M", face, size).y;
    text_fitted(ui, id, Point{x, y0 + (kRowHeight - h) / 2.0f}, std::max(right - x, 0.0f), s, face, size, c);
  }

  void two_lines(const IdText& id, float x, float right, float y0, std::string_view title, Color title_color,
                 std::string_view sub) {
    // A title alone is centred in the row. With a second line the two heights are added and the
    // pair is centred as a block, the second line starting right below the first.
    if (sub.empty()) {
      fitted_text(id + "/title", x, right, y0, title, FontFace::Sans, 13.0f, title_color);
    } else {
      const float h1 = ui.measure("M", FontFace::Sans, 13.0f).y;
      const float h2 = ui.measure("M", FontFace::Mono, 10.0f).y;
      const float y = y0 + (kRowHeight - h1 - h2) / 2.0f;
      const float width = std::max(right - x, 0.0f);
      text_fitted(ui, id + "/title", Point{x, y}, width, title, FontFace::Sans, 13.0f, title_color);
      text_fitted(ui, id + "/sub", Point{x, y + h1}, width, sub, FontFace::Mono, 10.0f, palette::muted);
    }
  }

  // Draws a track or play row. The key must be set, which track_text does for both kinds. lead
  // keeps room at the left for the play count that row() has already drawn there.
  void track(const IdText& id, const RowText& t, bool show_album, float x, float w, float y0, float lead = 0.0f) {
    RightToLeft r{ui, x + w - 6.0f, y0, kRowHeight};
    star(r, id, t.starred, *t.key);
    play_and_queue(r, id, t.item, false);
    if (!t.time.empty()) {
      const Point m = ui.measure(t.time, FontFace::Mono, 11.0f);
      const float tx = r.place(m.x, m.y);
      ui.text_at(id + "/time", Point{tx, y0 + (kRowHeight - m.y) / 2.0f}, t.time, FontFace::Mono, 11.0f, palette::muted);
    }
    float left = x + 6.0f + lead;
    // The number column keeps its 26 pixels even when a track has no number, so titles line up.
    // From x = 0 with no lead the title starts at 32; with the album shown there is no column and
    // it starts at 6.
    if (!show_album) {
      if (t.track_no) {
        char num[16];
        // Pads to two places, so in the monospaced face 7 and 12 end at the same edge.
        std::snprintf(num, sizeof num, "%2u", static_cast<unsigned>(*t.track_no));
        text_mid(id + "/no", left, y0, num, FontFace::Mono, 11.0f, palette::muted);
      }
      left += 18.0f + 8.0f;
    }
    two_lines(id, left, r.right, y0, t.title, t.playable ? palette::bright : palette::muted, t.sub);
    gestures(id, Rect{x, y0, std::max(r.right - x, 0.0f), kRowHeight}, t.key, t.playable);
    // The tooltip's area stops at r.right like the pointer area, so pointing at the star or the
    // queue button does not bring it up.
    if (!t.playable && ImGui::IsMouseHoveringRect(ImVec2(x, y0), ImVec2(r.right, y0 + kRowHeight))) {
      ImGui::BeginTooltip();
      ui.text(id + "/hint", kUnplayable, FontFace::Sans, 11.0f, palette::bright);
      ImGui::EndTooltip();
    }
  }

  const RowText& text_of(std::size_t i, const LibraryRow& row) {
    // try_emplace makes an empty entry only when the row number is new, and only then is row_text
    // run. References into an unordered_map survive later insertions, so the result stays good
    // until list() clears the map.
    auto [it, fresh] = kept.rows.try_emplace(i);
    if (fresh) it->second = row_text(pane, row);
    return it->second;
  }

  void row(std::size_t i, const LibraryRow& row, float x, float w, float y0) {
    const IdText id("library-row-", i);
    const bool plain = row.kind == Kind::Header || row.kind == Kind::StarredTracksHeader || row.kind == Kind::MissingStar;
    // One shared empty text for rows without any, so they neither build nor store an entry.
    static const RowText kNone;
    const RowText& t = plain ? kNone : text_of(i, row);
    // Drawn before anything else in the row, so the tint lies under the texts and buttons.
    if (t.key && pane.selection.contains(*t.key)) {
      ui.fill(id + "/selected", Rect{x, y0, w, kRowHeight}, Look{with_alpha(accent, 0.15f), std::nullopt, {}}, true);
    }
    switch (row.kind) {
      // A heading gets no pointer area, so it cannot be selected.
      case Kind::Header:
        text_mid(id, x + 6.0f, y0, library_pane::header_text(row), FontFace::Mono, 10.0f, palette::muted);
        return;
      case Kind::StarredTracksHeader: {
        text_mid(id, x + 6.0f, y0, "TRACKS", FontFace::Mono, 10.0f, palette::muted);
        RightToLeft r{ui, x + w - 6.0f, y0, kRowHeight};
        // The row's flag decides whether there is anything to play. Without it the item stays
        // empty and both buttons are drawn disabled.
        const auto item = row.flag ? std::optional<LibraryItem>(LibraryItem{lib::Favorites{}}) : std::nullopt;
        const float bh = button_h(ui, 11.0f);
        r.place(ui.button_width("+ Queue all", 11.0f), bh);
        if (small_button(ui, id + "/queue", "+ Queue all", item.has_value()))
          emit(ui, LibraryMsg(msg::QueueSelection{share(*item)}));
        r.place(ui.button_width("\xE2\x96\xB6 Play all", 11.0f), bh);
        if (small_button(ui, id + "/play", "\xE2\x96\xB6 Play all", item.has_value()))
          emit(ui, LibraryMsg(msg::PlaySelection{share(*item)}));
        return;
      }
      case Kind::MissingStar: {
        const auto& m = pane.starred.missing[row.index];
        RightToLeft r{ui, x + w - 6.0f, y0, kRowHeight};
        r.place(ui.button_width(kStarOn, 13.0f), button_h(ui, 13.0f));
        if (star_button(ui, id + "/star", true, accent)) {
          // The starred thing is not among the pane's lists, so its key is rebuilt from the stored
          // star itself. A kind that is neither artist nor album is taken as a track and named by
          // its path.
          LibraryKey target;
          if (m.item.kind == tavro_core::library::FavoriteKind::Artist) target = LibraryKey{lib::Artist{m.item.name, m.item.server}};
          else if (m.item.kind == tavro_core::library::FavoriteKind::Album)
            target = LibraryKey{lib::Album{m.item.name, m.item.server, m.item.title}};
          else target = LibraryKey{lib::Track{m.item.path}};
          emit(ui, LibraryMsg(msg::ToggleStar{share(StarTarget{target})}));
        }
        fitted_text(id + "/text", x + 6.0f, r.right, y0, m.label, FontFace::Sans, 13.0f, palette::muted);
        if (ImGui::IsMouseHoveringRect(ImVec2(x, y0), ImVec2(r.right, y0 + kRowHeight))) {
          ImGui::BeginTooltip();
          ui.text(id + "/hint",
                  "Starred, but not in your music folders now. A moved file is found again on the next scan when it "
                  "can be recognised.",
                  FontFace::Sans, 11.0f, palette::bright);
          ImGui::EndTooltip();
        }
        return;
      }
      case Kind::Artist: {
        RightToLeft r{ui, x + w - 6.0f, y0, kRowHeight};
        star(r, id, t.starred, *t.key);
        play_and_queue(r, id, t.item, true);
        named_tail(r, id, t.sub, t.server, "\xE2\x96\xB8", 12.0f, t.title, x, y0, t.key);
        return;
      }
      case Kind::Album: {
        // From the right: star, queue, play, badge. An album's facts are its second line, so it
        // uses two_lines in place of named_tail. One playable track is enough to draw it bright.
        RightToLeft r{ui, x + w - 6.0f, y0, kRowHeight};
        star(r, id, t.starred, *t.key);
        play_and_queue(r, id, t.item, true);
        badge(r, id, t.server);
        text_mid(id + "/glyph", x + 6.0f, y0, "\xE2\x97\x89", FontFace::Sans, 11.0f, t.playable ? accent : palette::muted);
        two_lines(id, x + 22.0f, r.right, y0, t.title, t.playable ? palette::bright : palette::muted, t.sub);
        gestures(id, Rect{x, y0, std::max(r.right - x, 0.0f), kRowHeight}, t.key, false);
        return;
      }
      case Kind::Track: track(id, t, row.flag, x, w, y0); return;
      case Kind::Play: {
        // The count stands in the 34 pixels that the lead below keeps free, so the two must be
        // changed together.
        text_mid(id + "/count", x + 6.0f, y0, t.lead, FontFace::Mono, 12.0f, accent);
        track(id, t, true, x, w, y0, 34.0f);
        return;
      }
      case Kind::Playlist: {
        // Playlists have no star, and their play button asks to confirm replacing the queue,
        // naming the list by id. That is why the buttons are drawn here and not by play_and_queue.
        const auto& p = pane.playlists[row.index];
        RightToLeft r{ui, x + w - 6.0f, y0, kRowHeight};
        const float bh = button_h(ui, 11.0f);
        r.place(ui.button_width("+", 11.0f), bh);
        if (small_button(ui, id + "/queue", "+", t.item.has_value())) emit(ui, LibraryMsg(msg::QueueSelection{share(*t.item)}));
        r.place(ui.button_width(kPlay, 11.0f), bh);
        if (small_button(ui, id + "/play", kPlay, t.item.has_value())) emit(ui, PlaylistMsg(msg::ConfirmReplaceQueue{p.id}));
        named_tail(r, id, t.sub, t.server, "\xE2\x89\xA1", 13.0f, t.title, x, y0, t.key);
        return;
      }
    }
  }
};

// Draws the visible rows of pane.rows in a scroll area and reports back when the scroll or the
// height changes. The caller decides what to show when there are no rows.
void list(const App& app, Ui& ui, Rect rect) {
  const LibraryPane& pane = app.library_pane;
  const std::size_t n = pane.rows.size();
  // The full height is given up front, so the scroll bar stands for all rows although few are
  // drawn. With 1000 rows it is 1000 times kRowHeight.
  const auto scroll = ui.begin_scroll("library-list", rect, {.content_height = static_cast<float>(n) * kRowHeight});
  // Built from what the list last reported, as the state holds it.
  const auto w = library_pane::visible_window(n, pane.scroll_y, pane.viewport_height);
  // Held by the Ui between frames, so a row's strings are made when it first appears and not on
  // each redraw. The check below must come before drawing, because clearing ends the references
  // text_of gives out.
  KeptRows& kept = ui.kept<KeptRows>("library-rows");
  // Far more than a screen of rows: a long scroll leaves no trail.
  if (kept.generation != pane.rows_generation || kept.rows.size() > 1024) {
    kept.rows.clear();
    kept.generation = pane.rows_generation;
  }
  // Badges tell sources apart, so they appear only when all sources are shown together and there
  // is a server.
  RowDraw draw{app, pane, ui, app.accent, pane.scope.kind == LibraryScope::Kind::All && !pane.servers.empty(), kept};
  // The window excludes its last index. Each row's place comes from its number alone, so skipping
  // the rows above needs no filler.
  for (std::size_t i = w.first; i < w.last; ++i) {
    draw.row(i, pane.rows[i], rect.x, scroll.width, scroll.top + static_cast<float>(i) * kRowHeight);
  }
  ui.end_scroll();
  // Sent only when something differs from the stored state; otherwise each frame would send a
  // message.
  if (scroll.offset != pane.scroll_y || scroll.visible != pane.viewport_height) {
    const float content = static_cast<float>(n) * kRowHeight;
    // The offset is held to what the content allows: with 1000 of content and 300 visible, 900 is
    // reported as 700. Content shorter than the view gives 0.
    emit(ui, LibraryMsg(msg::LibraryListScrolled{ScrollReport{
                 std::min(scroll.offset, std::max(content - scroll.visible, 0.0f)), scroll.visible}}));
  }
}

void muted(Ui& ui, std::string_view id, std::string_view text) { text_label(ui, id, text); }

bool blank(const std::string& s) { return tavro_core::text::trim(s).empty(); }

// Draws the cover at the left, a group of texts and buttons beside it, and leaves the cursor below
// both, where body() starts the track list.
void album_header(const App& app, Ui& ui, const lib::Album& v) {
  const LibraryPane& pane = app.library_pane;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const Rect cover{origin.x + 6.0f, origin.y + 4.0f, 72.0f, 72.0f};
  ui.box(cover, style::accent_box(app.accent));
  // The tests run in order, so the texture is dereferenced only when it exists. If any of them
  // fails, image_fitted included, the note takes the picture's place in the same box.
  if (!(pane.cover && app.album_texture && ui.image_fitted("album/picture", *app.album_texture, cover))) {
    ui.note_centred("album/cover", 28.0f, with_alpha(app.accent, 0.5f), cover);
  }
  const float x = cover.x + 72.0f + 10.0f;
  at(x, origin.y + 4.0f);
  ImGui::BeginGroup();
  ui.text("album/title", v.album ? *v.album : "(no album)", FontFace::Sans, 15.0f, palette::bright);
  ui.text("album/artist", v.artist, FontFace::Sans, 12.0f, app.accent);
  // Gathered from the album's tracks in one pass. The earliest year wins: 1999, none and 1997 give
  // 1997. Tracks without a length add nothing to the total, and one playable track enables Play
  // and Queue.
  std::optional<std::uint16_t> year;
  std::int64_t total = 0;
  bool any_playable = false;
  for (const auto& t : pane.lists.entries) {
    if (t.year && (!year || *t.year < *year)) year = t.year;
    if (t.duration_ms) total += *t.duration_ms;
    any_playable = any_playable || t.playable;
  }
  std::string facts;
  if (year) facts = std::to_string(*year) + kDot;
  facts += std::to_string(pane.lists.entries.size()) + " tracks";
  if (total != 0) facts += kDot + library_pane::duration_text(total);
  ui.text("album/facts", facts, FontFace::Mono, 11.0f, palette::muted);
  // Shared once, as the play, queue and upload messages can all point to the same item.
  const auto item = share(LibraryItem{v});
  if (small_button(ui, "album/play", "\xE2\x96\xB6 Play", any_playable)) emit(ui, LibraryMsg(msg::PlaySelection{item}));
  ui.same_line(6.0f);
  if (small_button(ui, "album/queue", "+ Queue", any_playable)) emit(ui, LibraryMsg(msg::QueueSelection{item}));
  ui.same_line(6.0f);
  const LibraryKey key{v};
  const bool starred = tavro_core::favorites::is_starred(
      pane.starred_sets, tavro_core::library::StarredItem::album(v.server, v.artist, v.album));
  if (star_button(ui, "album/star", starred, app.accent)) emit(ui, LibraryMsg(msg::ToggleStar{share(StarTarget{key})}));
  // Only a local album can be sent, and only when there is a server to take it.
  if (!v.server && !pane.servers.empty()) {
    ui.same_line(6.0f);
    if (small_button(ui, "album/upload", "Upload to server", true)) emit(ui, ServerMsg(msg::UploadSelection{item}));
  }
  ImGui::EndGroup();
  // The cover ends 76 pixels below the origin, so 80 leaves 4 under it. When the texts and buttons
  // reach lower, their end counts.
  at(origin.x, std::max(ImGui::GetCursorScreenPos().y, origin.y + 80.0f));
  ui.space(1.0f, 0.0f);
}

void playlists_toolbar(const App& app, Ui& ui, float width) {
  const LibraryPane& pane = app.library_pane;
  // The count stands in the tabs row ("1 playlist"); a bare number here only repeated it.
  const float right = ui.button_width("A\xE2\x80\x93Z", 11.0f) + ui.button_width("Recent", 11.0f) +
                      ui.button_width("Import\xE2\x80\xA6", 11.0f) + 18.0f;
  // The text is a copy the field can edit. The 18 above is the three gaps of 6 between the four
  // widgets; the field gets the rest of the width less another 6, but at least 40.
  std::string text = pane.playlist_filter;
  if (ui.text_field("playlist-filter", text, "Filter playlists", std::max(width - right - 6.0f, 40.0f)).changed) {
    emit(ui, LibraryMsg(msg::PlaylistFilterChanged{text}));
  }
  ui.same_line(6.0f);
  // The two buttons each send a fixed order, not a toggle, so pressing the active one asks for
  // what is already set.
  if (tab_button(ui, "playlists/az", "A\xE2\x80\x93Z", !pane.playlists_by_recent, app.accent))
    emit(ui, LibraryMsg(msg::SetPlaylistSort{false}));
  ui.same_line(6.0f);
  if (tab_button(ui, "playlists/recent", "Recent", pane.playlists_by_recent, app.accent))
    emit(ui, LibraryMsg(msg::SetPlaylistSort{true}));
  ui.same_line(6.0f);
  if (small_button(ui, "playlists/import", "Import\xE2\x80\xA6", true)) emit(ui, PlaylistMsg(msg::ImportPlaylists{}));
}

void playlist_header(const App& app, Ui& ui, const lib::Playlist& v) {
  const LibraryPane& pane = app.library_pane;
  // The view can name a playlist that the pane no longer holds. Returning here keeps the
  // dereference below valid.
  if (!pane.open_playlist) {
    muted(ui, "playlist/gone", "This playlist is gone");
    return;
  }
  const auto& p = *pane.open_playlist;
  ui.text("playlist/glyph", "\xE2\x89\xA1", FontFace::Sans, 15.0f, app.accent);
  ui.same_line(8.0f);
  ui.text("playlist/name", p.name, FontFace::Sans, 15.0f, palette::bright);
  ui.same_line(8.0f);
  std::string facts = std::to_string(p.song_count) + " songs";
  if (p.total_duration_ms != 0) facts += kDot + library_pane::duration_text(p.total_duration_ms);
  ui.text("playlist/facts", facts, FontFace::Mono, 11.0f, palette::muted);
  // With no servers there is just one place a playlist can be, so the badge would say nothing.
  if (!pane.servers.empty()) {
    ui.same_line(8.0f);
    ui.text("playlist/badge", badge_text(app, p.server), FontFace::Mono, 9.0f, with_alpha(app.accent, 0.8f));
  }
  // Songs that cannot be played may be in the list; the buttons need only one that can. Rename,
  // export and delete work on the playlist itself and stay enabled.
  const bool any = std::any_of(pane.lists.entries.begin(), pane.lists.entries.end(), [](const auto& t) { return t.playable; });
  if (small_button(ui, "playlist/play", "\xE2\x96\xB6 Play", any)) emit(ui, PlaylistMsg(msg::ConfirmReplaceQueue{v.id}));
  ui.same_line(6.0f);
  if (small_button(ui, "playlist/queue", "+ Queue", any))
    emit(ui, LibraryMsg(msg::QueueSelection{share(LibraryItem{v})}));
  ui.same_line(6.0f);
  if (small_button(ui, "playlist/rename", "Rename\xE2\x80\xA6", true)) emit(ui, PlaylistMsg(msg::RenamePlaylist{v.id}));
  ui.same_line(6.0f);
  if (small_button(ui, "playlist/export", "Export\xE2\x80\xA6", true)) emit(ui, PlaylistMsg(msg::ExportPlaylist{v.id}));
  ui.same_line(6.0f);
  if (small_button(ui, "playlist/delete", "Delete\xE2\x80\xA6", true)) emit(ui, PlaylistMsg(msg::DeletePlaylist{v.id}));
}

// The body under the header: a notice, a view's own header, the list.
void body(const App& app, Ui& ui, Rect rect) {
  // The checks go from general to particular: an empty library hides all views, a search replaces
  // the open view, and only then does the view's type choose the header and the notice.
  const LibraryPane& pane = app.library_pane;
  at(rect.x, rect.y);
  // Reads the cursor when called, so it must be called after a view's header is drawn. Called
  // earlier, it would put the list over the header. The height stops at 0 when the header fills
  // the pane.
  auto rest = [&]() {
    const float y = ImGui::GetCursorScreenPos().y;
    return Rect{rect.x, y, rect.w, std::max(rect.y + rect.h - y, 0.0f)};
  };
  if (pane.stats.tracks == 0) {
    muted(ui, "library-notice", pane.scan_progress ? "Indexing your music folders\xE2\x80\xA6"
                                                   : "No tracks yet. Add a music folder in Browse (Add\xE2\x80\xA6), then Rescan.");
    return;
  }
  // Search results stand in for whatever view is open, so the view's own header is not drawn
  // either.
  if (library_pane::search_mode(pane)) {
    const auto& s = pane.search_results;
    if (s.artists.empty() && s.albums.empty() && s.tracks.empty()) muted(ui, "library-notice", "Nothing found");
    else list(app, ui, rest());
    return;
  }
  // Each view type is picked at compile time. Views without a branch of their own fall to the last
  // else and draw the list with no notice when it is empty.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, lib::Favorites>) {
          const auto& st = pane.starred;
          if (st.artists.empty() && st.albums.empty() && st.tracks.empty() && st.missing.empty())
            muted(ui, "library-notice", "Nothing starred yet: click \xE2\x98\x86 on an artist, album or track, or press F");
          else list(app, ui, rest());
        } else if constexpr (std::is_same_v<V, lib::Plays>) {
          if (pane.plays.empty()) muted(ui, "library-notice", "No plays counted yet (a play counts after half the track)");
          else list(app, ui, rest());
        } else if constexpr (std::is_same_v<V, lib::Album>) {
          album_header(app, ui, v);
          list(app, ui, rest());
        } else if constexpr (std::is_same_v<V, lib::Playlists>) {
          playlists_toolbar(app, ui, rect.w);
          // Two empty cases are kept apart: no playlists at all, and playlists that the filter
          // hides, where the rows are empty but the playlists are not.
          if (pane.playlists.empty())
            muted(ui, "library-notice", "No playlists yet: Save\xE2\x80\xA6 in the queue, or Import\xE2\x80\xA6 .m3u8 files");
          else if (pane.rows.empty()) muted(ui, "library-notice", "No playlist matches");
          else list(app, ui, rest());
        } else if constexpr (std::is_same_v<V, lib::Playlist>) {
          playlist_header(app, ui, v);
          if (!pane.lists.entries.empty()) list(app, ui, rest());
          else muted(ui, "library-notice", "This playlist is empty: right-click songs \xE2\x86\x92 Add to playlist");
        } else {
          list(app, ui, rest());
        }
      },
      pane.view.value);
}

std::string status_count(const LibraryPane& pane) {
  if (pane.scan_progress) {
    // A total of 0 means there is nothing to count against yet, so no "0 / 0" is shown.
    if (pane.scan_progress->total == 0) return "Scanning\xE2\x80\xA6";
    return "Scanning " + format_count(pane.scan_progress->done) + " / " + format_count(pane.scan_progress->total);
  }
  const bool playlists = std::holds_alternative<lib::Playlists>(pane.view.value) ||
                         std::holds_alternative<lib::Playlist>(pane.view.value);
  // The playlist views count playlists while the search text is blank. Once something is typed the
  // track count shows instead, as search is about the library.
  if (playlists && blank(pane.filter)) {
    return format_count(pane.playlists.size()) + (pane.playlists.size() == 1 ? " playlist" : " playlists");
  }
  // A negative count is raised to 0 before the cast, which would otherwise turn -1 into an
  // enormous number.
  return format_count(static_cast<std::uint64_t>(std::max<std::int64_t>(pane.stats.tracks, 0))) + " tracks";
}

// "Uploading 3 of 5 · song.flac 42%": the file being sent counts as done.
std::string upload_text(const UploadProgressRecord& p) {
  // With 2 of 5 done this shows 3. The limit matters at the end: 5 of 5 done would otherwise show
  // 6.
  const std::uint64_t shown = std::min(p.done + 1, p.total);
  // The clamp comes before the rounding, so a fraction just outside 0 to 1 still gives 0 to 100.
  // For example 0.424 gives 42.
  const long percent = std::lround(std::clamp(p.fraction, 0.0f, 1.0f) * 100.0f);
  return "Uploading " + std::to_string(shown) + " of " + std::to_string(p.total) + kDot + p.name + " " +
         std::to_string(percent) + "%";
}

// Draws the tabs, wrapping them as needed, then one status area: a running upload first, else a
// selection of two or more, else the count with Rescan. The first two return, so only one of them
// shows.
void tabs_row(const App& app, Ui& ui, float x, float width) {
  const LibraryPane& pane = app.library_pane;
  struct Tab {
    const char* label;
    LibraryView view;
  };
  // The order is the order on screen, and Playlists must stay at index 6, which the test for an
  // open playlist below relies on.
  const Tab tabs[] = {{"Artists", {lib::Artists{}}},   {"Albums", {lib::Albums{}}}, {"Tracks", {lib::Tracks{}}},
                      {"Recent", {lib::Recent{}}},     {"Plays", {lib::Plays{}}},
                      {"\xE2\x98\x85 Favorites", {lib::Favorites{}}},
                      {"\xE2\x89\xA1 Playlists", {lib::Playlists{}}}};
  for (std::size_t i = 0; i < std::size(tabs); ++i) {
    // A tab that would run past the pane starts a second line: every tab
    // stays reachable in the narrowest window.
    if (i) {
      // ImGui's last item is the tab just drawn, so this is its right edge. The next tab needs 4
      // pixels and its own width: after a tab ending at 380, one 50 wide wraps in a pane that ends
      // at 400.
      const float end = ImGui::GetItemRectMax().x;
      if (end + 4.0f + ui.button_width(tabs[i].label, 11.0f) > x + width) {
        at(x, ImGui::GetItemRectMax().y + 4.0f);
      } else {
        ui.same_line(4.0f);
      }
    }
    bool selected = pane.view == tabs[i].view;
    // A single open playlist is a different view from the playlists tab, so the comparison above
    // misses it.
    if (i == 6 && std::holds_alternative<lib::Playlist>(pane.view.value)) selected = true;
    if (tab_button(ui, std::string("library-tab-") + std::to_string(i), tabs[i].label, selected, app.accent)) {
      emit(ui, LibraryMsg(msg::LibraryTabSelected{share(tabs[i].view)}));
    }
  }
  // The status area at the row's end, or under the tabs when they leave no room.
  const float tabs_end = ImGui::GetItemRectMax().x;
  // After wrapping, the last item lies on the last line of tabs, so the status area shares that
  // line and not the first.
  const float row_y = ImGui::GetItemRectMin().y;
  const float next_y = ImGui::GetItemRectMax().y + 4.0f;
  // Puts something w wide at the right end if 8 pixels stay clear of the tabs. In a pane from 0 to
  // 600 a width of 150 starts at 450 and needs the tabs to end by 442; otherwise it goes one line
  // down. Wider than the pane, it starts at the left edge.
  auto place = [&](float w) {
    const bool fits = x + width - w >= tabs_end + 8.0f;
    at(std::max(x, x + width - w), fits ? row_y : next_y);
  };
  if (app.upload_progress) {
    const std::string line = upload_text(*app.upload_progress);
    // A long file name is cut at 320 pixels by the clip below, so Stop keeps its place beside it.
    const float text_w = std::min(ui.measure(line, FontFace::Mono, 11.0f).x, 320.0f);
    place(text_w + ui.button_width("Stop", 11.0f) + 6.0f);
    // Saved because drawing the text moves the cursor; the clip and the Stop button are both
    // placed from here.
    const ImVec2 from = ImGui::GetCursorScreenPos();
    ImGui::PushClipRect(from, ImVec2(from.x + text_w, from.y + button_h(ui, 11.0f)), true);
    ui.text("library-status", line, FontFace::Mono, 11.0f, palette::muted);
    ImGui::PopClipRect();
    at(from.x + text_w + 6.0f, from.y);
    if (small_button(ui, "library-status/stop", "Stop", true)) emit(ui, ServerMsg(msg::StopUpload{}));
    return;
  }
  // A single selected row leaves the usual count in place, since its own row already has buttons.
  if (pane.selection.size() >= 2) {
    const std::string count = format_count(pane.selection.size()) + " selected";
    const float w = ui.measure(count, FontFace::Mono, 11.0f).x + ui.button_width("\xE2\x96\xB6 Play", 11.0f) +
                    ui.button_width("+ Queue", 11.0f) + ui.button_width("Clear", 11.0f) + 18.0f;
    place(w);
    ui.text("library-status", count, FontFace::Mono, 11.0f, palette::muted);
    // Can be empty although rows are selected; Play and Queue are then disabled, while Clear still
    // works.
    const auto item = library_pane::selected_rows(pane);
    ui.same_line(6.0f);
    if (small_button(ui, "library-status/play", "\xE2\x96\xB6 Play", item.has_value()))
      emit(ui, LibraryMsg(msg::PlaySelection{share(*item)}));
    ui.same_line(6.0f);
    if (small_button(ui, "library-status/queue", "+ Queue", item.has_value()))
      emit(ui, LibraryMsg(msg::QueueSelection{share(*item)}));
    ui.same_line(6.0f);
    if (small_button(ui, "library-status/clear", "Clear", true)) emit(ui, LibraryMsg(msg::ClearLibrarySelection{}));
    return;
  }
  const std::string count = status_count(pane);
  const float w = ui.measure(count, FontFace::Mono, 11.0f).x + ui.button_width("Rescan", 11.0f) + 6.0f;
  place(w);
  ui.text("library-status", count, FontFace::Mono, 11.0f, palette::muted);
  ui.same_line(6.0f);
  // Disabled while a scan reports progress, so a second one cannot be asked for from here.
  if (small_button(ui, "library-status/rescan", "Rescan", !pane.scan_progress)) emit(ui, LibraryMsg(msg::Rescan{}));
}

void back_row(const App& app, Ui& ui, float x, float width) {
  const LibraryPane& pane = app.library_pane;
  if (small_button(ui, "library-back", "\xE2\x86\x91 Back", true)) emit(ui, LibraryMsg(msg::LibraryBack{}));
  // Stays empty for views other than an artist, an album or an open playlist that still exists;
  // the row then holds just Back.
  std::optional<std::string> title;
  bool upload = false;
  if (const auto* a = std::get_if<lib::Artist>(&pane.view.value)) {
    title = a->name;
    upload = !a->server && !pane.servers.empty();
  } else if (const auto* b = std::get_if<lib::Album>(&pane.view.value)) {
    title = b->artist + kDot + (b->album ? *b->album : "(no album)");
  } else if (std::holds_alternative<lib::Playlist>(pane.view.value) && pane.open_playlist) {
    title = pane.open_playlist->name;
  }
  if (title) {
    ui.same_line(8.0f);
    ui.text("library-back/title", *title, FontFace::Mono, 11.0f, palette::muted);
  }
  if (upload) {
    // Not null here, because upload is set only in the artist branch. That branch also sets a
    // title, so the last item is the title and its top puts the button on the same line.
    const auto* a = std::get_if<lib::Artist>(&pane.view.value);
    const float y = ImGui::GetItemRectMin().y;
    at(x + width - ui.button_width("Upload to server", 11.0f), y);
    if (small_button(ui, "library-back/upload", "Upload to server", true))
      emit(ui, ServerMsg(msg::UploadSelection{share(LibraryItem{lib::Artist{a->name, std::nullopt}})}));
  }
}

// Draws one chip for this PC, one for each server and one for all, then the upload buttons.
// tab_view calls it only when there are servers.
void source_row(const App& app, Ui& ui, float x, float width) {
  const LibraryPane& pane = app.library_pane;
  ui.text("library-source/show", "Show", FontFace::Sans, 11.0f, palette::muted);
  // Each chip continues the line of the item before it, so something must already stand there; the
  // word "Show" does that for the first. A chip is marked when its scope equals the pane's, and
  // the scope is moved into the message only after that comparison.
  auto chip = [&](const std::string& id, const std::string& label, LibraryScope scope) {
    ui.same_line(4.0f);
    if (tab_button(ui, id, label, pane.scope == scope, app.accent)) {
      emit(ui, LibraryMsg(msg::LibrarySourceSelected{share(std::move(scope))}));
    }
  };
  chip("library-source/local", "This PC", LibraryScope{});
  for (std::size_t i = 0; i < pane.servers.size(); ++i) {
    const auto* label = label_of(app, pane.servers[i]);
    chip("library-source/server-" + std::to_string(i), label ? *label : "Server",
         LibraryScope{LibraryScope::Kind::Server, pane.servers[i]});
  }
  chip("library-source/all", "All", LibraryScope{LibraryScope::Kind::All, {}});
  // The upload buttons at the row's end, or on a line of their own under the
  // chips when they leave no room.
  const float chips_end = ImGui::GetItemRectMax().x;
  const float w = ui.button_width("Upload files\xE2\x80\xA6", 11.0f) + ui.button_width("Upload folder\xE2\x80\xA6", 11.0f) + 4.0f;
  // The same rule as in tabs_row: the buttons stay on the line when 8 pixels remain after the
  // chips. If not, they go 4 below it, no further left than x.
  const bool fits = x + width - w >= chips_end + 8.0f;
  at(std::max(x, x + width - w), fits ? ImGui::GetItemRectMin().y : ImGui::GetItemRectMax().y + 4.0f);
  if (small_button(ui, "library-source/upload-files", "Upload files\xE2\x80\xA6", true))
    emit(ui, ServerMsg(msg::PickUploadFiles{}));
  ui.same_line(4.0f);
  if (small_button(ui, "library-source/upload-folder", "Upload folder\xE2\x80\xA6", true))
    emit(ui, ServerMsg(msg::PickUploadFolder{}));
  if (pane.scope.kind == LibraryScope::Kind::Server) {
    ui.text("library-source/hint", "Drag songs or folders here from your file manager to upload them", FontFace::Sans, 11.0f,
            palette::muted);
  }
}

}  // namespace

namespace library_pane {

// Stacks the tab's rows from top to bottom, each leaving the cursor where the next begins, and
// gives the remaining height to body().
void tab_view(const App& app, Ui& ui) {
  const LibraryPane& pane = app.library_pane;
  // Read before anything is drawn, because both change as rows are added and the body's height is
  // worked out from them at the end.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float x = origin.x;
  const float width = avail.x;
  // Must be popped on each way out, the early return included, or ImGui's style stack stays
  // unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 8.0f));
  if (pane.error_text) text_label(ui, "library-error", *pane.error_text);
  // An error is the whole tab: lists of an index that cannot be read mislead.
  if (pane.error_text || !pane.db) {
    ImGui::PopStyleVar();
    return;
  }
  std::string search = pane.filter;
  if (ui.text_field("library-search", search, "Search artists, albums, tracks", width).changed) {
    emit(ui, LibraryMsg(msg::LibrarySearchChanged{search}));
  }
  if (!pane.servers.empty()) source_row(app, ui, x, width);
  tabs_row(app, ui, x, width);
  // A search hides the back row but leaves the stack alone, so the way back returns when the
  // search is cleared.
  if (!pane.back_stack.empty() && !search_mode(pane)) back_row(app, ui, x, width);
  // Held back during a scan, whose outcome may change the list of folders. Several are joined as
  // "A, B" and the wording follows their number.
  if (!pane.unreadable_folders.empty() && !pane.scan_progress) {
    std::string joined;
    for (const auto& f : pane.unreadable_folders) joined += (joined.empty() ? "" : ", ") + f;
    const std::string note = std::string("Could not read ") + (pane.unreadable_folders.size() == 1 ? "a folder" : "folders") +
                             " (tracks kept): " + joined;
    ui.text_wrapped("library-unreadable", note, FontFace::Sans, 11.0f, with_alpha(app.accent, 0.9f), width);
  }
  // The body gets what the rows above have left. In a tab 600 high whose headers take 140 it is
  // 460, and never less than 0.
  const float y = ImGui::GetCursorScreenPos().y;
  body(app, ui, Rect{x, y, width, std::max(origin.y + avail.y - y, 0.0f)});
  ImGui::PopStyleVar();
}

}  // namespace library_pane

}  // namespace tavro::gui
