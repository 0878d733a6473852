#pragma once
// The methods that answer with bytes instead of an envelope: "stream",
// "download" and "getCoverArt". Each runs in two halves: under the database
// lock the file is found and checked against its library root; after the
// lock is given back, on the file pool, the file is opened beneath that root
// and sent, honouring one byte range. Nothing is transcoded or resized.

#include "library/db/paths.h"
#include "server/http.h"
#include "server/subsonic/api_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace tavro::server::registry {
struct StreamRefusal;
}

namespace tavro::server::subsonic {

struct MethodContext;
struct StreamRefused;

namespace media {

// A song file to send as stored.
struct FileAnswer {
  std::filesystem::path path;  // canonical, inside `root`
  std::filesystem::path root;  // canonical root of the file's library
  std::optional<std::string> download_name;  // "download" only
  std::string content_type;
  friend bool operator==(const FileAnswer&, const FileAnswer&) = default;
};

// The file whose picture is the cover: the song's, or the first of an album
// or artist.
struct CoverAnswer {
  std::filesystem::path path;  // canonical, inside `root`
  std::filesystem::path root;
  std::vector<tavro_core::library::LibraryRoot> roots;  // a picture beside the file must lie inside one
};

using MediaAnswer = std::variant<FileAnswer, CoverAnswer>;

// The part of a file an answer sends: [start, end).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool partial = false;  // a Range header was honoured: 206
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The range a Range header value asks of a file of `size` bytes: the whole
// file for no value and for every value not served (several ranges, other
// units, malformed numbers, last before first); none when it cannot be met
// (416).
std::optional<ByteRange> byte_range(std::optional<std::string_view> text, std::uint64_t size);

// The Range header as the media answer takes it: only values made of visible
// ASCII, blanks and tabs, and none beside an If-Range header (its validator
// cannot match an answer that gives none).
std::optional<std::string> range_header(const Request& request);

struct UserRoots {
  std::vector<tavro_core::library::LibraryRoot> roots;  // usable, in the order of the visible libraries
  std::vector<std::int64_t> unusable;                   // visible libraries whose root is no folder
};

// The signed-in user's visible libraries with their roots made canonical.
std::expected<UserRoots, ApiError> user_library_roots(const MethodContext& context);

// First halves, under the database lock. `stream` notes the device in the
// stream registry and may be refused by the account's stream limit.
std::variant<MediaAnswer, ApiError, StreamRefused> stream(const MethodContext& context, bool download);
std::expected<MediaAnswer, ApiError> get_cover_art(const MethodContext& context);

// The second half, run on the file pool after the lock is given back: the
// file or the cover picture with its headers, 206/416 for ranges, 404 for a
// file that cannot be opened. An ApiError is answered as an envelope.
std::expected<Response, ApiError> media_response(const MediaAnswer& answer, std::optional<std::string_view> range);

// The part of a relative path after its last "/".
std::string download_name(std::string_view rel_path);

// `attachment; filename="…"; filename*=UTF-8''…`
std::string content_disposition(std::string_view name);

// The type of an image by its first bytes (JPEG, PNG, GIF, BMP, WebP); none
// for anything else, whatever a tag says it is.
std::optional<std::string_view> image_type(std::string_view bytes);

// Code 70 "cover art not found".
ApiError cover_art_not_found();

// Logs "subsonic: cannot read {path}: {error}" and answers 404 with no body.
Response unreadable_file(const std::filesystem::path& path, std::string_view error);

// The refusal as the endpoint answers it (HTTP 429, code 50).
StreamRefused stream_refused(const registry::StreamRefusal& refusal);

}  // namespace media
}  // namespace tavro::server::subsonic
