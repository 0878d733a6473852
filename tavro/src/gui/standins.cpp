// Stand-ins for operations whose areas are being built; each goes when its
// area's own file defines it.

#include "gui/app.h"
#include "gui/paths.h"
#include "gui/queue_ops.h"

namespace tavro::gui {

// queue
namespace queue {
void extend_at(App& app, std::span<const std::filesystem::path> tracks, bool start) {
  if (app.player) app.player->insert_paths(tracks, std::nullopt, start);
}
void insert_one(App& app, const std::filesystem::path& track) {
  if (app.player) app.player->insert_paths(std::span(&track, 1), std::nullopt, false);
}
void append_opened(App& app, std::span<const std::filesystem::path> tracks) { extend_at(app, tracks, true); }
void start_radio(App& app, const std::filesystem::path& seed, std::span<const std::filesystem::path> songs) {
  app.radio_seed = seed;
  extend_at(app, songs, true);
}
std::vector<std::filesystem::path> track_refs(const App& app) {
  std::vector<std::filesystem::path> out;
  if (app.player) {
    for (const auto& e : app.player->queue().entries) out.push_back(e.path);
  }
  return out;
}
}  // namespace queue
namespace radio {
std::vector<std::filesystem::path> pick_songs(std::span<const std::filesystem::path>,
                                              std::span<const std::filesystem::path>,
                                              std::set<std::filesystem::path>&, std::size_t) {
  return {};
}
}  // namespace radio

// paths
bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }
std::string path_stem_text(const std::filesystem::path& path) { return path.stem().string(); }
std::string path_title(const App&, const std::filesystem::path& path) { return path.filename().string(); }



}  // namespace tavro::gui
