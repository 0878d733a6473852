/*
 * Draws what is known about the playing song and its artist in three places: a pane, a block on
 * the card and a dialog. On each draw shown_answer decides whether there are parts to show; if so,
 * answer_parts lays out the artist and then the song inside a scrolling child, otherwise
 * state_text supplies a single line. App is only read here, and clicks leave as emitted messages.
 * The builders space their items with gap, so NoItemSpacing has to be in force while they run.
 */
#include "gui/app/info_card.h"

#include "base/text.h"
#include "gui/app/app.h"
#include "gui/app/sinks.h"
#include "gui/runtime/ui.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace tavro::gui::info_card {

namespace fs = std::filesystem;
using tavro_core::info::FactRow;

namespace {

constexpr Color kGrey = palette::muted;
constexpr Color kWhite = palette::bright;
constexpr float kLabelWidth = 100.0f;
constexpr float kRowGap = 8.0f;

const char* const kNothingPlaying = "Nothing is playing.";
const char* const kLooking = "Looking it up\xE2\x80\xA6";
const char* const kNothingFound = "Nothing found about this song or its artist.";
const char* const kNothingFoundOffline = "Nothing found yet (looking it up online is off in Settings).";

// Only the text colour is fixed; the rest of the look still follows the widget's status. The
// colour is captured by value because the rule outlives this call.
LookRule chip_look(Color text) {
  return [text](WidgetStatus status) {
    Look look = style::flat_button(status);
    look.text = text;
    return look;
  };
}

// A chip button at the cursor, the label in the face and size given, padded
// as asked; its press area is the item the cursor moves past.
bool chip_at_cursor(Ui& ui, std::string_view id, std::string_view label, FontFace face, float size, Color color,
                    float pad_y, float pad_x) {
  // The padding counts on both sides, so a pad_x of 6 adds 12 to the label's width. Callers that
  // right-align a chip subtract that same 12.
  const Point m = ui.measure(label, face, size);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const Rect rect{at.x, at.y, m.x + 2.0f * pad_x, m.y + 2.0f * pad_y};
  return ui.button_at(id, rect, label, face, size, color, false, chip_look(color));
}

// The builders place their own gaps: items follow one another with none.
void gap(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// Pairs one push with one pop on ImGui's style stack. A copy would pop twice, hence the deleted
// copies, and whatever is pushed during its life must be popped before it ends.
struct NoItemSpacing {
  NoItemSpacing() { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f)); }
  ~NoItemSpacing() { ImGui::PopStyleVar(); }
  NoItemSpacing(const NoItemSpacing&) = delete;
  NoItemSpacing& operator=(const NoItemSpacing&) = delete;
};

// A vertically scrolling region filling the space given, its bar and
// grab 10 wide, `margin` between the content and the bar.
void begin_scroll(std::string_view id, ImVec2 size) {
  // These three pushes stay in force until end_scroll, so each begin_scroll needs its end_scroll
  // before any outer style is popped.
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  // The view may lack a terminating zero, which BeginChild needs.
  const std::string name(id);
  ImGui::BeginChild(name.c_str(), size, false, ImGuiWindowFlags_NoBackground);
}

// ImGui wants EndChild whatever BeginChild returned. The count of 3 must match the pushes in
// begin_scroll.
void end_scroll() {
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
}

// The width the scrolling content keeps: the bar and its margin off when the
// bar shows.
float content_width(float width, float margin) { return std::max(0.0f, width - 10.0f - margin); }

// The parts of a found answer: the artist section first, then the song's.
void answer_parts(const App& app, Ui& ui, const InfoAnswer& answer, bool compact, float spacing, float width) {
  // The flag reaches the two parts with opposite sense: body takes compact, facts takes full. The
  // spacing goes in only between two parts, never before a lone song section.
  if (answer.info.artist) body(ui, *answer.info.artist, app.accent, compact, width);
  if (answer.info.song) {
    if (answer.info.artist) gap(spacing);
    facts(ui, *answer.info.song, now_playing(app), app.accent, !compact, width);
  }
}

