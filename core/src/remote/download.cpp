// Song downloads and covers from another server into the song cache.

#include "cache/song_cache.h"
#include "remote/client.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fmt/core.h>

namespace tavro_core::remote {
namespace {

namespace fs = std::filesystem;

// Upper bound of one read, held in a buffer on the stack; the caller's stop function is asked once
// per piece, so a smaller piece reacts sooner.
constexpr std::size_t read_piece = 64 * 1024;
// A cover is read whole into memory before it is written, so this limit of 20,971,520 bytes is
// handed to that read.
constexpr std::uint64_t cover_limit = 20ull * 1024 * 1024;
// Seven days, or 604,800 seconds: a stored cover younger than this is returned without a request.
constexpr std::chrono::seconds fresh_cover{7 * 24 * 60 * 60};

// Searches inside the type, so "application/json; charset=utf-8" matches too. The match is
// case-sensitive, and a missing type counts as file content.
bool is_api_reply(const std::optional<std::string>& type) {
  return type && (type->find("json") != std::string::npos || type->find("xml") != std::string::npos);
}

// The refusal inside an API answer that came instead of a file, or
// `instead` when the answer was a successful one.
RemoteError api_reply_error(HttpAnswer& answer, std::string_view instead) {
  auto reply = parse_reply(answer, refusal_reading());
  if (!reply) return reply.error();
  return RemoteError::not_understood(std::string(instead));
}

// Follows symbolic links, as stat does. The cast is needed because the system clock may tick more
// coarsely than the nanoseconds of the file time.
std::optional<std::chrono::system_clock::time_point> modified_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since = std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The JPEG name wins when both files exist, which is why fetch_cover removes the old file after a
// change of format. A directory of either name is passed over.
std::optional<fs::path> stored_cover(const fs::path& folder) {
  for (const char* name : {"cover.jpg", "cover.png"}) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, RemoteError> RemoteClient::download(std::string_view id, std::uint64_t expected_size,
                                                                 std::uint64_t cache_limit,
                                                                 const cache::SongCache& cache,
                                                                 const fs::path& final_path,
                                                                 const std::function<bool()>& stop) const {
  // Refuses before a request is sent. An unknown size, given as 0, passes here and is bounded
  // while reading.
  if (expected_size > cache_limit) {
    return std::unexpected(RemoteError::not_understood(
        fmt::format("{} bytes are more than the song cache holds ({} bytes)", expected_size, cache_limit)));
  }
  HttpRequest r = request("download", {{"id", std::string(id)}});
  r.limits = stream_limits();
  auto answer = send(std::move(r));
  if (!answer) return std::unexpected(answer.error());
  // Checked before the part file is created, so a refusal leaves nothing to discard.
  if (is_api_reply(answer->visible_header("content-type"))) {
    return std::unexpected(api_reply_error(*answer, "a reply instead of the file"));
  }
  // With a known size of 5,000 bytes the limit is 5,000; with size 0 it is the smaller of the
  // fixed limit and the cache's own.
  const bool sized = expected_size != 0;
  const std::uint64_t limit = sized ? expected_size : std::min(unsized_download_limit, cache_limit);

  auto part = cache.create_part(final_path);
  if (!part) return std::unexpected(RemoteError::cache_error(part.error()));
  // Gives the part back to the cache before reporting. It moves the part away, so the caller must
  // return at once and must not use it after the commit.
  const auto fail = [&](RemoteError error) -> std::expected<std::uint64_t, RemoteError> {
    cache.discard_part(std::move(*part));
    return std::unexpected(std::move(error));
  };

  std::array<char, read_piece> piece;
  std::uint64_t total = 0;
  for (;;) {
    if (stop && stop()) return fail(RemoteError::cancelled());
    auto got = answer->read(piece);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    // Tested before the write, so the part never grows past the limit.
    if (total > limit) {
      // Blames the cache size only when the size was unknown and the cache limit was the smaller
      // bound.
      return fail(RemoteError::not_understood(
          sized || limit < cache_limit ? fmt::format("more than the {} bytes expected", limit)
                                       : fmt::format("more than the song cache holds ({} bytes)", limit)));
    }
    if (auto failed = part->write(std::span<const char>(piece.data(), *got))) {
      return fail(RemoteError::file(final_path, failed));
    }
  }
  // Only a short body gets this far, such as 900 of 1,000 bytes; a longer one was refused in the
  // loop.
  if (expected_size != 0 && total != expected_size) {
    return fail(RemoteError::not_understood(fmt::format("got {} of {} bytes", total, expected_size)));
  }
  // The commit takes the part over, so a failure returns directly instead of through the lambda
  // above.
  if (auto committed = cache.commit_part(std::move(*part)); !committed) {
    return std::unexpected(RemoteError::cache_error(committed.error()));
  }
  return total;
}

std::expected<std::optional<fs::path>, RemoteError> RemoteClient::fetch_cover(std::string_view id,
                                                                              const cache::SongCache& cache,
                                                                              const fs::path& song_path) const {
  // A bare file name has no parent, so its cover belongs in the cache's root folder.
  fs::path folder = song_path.parent_path();
  if (folder.empty()) folder = cache.root();

  std::optional<fs::path> old = stored_cover(folder);
  if (old) {
    const auto modified = modified_of(*old);
    const auto now = std::chrono::system_clock::now();
    // A time in the future does not count as fresh; otherwise a wrong clock could keep a cover
    // from being renewed for far longer than a week.
    if (modified && *modified <= now && now - *modified < fresh_cover) return old;
  }
  // Any failure from here on leaves the old cover in use.
  const auto fail = [&](RemoteError error) -> std::expected<std::optional<fs::path>, RemoteError> {
    // Reported as success with the old path. Its file time is unchanged, so the next call asks the
    // server again.
    if (old) return old;
    return std::unexpected(std::move(error));
  };

  auto answer = send(request("getCoverArt", {{"id", std::string(id)}}));
  if (!answer) return fail(answer.error());
  const auto type = answer->visible_header("content-type");
  if (is_api_reply(type)) return fail(api_reply_error(*answer, "a reply instead of the cover"));
  std::string_view extension;
  if (type && type->find("png") != std::string::npos) {
    extension = "png";
  } else if (type && (type->find("jpeg") != std::string::npos || type->find("jpg") != std::string::npos)) {
    extension = "jpg";
  } else {
    // An unnamed or other image type is no error: the result is the old cover, or an empty path
    // value when there is none.
    return old;
  }
  auto bytes = answer->read_all(cover_limit);
  if (!bytes) return fail(bytes.error());

  const fs::path path = folder / fmt::format("cover.{}", extension);
  if (auto inside = cache.check_inside(path); !inside) return fail(RemoteError::cache_error(inside.error()));
  auto part = cache.create_part(path);
  if (!part) return fail(RemoteError::cache_error(part.error()));
  if (auto failed = part->write(*bytes)) {
    cache.discard_part(std::move(*part));
    return fail(RemoteError::file(path, failed));
  }
  if (auto committed = cache.commit_part(std::move(*part)); !committed) {
    return fail(RemoteError::cache_error(committed.error()));
  }
  // Runs after the commit, so a cover exists throughout. When cover.png replaces cover.jpg,
  // leaving the old file would make stored_cover pick it again.
  if (old && *old != path && cache.check_path(*old)) ::unlink(old->c_str());
  return path;
}

}  // namespace tavro_core::remote
