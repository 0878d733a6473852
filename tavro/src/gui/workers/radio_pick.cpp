/*
 * Merges two song lists in rounds until the maximum is reached or both are used up; once one list
 * runs out, the other alone fills the rest.
 */
#include "gui/workers/radio_pick.h"

namespace tavro::gui::radio {

std::vector<std::filesystem::path> pick_songs(std::span<const std::filesystem::path> first,
                                              std::span<const std::filesystem::path> second,
                                              std::set<std::filesystem::path>& leave_out, std::size_t maximum) {
  std::vector<std::filesystem::path> out;
  std::size_t i = 0, j = 0;
  const auto take = [&](std::span<const std::filesystem::path> list, std::size_t& at, int wanted) {
    // Skipped songs do not count towards `wanted`: first {a, b, c}, second {b, d} and maximum 4
    // give a, b, d, c.
    for (int taken = 0; taken < wanted && at < list.size() && out.size() < maximum;) {
      const std::filesystem::path& song = list[at++];
      // Picked songs join the caller's set, so a later call with it will not repeat them.
      if (leave_out.insert(song).second) {
        out.push_back(song);
        ++taken;
      }
    }
  };
  while (out.size() < maximum && (i < first.size() || j < second.size())) {
    take(first, i, 2);
    take(second, j, 1);
  }
  return out;
}

}  // namespace tavro::gui::radio