// The text of a state without parts, as a line, or the trouble caption.
void state_body(const App& app, Ui& ui, const std::string& id, float width) {
  // Trouble is a caption only while a song plays; without one, state_text ignores the state and
  // the plain line is used.
  const bool playing = app.now_playing.has_value();
  if (const auto text = state_text(app.song_info.state, playing, app.prefs.info_online)) {
    if (playing && std::holds_alternative<Trouble>(app.song_info.state)) caption(ui, id, *text, width);
    else line(ui, id, *text, width);
  }
}

// Below the heading, filling the rest of the area: the state's text, or the
// answer's parts in a scrolling area.
void content(const App& app, Ui& ui, const std::string& prefix, float width, bool compact, float spacing) {
  const InfoAnswer* answer = shown_answer(app.song_info.state, app.now_playing.has_value());
  if (!answer) {
    state_body(app, ui, prefix + "-text", width);
    return;
  }
  // ImGui reads a child height of 0 as "the rest" and a negative one as an offset from the far
  // edge, so the height is held at 1 or more.
  begin_scroll(prefix + "-scroll", ImVec2(width, std::max(1.0f, ImGui::GetContentRegionAvail().y)));
  answer_parts(app, ui, *answer, compact, spacing, content_width(width, 6.0f));
  end_scroll();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The byte offset where the scalar value after the first `count` begins.
std::size_t scalar_offset(std::string_view text, std::size_t count) {
  // In "héllo" a count of 2 gives offset 3, since the second letter takes bytes 1 and 2. A text
  // with no more than count values gives its full size.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace

// An empty result means there are parts to draw instead. Its test for Found must stay the opposite
// of the one in shown_answer, or an answer could show both or neither.
std::optional<std::string> state_text(const InfoCardState& state, bool playing, bool online) {
  // Comes before the state is looked at, so an answer left from an earlier song is not shown once
  // playback has ended.
  if (!playing) return kNothingPlaying;
  struct Text {
    bool online;
    std::optional<std::string> operator()(const NothingPlaying&) const { return kNothingPlaying; }
    std::optional<std::string> operator()(const LookingUp&) const { return kLooking; }
    std::optional<std::string> operator()(const Found& found) const {
      if (found.answer && (found.answer->info.artist || found.answer->info.song)) return std::nullopt;
      return online ? kNothingFound : kNothingFoundOffline;
    }
    std::optional<std::string> operator()(const Trouble& trouble) const { return trouble_text(trouble); }
  };
  return std::visit(Text{online}, state);
}

std::string trouble_text(const Trouble& trouble) {
  return "Trouble getting the info: " + trouble.error +
         (trouble.retrying ? ". Trying again\xE2\x80\xA6" : ". Tavro will try again later.");
}

std::string short_bio(std::string_view bio) {
  if (scalar_count(bio) <= kBioLimit) return std::string(bio);
  // Cutting at a scalar's first byte keeps the text valid UTF-8.
  std::string cut(bio.substr(0, scalar_offset(bio, kBioLimit)));
  // The last word is dropped because it may be incomplete, then trailing punctuation goes: "Born
  // in Rome, h" becomes "Born in Rome" before the ellipsis. A cut without a blank keeps its whole
  // length.
  if (const auto blank = cut.rfind(' '); blank != std::string::npos) cut.resize(blank);
  while (!cut.empty() && (cut.back() == ',' || cut.back() == '.' || cut.back() == ';')) cut.pop_back();
  return cut + "\xE2\x80\xA6";
}

std::vector<FactRow> shown_rows(std::vector<FactRow> rows, bool compact) {
  if (compact && rows.size() > kCompactFacts) rows.resize(kCompactFacts);
  return rows;
}

std::string now_playing(const App& app) {
  if (!app.now_playing) return {};
  const auto& tags = app.now_playing->tags;
  // An empty title counts as missing, and the file name without its extension stands in.
  if (tags && tags->title && !tags->title->empty()) return *tags->title;
  return tavro_core::text::lossy_utf8(app.now_playing->path.stem().string());
}

// The pointer borrows from the state, so use it only while the state keeps that answer.
const InfoAnswer* shown_answer(const InfoCardState& state, bool playing) {
  if (!playing) return nullptr;
  const auto* found = std::get_if<Found>(&state);
  if (!found || !found->answer || (!found->answer->info.artist && !found->answer->info.song)) return nullptr;
  return found->answer.get();
}

void heading(Ui& ui, std::string_view id) { ui.text(id, "ABOUT", FontFace::Mono, 10.0f, kGrey); }

void line(Ui& ui, std::string_view id, std::string_view text, float width) {
  ui.text_wrapped(id, text, FontFace::Sans, 12.0f, kGrey, width);
}

void caption(Ui& ui, std::string_view id, std::string_view text, float width) { line(ui, id, text, width); }

// Returns true on the press; opening the address is left to the receiver of the message.
bool link(Ui& ui, std::string_view id, std::string_view label, const std::string& url) {
  const std::string text = std::string(label) + " \xE2\x86\x97";
  if (!chip_at_cursor(ui, id, text, FontFace::Mono, 10.0f, kGrey, 1.0f, 4.0f)) return false;
  emit(ui, InfoMsg(msg::OpenLink{url}));
  return true;
}

void fact_rows(Ui& ui, std::string_view id, const std::vector<FactRow>& rows, bool compact, float width) {
  const std::vector<FactRow> shown = shown_rows(rows, compact);
  const std::string base(id);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i) gap(3.0f);
    // SameLine measures from the window's left edge, so the row's own start is added. Values begin
    // 108 further right, and a width of 300 leaves them 192.
    const float x = ImGui::GetCursorPosX();
    const std::string row = base + "-" + std::to_string(i);
    ui.text(row + "-label", shown[i].label, FontFace::Sans, 12.0f, kGrey);
    ImGui::SameLine(x + kLabelWidth + kRowGap);
    ui.text_wrapped(row + "-value", shown[i].value, FontFace::Sans, 12.0f, kWhite,
                    std::max(0.0f, width - kLabelWidth - kRowGap));
  }
}

