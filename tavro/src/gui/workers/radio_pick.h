#pragma once
// How a radio request's songs are picked from the server's two lists.

#include <cstddef>
#include <filesystem>
#include <set>
#include <span>
#include <vector>

namespace tavro::gui::radio {

// Two songs of the first list, one of the second, none twice or left out,
// at most `maximum`.
std::vector<std::filesystem::path> pick_songs(std::span<const std::filesystem::path> first,
                                              std::span<const std::filesystem::path> second,
                                              std::set<std::filesystem::path>& leave_out, std::size_t maximum);

}  // namespace tavro::gui::radio
