/*
 * Runs ffmpeg and ffprobe on a file and reads back what they leave in a scratch folder. It also
 * adds a gapless-playback tag to an MP4 in place, building the nested boxes in memory from the
 * inside out.
 */
#include "audio_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavro_test {

using tavro_core::decode::AudioDecoder;

namespace {

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<char>(value >> 24);
  bytes[at + 1] = static_cast<char>(value >> 16);
  bytes[at + 2] = static_cast<char>(value >> 8);
  bytes[at + 3] = static_cast<char>(value);
}

// Reads through unsigned char so that bytes of 0x80 and above are not sign-extended.
std::uint32_t get_be32(const std::string& bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The size counts the 8-byte header as well: a 4-byte payload gives 12.
std::string box(const char* type, const std::string& payload) {
  std::string out(8, '\0');
  put_be32(out, 0, static_cast<std::uint32_t>(8 + payload.size()));
  std::memcpy(out.data() + 4, type, 4);
  return out + payload;
}

}  // namespace

std::vector<float> ffmpeg_f32(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  const auto raw = scratch / (file.filename().string() + ".f32");
  if (!make("ffmpeg -nostdin -v error -y -i " + quoted(file) + " -f f32le " + quoted(raw))) return {};
  const std::string bytes = read_file(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

bool add_itunsmpb(const std::filesystem::path& file, const std::string& value) {
  std::string bytes = read_file(file);
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = get_be32(bytes, at);
    // MP4 gives sizes 0 and 1 special meanings, which are not handled here; a 0 would also keep
    // the loop in place forever.
    if (size < 8) return false;
    if (bytes.compare(at + 4, 4, "moov") == 0) break;
    at += size;
  }
  // With moov at the very end, growing it moves no media data, so the chunk offsets stored inside
  // it stay right.
  if (at + 8 > bytes.size() || at + get_be32(bytes, at) != bytes.size()) return false;
  const std::string zero4(4, '\0');
  // The explicit length keeps the leading zero bytes, which would otherwise end the string.
  const std::string atom = box("----", box("mean", zero4 + "com.apple.iTunes") + box("name", zero4 + "iTunSMPB") +
                                           box("data", std::string("\0\0\0\1\0\0\0\0", 8) + value));
  const std::string hdlr = box("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
  const std::string udta = box("udta", box("meta", zero4 + hdlr + box("ilst", atom)));
  put_be32(bytes, at, static_cast<std::uint32_t>(get_be32(bytes, at) + udta.size()));
  bytes += udta;
  write_file(file, bytes);
  return true;
}

std::uint64_t count_packets(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  const auto out = scratch / "packets.txt";
  if (!make("ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
            quoted(file) + " > " + quoted(out))) {
    return 0;
  }
  // stoull throws if ffprobe printed no number, while a failed command gives 0.
  return std::stoull(read_file(out));
}

}  // namespace tavro_test