void body(Ui& ui, const tavro_core::info::ArtistInfo& artist, Color accent, bool compact, float width) {
  const float spacing = 6.0f;
  ui.text("artist-name", artist.name, FontFace::Sans, 17.0f, accent);
  if (artist.about) {
    gap(spacing);
    ui.text_wrapped("artist-about", *artist.about, FontFace::Sans, 12.0f, kGrey, width);
  }
  const auto rows = tavro_core::info::artist_facts(artist);
  if (!rows.empty()) {
    gap(spacing);
    fact_rows(ui, "artist-fact", rows, compact, width);
  }
  if (artist.bio) {
    gap(spacing);
    ui.text_wrapped("artist-bio", compact ? short_bio(artist.bio->text) : artist.bio->text, FontFace::Sans, 13.0f,
                    kWhite, width);
  }
  gap(spacing);
  if (artist.bio) {
    link(ui, "artist-wiki", "From Wikipedia", artist.bio->url);
    // Keeps the next link on the same line; without a biography that link starts the line itself.
    ImGui::SameLine(0.0f, 6.0f);
  }
  link(ui, "artist-mb", "Facts: MusicBrainz", artist.musicbrainz_url);
}

void facts(Ui& ui, const tavro_core::info::SongInfo& song, std::string_view title, Color accent, bool full,
           float width) {
  const float spacing = 6.0f;
  ui.text("song-title", title, FontFace::Sans, 15.0f, accent);
  const auto rows = tavro_core::info::song_credits(song);
  if (!rows.empty()) {
    gap(spacing);
    fact_rows(ui, "song-credit", rows, false, width);
  }
  // Decides both the text and its source link, so neither appears without the other. Credits are
  // listed in full either way.
  const bool story = full && song.story;
  if (story) {
    gap(spacing);
    ui.text_wrapped("song-story", song.story->text, FontFace::Sans, 13.0f, kWhite, width);
  }
  gap(spacing);
  if (story) {
    link(ui, "song-wiki", "From Wikipedia", song.story->url);
    ImGui::SameLine(0.0f, 6.0f);
  }
  link(ui, "song-mb", "Facts: MusicBrainz", song.musicbrainz_url);
}

