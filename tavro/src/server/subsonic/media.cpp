/*
 * Finds the file behind a song or cover id and turns it into an HTTP response. stream and
 * get_cover_art read the database, resolve the file against the roots from user_library_roots and
 * return a MediaAnswer holding its own copies of the paths. media_response works from that answer
 * alone, without a MethodContext, so it can run once the database is released. The file is checked
 * in both halves, by resolving it first and by opening it beneath its root later, because it may
 * change in between. Failures are either an ApiError or a bare Response whose status is 404 or
 * 416.
 */
#include "server/subsonic/media.h"

#include "ahead/ahead.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "info/info_lookup.h"
#include "library/db/ids.h"
#include "library/query/query.h"
#include "lyrics/lyrics_find.h"
#include "server/registry.h"
#include "server/subsonic/dispatch.h"
#include "server/subsonic/endpoint.h"
#include "server/subsonic/method.h"
#include "server/subsonic/objects.h"
#include "server/subsonic/song_lyrics.h"
#include "tags/tags.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tavro::server::subsonic::media {
namespace {

namespace fs = std::filesystem;
namespace library = tavro_core::library;
namespace text = tavro_core::text;
using tavro_core::base::parse_u64;
namespace log = tavro_core::log;

constexpr std::string_view kTarget = "tavro::server::subsonic::media";

// One number of a byte range: an optional "+" and decimal digits within 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) { return parse_u64(text); }

// The result points into the caller's roots, so the path must be copied before they are moved or
// destroyed. Null means that no usable root has this library id.
const fs::path* root_of(std::span<const library::LibraryRoot> roots, std::int64_t library_id) {
  for (const auto& r : roots) {
    if (r.id == library_id) return &r.root;
  }
  return nullptr;
}

// Must be called straight after the failing system call, before another call can overwrite errno.
std::string errno_text() { return std::string(std::strerror(errno)); }

// The size comes from the open descriptor, not from the path, so the range, the length and the
// bytes sent concern the same file even if the path is replaced meanwhile.
Response file_response(const FileAnswer& answer, std::optional<std::string_view> range) {
  auto opened = library::open_beneath(answer.root, answer.path);
  if (!opened) return unreadable_file(answer.path, library::to_string(opened.error()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return unreadable_file(answer.path, errno_text());
  // A negative size would become a huge unsigned one, so it counts as zero.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(0, st.st_size));

  const auto bytes = byte_range(range, size);
  if (!bytes) {
    Response refused;
    refused.status = 416;
    refused.headers.push_back({"Content-Range", fmt::format("bytes */{}", size)});
    return refused;
  }
  Response response;
  response.status = bytes->partial ? 206 : 200;
  response.content_type = answer.content_type;
  response.headers.push_back({"Accept-Ranges", "bytes"});
  if (bytes->partial) {
    // The end is exclusive in ByteRange but inclusive in the header: [10, 20) of 100 bytes is
    // written "bytes 10-19/100". A partial range holds at least one byte, so end - 1 cannot wrap.
    response.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", bytes->start, bytes->end - 1, size)});
  }
  if (answer.download_name) {
    response.headers.push_back({"Content-Disposition", content_disposition(*answer.download_name)});
  }
  response.stream_length = bytes->end - bytes->start;
  // The descriptor moves into the body, so the file stays open after this function returns.
  response.file = std::make_shared<FileBody>(FileBody{std::move(*opened), bytes->start});
  return response;
}

// Each failed check gives the same "cover art" answer, so the client is not told whether the file,
// the picture or its place was the reason.
std::expected<Response, ApiError> cover_response(const CoverAnswer& answer) {
  // The song file must still resolve beneath its root before its tags are read.
  if (!library::open_beneath(answer.root, answer.path)) return std::unexpected(cover_art_not_found());
  auto picture = tavro_core::tags::read_picture(answer.path);
  if (!picture) return std::unexpected(cover_art_not_found());
  // A picture file beside the song must be inside one of the user's libraries too.
  if (picture->path && !library::resolve_library_path(answer.roots, *picture->path)) {
    return std::unexpected(cover_art_not_found());
  }
  // Data that starts like no known image is not sent. The type views a string literal, so moving
  // the data into the body below does not disturb it.
  const auto type = image_type(picture->data);
  if (!type) return std::unexpected(cover_art_not_found());
  Response response;
  response.content_type = std::string(*type);
  // The picture depends on what this user may see, so shared caches must not keep it; the user's
  // own client may for 86400 seconds, one day.
  response.headers.push_back({"Cache-Control", "private, max-age=86400"});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
  response.body = std::move(picture->data);
  return response;
}

// The cover of a file the resolver checked against the user's roots.
using Resolved = std::expected<library::ResolvedPath, library::PathRefusal>;

// Takes the roots by value because the answer keeps them for the second half, which has no other
// way to check a picture beside the song.
std::expected<MediaAnswer, ApiError> cover_at(UserRoots roots, const Resolved& resolved) {
  if (!resolved) return std::unexpected(cover_art_not_found());
  const fs::path* root = root_of(roots.roots, resolved->library_id);
  if (root == nullptr) return std::unexpected(cover_art_not_found());
  // Braced initialisers are evaluated left to right, so *root is copied before the vector it
  // points into is moved away.
  return CoverAnswer{resolved->path, *root, std::move(roots.roots)};
}

// Queues the song's lyrics and information for the look-ahead thread when
// either is due; never waits.
void offer_ahead(const MethodContext& context, const library::query::Track& track, const fs::path& file) {
  if (!context.state.ahead) return;
  const auto& lookups = context.config.lookups;
  if (!lookups.lyrics && !lookups.info) return;
  const auto song = lyrics::song_for_lookups(track);
  // Both checks below use the call's connection, so this must run while the database lock is held.
  // A kind of lookup that is switched off is not checked at all.
  tavro_core::DbLookupCache cache(context.db);
  const bool lyrics_due = lookups.lyrics && tavro_core::lyrics::needs_lookup(song, cache);
  const bool info_due = lookups.info && tavro_core::info::needs_lookup(song, cache);
  context.state.ahead->send(song, file, lyrics_due, info_due);
}

}  // namespace

// For a file of 1000 bytes, "bytes=10-19" gives [10, 20), "bytes=990-" gives [990, 1000) and
// "bytes=-300" gives [700, 1000). An ignored header yields the whole file with partial false,
// which becomes a 200, while an empty optional becomes a 416.
std::optional<ByteRange> byte_range(std::optional<std::string_view> range, std::uint64_t size) {
  const ByteRange whole{0, size, false};
  if (!range) return whole;
  const std::string_view value = text::trim(*range);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return whole;
  std::string_view rest = value.substr(kUnit.size());
  if (rest.find(',') != std::string_view::npos) return whole;
  rest = text::trim(rest);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first = text::trim(rest.substr(0, dash));
  const std::string_view last = text::trim(rest.substr(dash + 1));

  if (!first.empty()) {
    const auto start = range_number(first);
    if (!start) return whole;
    // In an empty file every start is past the end, so even "bytes=0-" cannot be met.
    if (*start >= size) return std::nullopt;
    if (last.empty()) return ByteRange{*start, size, true};
    const auto end = range_number(last);
    // A last byte before the first, as in "bytes=20-10", makes the header invalid rather than
    // unmeetable, so it is ignored.
    if (!end || *end < *start) return whole;
    // A last byte at or past the end means the final byte (and last + 1 cannot wrap).
    const std::uint64_t stop = *end >= size ? size : *end + 1;
    return ByteRange{*start, stop, true};
  }
  // A lone dash, "bytes=-", names neither a start nor a length.
  if (last.empty()) return whole;
  const auto suffix = range_number(last);
  if (!suffix || *suffix == 0 || size == 0) return std::nullopt;
  // A suffix longer than the file means all of it, still as a partial answer; without this test
  // the subtraction would wrap.
  return ByteRange{*suffix > size ? 0 : size - *suffix, size, true};
}

// Returns a copy, so the value does not depend on the request staying alive until the file is
// sent.
std::optional<std::string> range_header(const Request& request) {
  const auto value = request.header("Range");
  if (!value) return std::nullopt;
  // These answers carry neither an entity tag nor a modification time, so
  // no If-Range validator can match them: the whole file is sent.
  if (request.header("If-Range")) return std::nullopt;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or greater
  // than 0x7e.
  const bool visible =
      std::all_of(value->begin(), value->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!visible) return std::nullopt;
  return std::string(*value);
}

// Joins two sources: the database gives the folder's number, the configuration its path, matched
// by the configured id against the folder's name. The number becomes the root's id, which is what
// a track's library_id is compared with later.
std::expected<UserRoots, ApiError> user_library_roots(const MethodContext& context) {
  auto folders = browse::visible_libraries(context.db, context.config, context.user.name);
  if (!folders) return std::unexpected(std::move(folders.error()));
  UserRoots out;
  for (const auto& folder : *folders) {
    const auto entry = std::find_if(context.config.libraries.begin(), context.config.libraries.end(),
                                    [&](const auto& l) { return l.id == folder.name; });
    std::optional<fs::path> root;
    if (entry != context.config.libraries.end()) {
      auto canonical = library::canonical_path(entry->path);
      std::error_code ec;
      // The error_code overload does not throw on a file system error; such a library is listed as
      // unusable and the others still work.
      if (canonical && fs::is_directory(*canonical, ec)) root = std::move(*canonical);
    }
    if (root) {
      out.roots.push_back({folder.id, std::move(*root)});
    } else {
      out.unusable.push_back(folder.id);
    }
  }
  return out;
}

StreamRefused stream_refused(const registry::StreamRefusal& refusal) {
  StreamRefused out;
  out.message = registry::stream_limit_message(refusal);
  out.playing_on = refusal.labels;
  const auto wait = refusal.wait.value_or(registry::StreamClock::duration::zero());
  // A refusal without a wait, or with a negative one, gives zero seconds.
  out.retry_after = std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(wait));
  return out;
}

// The order matters: the song, its roots and its file are settled before the registry is asked, so
// a request for a missing file never counts against the user's stream limit.
std::variant<MediaAnswer, ApiError, StreamRefused> stream(const MethodContext& context, bool download) {
  const auto id = context.params.required("id");
  if (!id) return id.error();
  auto track = find_song(context.db, context.user.user_id, *id);
  if (!track) return std::move(track.error());
  auto roots = user_library_roots(context);
  if (!roots) return std::move(roots.error());
  auto file = library::resolve_track_path(roots->roots, track->library_id, track->rel_path);
  if (!file) {
    // The exact reason goes to the log only; the client just learns that the file was not found.
    log::debug(kTarget, "song {} not served: {}", track->id, text::escape_controls(library::to_string(file.error())));
    return not_found("file");
  }
  const fs::path* root = root_of(roots->roots, file->library_id);
  if (root == nullptr) return not_found("file");

  std::optional<std::chrono::milliseconds> length;
  if (track->duration_ms) length = std::chrono::milliseconds(*track->duration_ms);
  auto noted = registry::track_stream(*context.state.streams, context.user.name, context.user.device,
                                      context.user.device_label, length, context.config.limits.streams_per_user,
                                      registry::StreamClock::now());
  if (!noted) {
    std::string labels;
    for (const auto& label : noted.error().labels) {
      if (!labels.empty()) labels += ", ";
      labels += label;
    }
    log::info(kTarget, "stream refused for {} on {}: already playing on {}", text::escape_controls(context.user.name),
              text::escape_controls(context.user.device_label), text::escape_controls(labels));
    return stream_refused(noted.error());
  }
  // Comes after the registry has accepted the stream, so a refused one queues no lookups.
  offer_ahead(context, *track, file->path);
  FileAnswer answer{file->path, *root, std::nullopt, std::string(browse::content_type(track->format))};
  if (download) answer.download_name = download_name(track->rel_path);
  return MediaAnswer(std::move(answer));
}

// Accepts three forms of id: an artist's, an album's starting with "al-", and otherwise a song's
// number. Artists and albums borrow the picture of their first file.
std::expected<MediaAnswer, ApiError> get_cover_art(const MethodContext& context) {
  const auto id = context.params.required("id");
  if (!id) return std::unexpected(id.error());
  auto roots = user_library_roots(context);
  if (!roots) return std::unexpected(std::move(roots.error()));

  if (auto artist = tavro_core::ids::parse_artist_id(*id)) {
    auto albums = library::query::artist_albums(context.db, context.user.user_id, *artist);
    if (!albums) {
      return std::unexpected(
          server_error(fmt::format("cannot list the albums of an artist: {}", library::to_string(albums.error()))));
    }
    if (albums->empty()) return std::unexpected(cover_art_not_found());
    // An artist's album gives a file path rather than a library id and relative path, hence the
    // different resolver. It must run before the roots are moved into cover_at.
    auto file = library::resolve_library_path(roots->roots, albums->front().first_file);
    return cover_at(std::move(*roots), file);
  }
  if (id->starts_with("al-")) {
    auto album = browse::find_album(context.db, context.user.user_id, *id);
    if (!album || album->tracks.empty()) return std::unexpected(cover_art_not_found());
    const auto& first = album->tracks.front();
    auto file = library::resolve_track_path(roots->roots, first.library_id, first.rel_path);
    return cover_at(std::move(*roots), file);
  }
  auto track = find_song(context.db, context.user.user_id, *id);
  if (!track) return std::unexpected(cover_art_not_found());
  auto file = library::resolve_track_path(roots->roots, track->library_id, track->rel_path);
  return cover_at(std::move(*roots), file);
}

// The variant has two alternatives, so std::get cannot throw here. Covers ignore the range and are
// sent whole.
std::expected<Response, ApiError> media_response(const MediaAnswer& answer, std::optional<std::string_view> range) {
  if (const auto* file = std::get_if<FileAnswer>(&answer)) return file_response(*file, range);
  return cover_response(std::get<CoverAnswer>(answer));
}

// "Artist/Album/01.flac" gives "01.flac"; a path without a slash is returned unchanged.
std::string download_name(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  return std::string(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
}

// Gives the name twice: an ASCII fallback in quotes and the full name percent-encoded. For
// "Café.mp3" the fallback is "Caf_.mp3".
std::string content_disposition(std::string_view name) {
  std::string fallback;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (c < 0x80) {
      // A quote or backslash would end or escape the quoted string, and a control character such
      // as a line break would split the header, so each becomes "_".
      const bool plain = c == ' ' || (c >= 0x21 && c <= 0x7e && c != '"' && c != '\\');
      fallback.push_back(plain ? static_cast<char>(c) : '_');
      ++at;
      continue;
    }
    // One "_" for each character, however many bytes it takes.
    const std::size_t before = at;
    (void)text::next_code_point(name, at);
    // If the decoder did not advance, one byte is skipped; otherwise the loop would never end.
    if (at == before) ++at;
    fallback.push_back('_');
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, percent_encode(name));
}

std::optional<std::string_view> image_type(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("GIF8")) return "image/gif";
  if (bytes.starts_with("BM")) return "image/bmp";
  // The second tag occupies bytes 8 to 11, so at least 12 bytes are needed; substr would throw on
  // fewer than 8.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

ApiError cover_art_not_found() { return not_found("cover art"); }

// Returns a finished Response rather than an ApiError, so the client sees the plain status and no
// envelope.
Response unreadable_file(const fs::path& path, std::string_view error) {
  log::warn(kTarget, "subsonic: cannot read {}: {}", text::escape_controls(path.string()), error);
  Response response;
  response.status = 404;
  return response;
}

}  // namespace tavro::server::subsonic::media
