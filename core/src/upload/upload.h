#pragma once
// Songs that devices upload to the server: cleaning the path a device asks
// for, the hidden temporary file that receives the body, placing the
// finished file under its final name without overwriting anything, the
// leftovers of a stopped server and the size of an upload folder; and, on
// the desktop's side, the path under which a local file is sent.
//
// Every step below the library root goes through descriptors of folders
// opened without following links (openat with O_NOFOLLOW, mkdirat, linkat,
// renameat2 with RENAME_NOREPLACE), so a link swapped in while an upload
// runs cannot lead it out of the library.

#include "decode/unique_fd.h"
#include "tags/tags.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::upload {

inline constexpr std::string_view kTempPrefix = ".tavro-upload-";

enum class UploadErrorKind {
  BadName,      // "bad file name: {path}"; the path as the device sent it
  NotPlayable,  // "not an audio file Tavro can play: {path}"
  BadFolder,    // "{path}: not a usable upload folder (missing, or a link out of the library)"
  TooMany,      // "{path}: too many files with this name"
  Io,           // "{path}: {reason}"
};

struct UploadError {
  UploadErrorKind kind = UploadErrorKind::Io;
  std::string path;
  std::string reason;  // Io: the system's text
  int errnum = 0;      // Io: the system's error number; 0 for failures of our own
};

std::string to_string(const UploadError& error);

// The file system has no room left (for the file, or for its owner).
bool out_of_space(const UploadError& error);

enum class QuotaErrorKind {
  TooLarge,   // "file is {size} bytes; the maximum single upload is {limit} bytes"
  OverQuota,  // "upload of {size} bytes exceeds remaining quota of {limit} bytes"
};

struct QuotaError {
  QuotaErrorKind kind = QuotaErrorKind::TooLarge;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;  // the maximum single upload, or the bytes remaining
  friend bool operator==(const QuotaError&, const QuotaError&) = default;
};

std::string to_string(const QuotaError& error);

// The upload folder of one library, open: `dir` refers to the folder that
// was checked, whatever is renamed or linked in its place later.
struct UploadFolder {
  std::filesystem::path path;  // canonical root joined with the components of upload_dir
  std::string relative;        // those components joined with "/"; empty for the root itself
  std::filesystem::path root;  // the canonical library root
  std::vector<std::string> components;
  std::shared_ptr<decode::UniqueFd> dir;
};

struct PlacedUpload {
  bool existed = false;  // an identical file was there already; nothing new was stored
  std::string path;      // relative to the library root, "/" between components
  friend bool operator==(const PlacedUpload&, const PlacedUpload&) = default;
};

// The path a device asked for, cleaned: a root or drive prefix refuses it;
// split at "/" and "\", a ".." part refuses it, forbidden characters become "_", dots and blanks trimmed,
// empty parts dropped, reserved device names prefixed with "_"; 1 to 6 parts
// of at most 255 bytes, the last with a playable extension. Refusals carry
// the text as sent.
std::expected<std::vector<std::string>, UploadError> check_upload_path(std::string_view sent);

// The library root made canonical, then each component of `upload_dir`
// entered (and made when missing) as a real folder, never through a link.
std::expected<UploadFolder, UploadError> resolve_folder(const std::filesystem::path& root,
                                                        std::string_view upload_dir);

// An open folder below `base`, each of `names` entered or made without
// following links; BadFolder where an entry is no real folder, Io otherwise.
struct OpenFolder {
  std::filesystem::path path;
  decode::UniqueFd dir;
};
std::expected<OpenFolder, UploadError> walk_into_folder(int base, const std::filesystem::path& base_path,
                                                        std::span<const std::string> names);

// One upload being received into its temporary file. Dropping it unfinished
// removes the temporary file. Used by one thread at a time.
class IncomingUpload {
 public:
  IncomingUpload(IncomingUpload&& other) noexcept;
  IncomingUpload& operator=(IncomingUpload&& other) noexcept;
  ~IncomingUpload();

  // Appends the bytes; Io with the temporary file's path when the write
  // fails, or "already finished" once the file is closed.
  std::expected<void, UploadError> write_chunk(std::span<const char> bytes);

  // Flushes and closes the file, refuses it when its tags cannot be read,
  // and places it below the upload folder under the requested path: the
  // name itself, else "{stem} (n){ext}" for n up to 999; a file of the same
  // size and digest already there is the upload (existed). The temporary
  // file is gone afterwards, whatever the outcome.
  std::expected<PlacedUpload, UploadError> finish() &&;

  // Closes the file and removes the temporary file unless placed; never fails.
  void discard();

  std::uint64_t written() const { return written_; }
  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  friend std::expected<IncomingUpload, UploadError> create_temp_file(const UploadFolder& folder,
                                                                      std::string_view sent);
  IncomingUpload() = default;
  std::expected<PlacedUpload, UploadError> place();

  decode::UniqueFd file_;  // open for writing until finished or discarded
  UploadFolder folder_;
  std::vector<std::string> components_;  // the cleaned request; the last is the file name
  std::string temp_name_;
  std::filesystem::path temp_path_;
  std::uint64_t written_ = 0;
  std::uint64_t started_back_ = 0;  // bytes whose write-back has been started
  bool done_ = true;  // placed or removed: nothing touches the temporary file any more
};

// Checks the path again and creates ".tavro-upload-{32 hex}.{ext}" directly
// in the folder, exclusively.
std::expected<IncomingUpload, UploadError> create_temp_file(const UploadFolder& folder, std::string_view sent);

// ".tavro-upload-", 32 lower-case hex digits, ".", a playable extension in
// lower case, nothing more.
bool is_temp_name(std::string_view name);

// Removes the plain files with temporary upload names directly in the
// folder and gives their paths in listing order; what cannot be listed or
// removed is passed over.
std::vector<std::filesystem::path> sweep_leftovers(const UploadFolder& folder);

// The bytes of every file below the folder; links are neither followed nor
// counted, temporary upload files directly inside it are left out, what
// cannot be listed counts 0.
std::uint64_t folder_size(const std::filesystem::path& folder);

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the file's bytes, read 64 KiB at a time.
std::expected<Digest, UploadError> file_digest(const std::filesystem::path& path);

// "{folder}/{name}", or the name alone when the folder text is empty.
std::string join_relative(std::string_view folder, std::string_view name);

// The desktop's relative path for a local file: {album artist or artist or
// the grandparent folder}/{album or the parent folder}/{file name}, each part
// trimmed with "/" and "\" made "_"; a part that is then empty, "." or "..",
// or that holds a control character, counts as missing. None when the file
// name is unusable.
std::optional<std::string> remote_path_for(const std::filesystem::path& local,
                                           const std::optional<tags::TrackTags>& tags);

}  // namespace tavro_core::upload