void view(const App& app, Ui& ui, Rect rect) {
  ui.fill("info-pane-box", rect, style::accent_box(app.accent));
  const Rect inner = padded(rect, 8.0f, 10.0f);
  ui.begin_area("info-pane-card", inner);
  {
    // The inner block ends its life before end_area, so the style is popped inside the area that
    // pushed it.
    const NoItemSpacing tight;
    heading(ui, "info-pane-heading");
    gap(6.0f);
    content(app, ui, "info-pane", inner.w, false, 14.0f);
  }
  ui.end_area();
}

void card_block(const App& app, Ui& ui, Rect rect) {
  ui.fill("card-info-box", rect, style::accent_box(app.accent));
  const Rect inner = padded(rect, 8.0f, 10.0f);
  ui.begin_area("card-info-block", inner);
  {
    const NoItemSpacing tight;
    heading(ui, "card-info-heading");
    const float more = ui.measure("More", FontFace::Mono, 10.0f).x + 12.0f;
    ImGui::SameLine(std::max(0.0f, inner.w - more));
    if (chip_at_cursor(ui, "card-info-more", "More", FontFace::Mono, 10.0f, kGrey, 1.0f, 6.0f)) {
      emit(ui, LayoutMsg(msg::ToggleInfoCard{}));
    }
    gap(6.0f);
    // The block says nothing until the song is asked about.
    if (!app.now_playing || std::holds_alternative<NothingPlaying>(app.song_info.state)) {
      // Going on to content here would print "Nothing is playing." even while a song plays but has
      // not been asked about.
      line(ui, "card-info-text", "", inner.w);
    } else {
      content(app, ui, "card-info", inner.w, true, 8.0f);
    }
  }
  ui.end_area();
}

void dialog(const App& app, Ui& ui) {
  constexpr float kWidth = 560.0f;
  constexpr float kMaxHeight = 560.0f;
  constexpr float kPadding = 16.0f;
  ui.begin_dialog("info-card", kWidth, style::dialog(app.accent), kPadding);
  // The width's spacer above takes a line of its own.
  ImGui::SetCursorPosY(kPadding);
  // Optional so that it can be ended by hand before end_dialog, while the dialog is still open.
  std::optional<NoItemSpacing> tight(std::in_place);
  heading(ui, "info-card-heading");
  const float close = ui.measure("\xC3\x97", FontFace::Sans, 14.0f).x + 12.0f;
  ImGui::SameLine(kPadding + std::max(0.0f, kWidth - close));
  if (chip_at_cursor(ui, "info-close", "\xC3\x97", FontFace::Sans, 14.0f, kGrey, 0.0f, 6.0f)) {
    emit(ui, LayoutMsg(msg::ToggleInfoCard{}));
  }
  gap(12.0f);
  const InfoAnswer* answer = shown_answer(app.song_info.state, app.now_playing.has_value());
  if (!answer) {
    state_body(app, ui, "info-card-text", kWidth);
  } else {
    // The content's height of the last frame sizes the area, up to what
    // the box's limit leaves; longer content scrolls.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Storage and key are taken before the child begins, so they belong to the dialog's window and
    // the later write reaches the same slot.
    const ImGuiID key = ImGui::GetID("info-card-content-height");
    // The cursor already includes the top padding, so one padding is added back: at cursor 50 the
    // room is 560 - 32 - 50 + 16 = 494.
    const float room = std::max(40.0f, kMaxHeight - 2.0f * kPadding - ImGui::GetCursorPosY() + kPadding);
    // With no height stored yet the area takes all the room, then fits its content from the next
    // frame on.
    const float last = storage->GetFloat(key, room);
    begin_scroll("info-card-scroll", ImVec2(kWidth, std::min(room, std::max(1.0f, last))));
    answer_parts(app, ui, *answer, false, 14.0f, content_width(kWidth, 0.0f));
    // Must be read before end_scroll, while the cursor still belongs to the child.
    const float height = ImGui::GetCursorPosY();
    end_scroll();
    storage->SetFloat(key, height);
  }
  tight.reset();
  if (ui.end_dialog()) emit(ui, LayoutMsg(msg::ToggleInfoCard{}));
}

}  // namespace tavro::gui::info_card
