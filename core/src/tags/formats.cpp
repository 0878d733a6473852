// Which audio format a file holds, from its first bytes and, where they do
// not tell, its name; and the plain reads the tag readers share.

#include "tags/items.h"

#include "library/db/playlist.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavro_core::tags {
namespace {

// Covers the furthest mark sniff_at looks for: an Ogg packet starts at 27 + 255 = 282 at the
// latest, and an eight-byte mark there ends at 290.
constexpr std::size_t kSniffBytes = 512;

// Gives a format only when the bytes show a known mark; a head that is short or empty gives none.
std::optional<FileFormat> sniff_at(std::string_view head) {
  auto at = [&](std::size_t pos, std::string_view magic) {
    // The bound comes first because substr throws when `pos` is past the end.
    return pos <= head.size() && head.substr(pos).starts_with(magic);
  };
  if (at(0, "fLaC")) return FileFormat::Flac;
  if (at(0, "OggS") && head.size() > 27) {
    // An Ogg page header is 27 bytes followed by a segment table whose length is in byte 26. With
    // one segment the first packet, which names the codec, starts at byte 28.
    const std::size_t packet = 27 + static_cast<unsigned char>(head[26]);
    if (at(packet, "OpusHead")) return FileFormat::OggOpus;
    if (at(packet, "\x01vorbis")) return FileFormat::OggVorbis;
    if (at(packet, "Speex   ")) return FileFormat::OggSpeex;
    // The literal is split because the hex escape would otherwise take in the F of FLAC.
    if (at(packet, "\x7f" "FLAC")) return FileFormat::OggFlac;
    return std::nullopt;
  }
  // RIFF and FORM are general containers, so the kind at byte 8 has to match as well.
  if (at(0, "RIFF") && at(8, "WAVE")) return FileFormat::Wav;
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return FileFormat::Aiff;
  if (at(4, "ftyp")) return FileFormat::Mp4;
  if (at(0, "MAC ")) return FileFormat::MonkeysAudio;
  if (at(0, "MPCK") || at(0, "MP+")) return FileFormat::Musepack;
  if (at(0, "wvpk")) return FileFormat::WavPack;
  if (at(0, "TTA1")) return FileFormat::TrueAudio;
  if (at(0, std::string_view("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8))) return FileFormat::Asf;
  // Tests the eleven set bits of an MPEG frame sync. FF FB passes, but so does the ADTS start FF
  // F1, which is why detect_format also reports adts_sync.
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
      (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0) {
    return FileFormat::Mpeg;
  }
  return std::nullopt;
}

// The container extensions are a guess at the codec: "ogg" gives Vorbis although the stream may
// hold another one. The names in the table must be lower case, since they are compared exactly
// with the lowercased extension.
std::optional<FileFormat> format_from_extension(const std::filesystem::path& path) {
  const auto ext = playlist::lowercase_extension(path);
  if (!ext) return std::nullopt;
  static constexpr std::pair<std::string_view, FileFormat> kExtensions[] = {
      {"mp3", FileFormat::Mpeg},   {"mp2", FileFormat::Mpeg},         {"aac", FileFormat::Mpeg},
      {"flac", FileFormat::Flac},  {"ogg", FileFormat::OggVorbis},    {"oga", FileFormat::OggVorbis},
      {"opus", FileFormat::OggOpus}, {"spx", FileFormat::OggSpeex},   {"m4a", FileFormat::Mp4},
      {"mp4", FileFormat::Mp4},    {"m4b", FileFormat::Mp4},          {"wav", FileFormat::Wav},
      {"aif", FileFormat::Aiff},   {"aiff", FileFormat::Aiff},        {"aifc", FileFormat::Aiff},
      {"ape", FileFormat::MonkeysAudio}, {"mpc", FileFormat::Musepack}, {"wv", FileFormat::WavPack},
      {"tta", FileFormat::TrueAudio}, {"wma", FileFormat::Asf},       {"asf", FileFormat::Asf},
  };
  for (const auto& [name, format] : kExtensions) {
    if (name == *ext) return format;
  }
  return std::nullopt;
}

// The 12-bit sync word of MPEG audio with layer bits 00: an ADTS AAC frame,
// which TagLib does not recognise as audio.
bool adts_sync(std::string_view head) {
  // The mask leaves out the version bit and the lowest bit. F1 & F6 is F0, so FF F1 matches; FB &
  // F6 is F2, so an MP3 frame starting FF FB does not.
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
         (static_cast<unsigned char>(head[1]) & 0xF6) == 0xF0;
}

}  // namespace

std::string_view format_name(FileFormat format) {
  // There is no default case, so a compiler can warn when a new format has no name here.
  switch (format) {
    case FileFormat::Mpeg: return "MPEG audio";
    case FileFormat::Flac: return "FLAC";
    case FileFormat::OggVorbis: return "Ogg Vorbis";
    case FileFormat::OggOpus: return "Ogg Opus";
    case FileFormat::OggSpeex: return "Ogg Speex";
    case FileFormat::OggFlac: return "Ogg FLAC";
    case FileFormat::Mp4: return "MP4";
    case FileFormat::Wav: return "WAV";
    case FileFormat::Aiff: return "AIFF";
    case FileFormat::MonkeysAudio: return "Monkey's Audio";
    case FileFormat::Musepack: return "Musepack";
    case FileFormat::WavPack: return "WavPack";
    case FileFormat::TrueAudio: return "TrueAudio";
    case FileFormat::Asf: return "ASF";
  }
  return "audio";
}

bool may_lack_signature(FileFormat format) { return format == FileFormat::Mpeg || format == FileFormat::Mp4; }

// The format from the first bytes, looking behind ID3v2 tags that some
// writers put in front of FLAC and other formats; the name decides only when
// the content does not.
std::expected<Detected, std::string> detect_format(int fd, const std::filesystem::path& path) {
  std::int64_t offset = 0;
  bool behind_id3 = false;
  // Four tags at most are skipped. A fourth one ends the loop without a look at what follows it,
  // and the name or the MPEG convention decides.
  for (int tags = 0; tags < 4; ++tags) {
    const std::string head = read_at(fd, offset, kSniffBytes);
    if (head.size() >= 10 && head.starts_with("ID3")) {
      const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
      // ID3v2 sizes carry seven bits in each byte: 00 00 02 01 is 2 * 128 + 1 = 257. The size
      // leaves out the ten-byte header and the optional ten-byte footer, so without a footer the
      // next read starts 267 bytes further on.
      const std::uint32_t size = (b(6) & 0x7f) << 21 | (b(7) & 0x7f) << 14 | (b(8) & 0x7f) << 7 | (b(9) & 0x7f);
      const bool footer = (b(5) & 0x10) != 0;
      offset += 10 + static_cast<std::int64_t>(size) + (footer ? 10 : 0);
      behind_id3 = true;
      continue;
    }
    if (const auto format = sniff_at(head)) return Detected{*format, true, adts_sync(head)};
    // Refused before the name is considered, or an unknown codec in a ".ogg" file would be
    // reported as Vorbis. An Ogg head of 27 bytes or fewer ends here too.
    if (head.starts_with("OggS")) return std::unexpected(std::string("unsupported Ogg stream"));
    break;
  }
  const auto hint = format_from_extension(path);
  // An ID3v2 tag in front of unknown data: MPEG audio by convention, unless
  // the name says otherwise.
  if (behind_id3) return Detected{hint.value_or(FileFormat::Mpeg)};
  if (hint) return Detected{*hint};
  return std::unexpected(std::string("unknown file format"));
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // Owns the descriptor from here on, so the early returns below close it. On success release()
  // passes it to the handle that carries the size.
  FileHandle file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("is a folder"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return FileHandle(file.release(), static_cast<std::uint64_t>(st.st_size));
}

// Reads at a given position without moving the descriptor's own offset. The result is shorter than
// `n` at the end of the file or after a read error, and the two are not told apart, so callers
// check its size.
std::string read_at(int fd, std::int64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked for, so each round continues behind what has already
    // arrived.
    const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

}  // namespace tavro_core::tags
