#pragma once
// The tag reader's view of a file: every tag as a list of generic items and
// its embedded pictures, plus the audio properties. The rules that pick
// values out of these lists live in tags.cpp and tags/pictures.cpp.

#include "tags/tags.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro_core::tags {

enum class ItemKey : std::uint8_t {
  Title,
  Artist,
  Album,
  AlbumArtist,
  ArtistSort,
  AlbumArtistSort,
  Genre,
  TrackNumber,
  TrackTotal,
  DiscNumber,
  DiscTotal,
  RecordingDate,
  Year,
  TrackGain,
  TrackPeak,
  AlbumGain,
  AlbumPeak,
  Lyrics,
  UnsyncedLyrics,
};

struct TagItem {
  ItemKey key;
  std::optional<std::string> text;  // none for binary data and locators
};

// Picture type 3 of the ID3v2/FLAC list.
inline constexpr std::uint32_t kFrontCover = 3;

struct EmbeddedPicture {
  std::string data;
  std::optional<std::string> mime;  // as declared; known types in their canonical text
  std::uint32_t type = 0;
};

enum class TagType : std::uint8_t { Id3v1, Id3v2, Ape, Vorbis, Mp4, RiffInfo, AiffText };

struct TagView {
  TagType type;
  std::vector<TagItem> items;  // in the tag's own order
  std::vector<EmbeddedPicture> pictures;

  // The first item with the key; null when the tag has none.
  const TagItem* first(ItemKey key) const;
};

enum class FileFormat : std::uint8_t {
  Mpeg,  // MP3 and ADTS AAC
  Flac,
  OggVorbis,
  OggOpus,
  OggSpeex,
  OggFlac,
  Mp4,
  Wav,
  Aiff,
  MonkeysAudio,
  Musepack,
  WavPack,
  TrueAudio,
  Asf,
};

// "FLAC", "MPEG audio", … for messages.
std::string_view format_name(FileFormat format);

// MPEG frames may follow junk, and old MP4 files may begin with atoms other
// than "ftyp"; every other format has its signature at a fixed place, so
// without it the file is not of that format.
bool may_lack_signature(FileFormat format);

struct Detected {
  FileFormat format;
  bool by_content = false;  // false when only the name told the format
  bool adts = false;        // the audio data begins with an ADTS frame
};

// The format of the file open on `fd`, from its first bytes (looking behind
// ID3v2 tags put in front); the name decides only when the content does not.
// Fails with the reader's text when neither tells.
std::expected<Detected, std::string> detect_format(int fd, const std::filesystem::path& path);

struct OpenedFile {
  FileFormat format;
  std::vector<TagView> tags;  // in the order the reader lists them
  TagDuration duration;
  std::optional<std::uint8_t> bit_depth;
};

// Opens the file, recognising its format from the content (the name is only
// a hint when the content does not tell), and reads every tag and the audio
// properties. Pictures are copied only when asked for. The error is the
// reader's text.
std::expected<OpenedFile, std::string> open_file(const std::filesystem::path& path, bool with_pictures);

// The primary tag of the file's type first, then the tags of every other
// type in reader order; a further tag of the primary type is left out.
std::vector<const TagView*> ordered_tags(const OpenedFile& file);

// The text chunks of the AIFF file open on `fd` that carry names (NAME,
// AUTH), as a tag; none when it has none or is not an AIFF file. Reads with
// pread, so the descriptor's offset is left alone.
std::optional<TagView> read_aiff_text_chunks(int fd);

// Unsigned numbers of 2 and 4 bytes at `pos`; the caller checks the bounds.
inline std::uint32_t byte_at(std::string_view b, std::size_t pos) { return static_cast<unsigned char>(b[pos]); }
inline std::uint32_t be16(std::string_view b, std::size_t pos) { return byte_at(b, pos) << 8 | byte_at(b, pos + 1); }
inline std::uint32_t be32(std::string_view b, std::size_t pos) { return be16(b, pos) << 16 | be16(b, pos + 2); }
inline std::uint32_t le32(std::string_view b, std::size_t pos) {
  return byte_at(b, pos) | byte_at(b, pos + 1) << 8 | byte_at(b, pos + 2) << 16 | byte_at(b, pos + 3) << 24;
}

// An open regular file, closed on destruction unless released.
class FileHandle {
 public:
  FileHandle(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()), size_(other.size_) {}
  FileHandle& operator=(FileHandle&&) = delete;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens a regular file read-only. Never blocks on a FIFO, and never opens for
// writing, which a folder watcher would take for a change. The error is the
// system's text, or says that the path is not a regular file.
std::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path);

// Up to `n` bytes from `offset` of the file open on `fd` (fewer at its end or
// on a read error), without moving the descriptor's offset.
std::string read_at(int fd, std::int64_t offset, std::size_t n);

// The comments of an Ogg Opus stream's comment header (the second packet of
// the stream, after an "OpusHead" first packet); none on any failure.
std::optional<std::vector<VorbisComment>> read_opus_comments(const std::filesystem::path& path);

}  // namespace tavro_core::tags
