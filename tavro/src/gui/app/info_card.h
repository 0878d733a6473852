#pragma once
// The information about the playing song and its artist: the state the
// window keeps of it, the texts, and the builders that draw it in the
// bottom panel, in the player card and in the info dialog.

#include "gui/runtime/layout.h"
#include "gui/runtime/style.h"
#include "gui/workers/info.h"
#include "info/info_facts.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::gui {

struct App;
class Ui;

namespace info_card {
struct NothingPlaying {};
struct LookingUp {};
struct Found {
  std::shared_ptr<const InfoAnswer> answer;
};
struct Trouble {
  std::string error;
  bool retrying = false;
};
}  // namespace info_card
using InfoCardState = std::variant<info_card::NothingPlaying, info_card::LookingUp, info_card::Found, info_card::Trouble>;

// The information the window holds, and the song it was asked for (none:
// nothing asked since the last song ended).
struct SongInfoState {
  std::optional<std::filesystem::path> path;
  InfoCardState state = info_card::NothingPlaying{};
};

namespace info_card {

inline constexpr std::string_view kThreadGone = "the info thread is not running";
inline constexpr std::size_t kBioLimit = 260;
inline constexpr std::size_t kCompactFacts = 3;

// The one text a state without information shows; none for a Found with a
// song or an artist part. With nothing playing, "Nothing is playing."
// whatever the state.
std::optional<std::string> state_text(const InfoCardState& state, bool playing, bool online);
// "Trouble getting the info: {}. Trying again…" or "… Tavro will try again later.".
std::string trouble_text(const Trouble& trouble);
// The compact form of a bio: whole up to 260 characters, else cut at the
// last blank of its first 260, trailing ",.;" dropped and "…" appended.
std::string short_bio(std::string_view bio);
// The first three rows in the compact form, every row otherwise.
std::vector<tavro_core::info::FactRow> shown_rows(std::vector<tavro_core::info::FactRow> rows, bool compact);
// The song section's title: the playing song's title tag, else its file name
// without the extension; empty with nothing playing.
std::string now_playing(const App& app);
// What the answer of the state is, when it has a part to show.
const InfoAnswer* shown_answer(const InfoCardState& state, bool playing);

// Builders, drawn at the cursor of the current area, `width` wide.
void heading(Ui& ui, std::string_view id);
void line(Ui& ui, std::string_view id, std::string_view text, float width);
void caption(Ui& ui, std::string_view id, std::string_view text, float width);
bool link(Ui& ui, std::string_view id, std::string_view label, const std::string& url);
void fact_rows(Ui& ui, std::string_view id, const std::vector<tavro_core::info::FactRow>& rows, bool compact,
               float width);
// The artist section.
void body(Ui& ui, const tavro_core::info::ArtistInfo& artist, Color accent, bool compact, float width);
// The song section.
void facts(Ui& ui, const tavro_core::info::SongInfo& song, std::string_view title, Color accent, bool full,
           float width);

// The bottom panel's card, filling `rect`.
void view(const App& app, Ui& ui, Rect rect);
// The player card's information block, filling `rect`.
void card_block(const App& app, Ui& ui, Rect rect);
// The info dialog of the overlay.
void dialog(const App& app, Ui& ui);

}  // namespace info_card
}  // namespace tavro::gui
