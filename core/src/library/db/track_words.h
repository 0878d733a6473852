#pragma once
// tavro_words(title, artist, album, album_artist): a track's names in the
// program's own fold, their words joined by single spaces. The triggers of
// the tracks keep the second full-text table, tracks_words, in this form,
// so a track is found by every spelling that finds its artist or album
// (ß and ss, æ and ae, ø and o …), which the index's tokenizer does not fold.

#include "library/db/sqlite.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro_core::library {

inline constexpr const char* kWordsFunction = "tavro_words";

// The function's value for the names given (absent ones are skipped).
std::string track_words(std::span<const std::optional<std::string_view>> names);

// Registers the function on the connection; every connection that writes
// tracks needs it, as the triggers call it.
sql::Status register_words(sql::Connection& conn);

}  // namespace tavro_core::library
