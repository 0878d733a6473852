/*
 * Finds how many frames to drop at the start of an MP4 file and how many real ones follow. The
 * walk descends from "moov" into tracks and user data, gathering raw values in a Found; only
 * afterwards are they turned into frames, with the "iTunSMPB" text tried before the edit list. The
 * walkers share one Mp4File, whose position moves with each read, so each loop sets it to the end
 * of the current box before asking for the next. Errors pass up through the walkers and end as an
 * empty answer.
 */
#include "decode/mp4_gapless.h"

#include "base/pieces.h"
#include "base/text.h"
#include "decode/file_bytes.h"
#include "decode/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tavro_core::decode {

namespace {

using Unexpected = std::unexpected<Mp4Error>;

Mp4Error bad_size() { return {std::make_error_code(std::errc::illegal_byte_sequence), "bad mp4 box size"}; }

// Advances the position only on success. A negative result from pread_exact is reported as an
// early end of file, a positive one as an errno.
std::expected<void, Mp4Error> read_exact(Mp4File& file, void* into, std::size_t n) {
  const int r = pread_exact(file.fd, file.pos, into, n);
  if (r < 0) return Unexpected(Mp4Error{std::make_error_code(std::errc::io_error), "unexpected end of file"});
  if (r > 0) return Unexpected(Mp4Error{std::error_code(r, std::generic_category()), "read failed"});
  file.pos += n;
  return {};
}

bool is(const Mp4Box& box, const char (&type)[5]) { return std::memcmp(box.type, type, 4) == 0; }

// Takes digits of either case after an optional plus: "1F" goes 1, then 1 × 16 + 15 = 31. Empty
// text, another character or a value beyond 64 bits gives none.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

// (value × rate + scale / 2) / scale, saturated: a duration in another time
// scale as frames, rounded half up.
std::uint64_t rescale_rounded(std::uint64_t value, std::uint32_t rate, std::uint32_t scale) {
  // The product needs up to 96 bits. For 1024 at rate 48000 and scale 44100 this is (49152000 +
  // 22050) / 44100 = 1115. The scale must not be zero; from_edit_list checks that.
  const unsigned __int128 r = (static_cast<unsigned __int128>(value) * rate + scale / 2) / scale;
  return r > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(r);
}

struct EditEntry {
  std::uint64_t segment_duration = 0;  // in the movie time scale
  std::int64_t media_time = 0;         // in the media time scale; never negative here
};

// What the walk collects.
struct Found {
  std::optional<std::uint32_t> movie_scale;
  bool sound_seen = false;  // the values below belong to the first sound track
  std::optional<std::uint32_t> media_scale;
  std::optional<EditEntry> edit;
  std::optional<std::string> smpb;
};

// Declares `var` as the next box, returns from the function on an error, and breaks when the
// parent holds no more. The break leaves only the innermost loop, so the macro must stand directly
// in the body of the loop over that parent.
#define TRY_BOX(var, file, end)                     \
  auto var##_r = mp4_box_header(file, end);         \
  if (!var##_r) return Unexpected(var##_r.error()); \
  if (!*var##_r) break;                             \
  const Mp4Box var = **var##_r

// Gives the first edit that isn't empty and ignores those after it, so a leading empty edit is
// passed over.
std::expected<std::optional<EditEntry>, Mp4Error> read_elst(Mp4File& file, const Mp4Box& box) {
  unsigned char head[8];
  if (auto r = read_exact(file, head, 8); !r) return Unexpected(r.error());
  const bool v1 = head[0] == 1;
  const std::uint32_t count = be32(head + 4);
  const std::size_t entry_size = v1 ? 20 : 12;
  for (std::uint32_t i = 0; i < count && i < 64; ++i) {
    if (box.end - file.pos < entry_size) break;  // the count claims more than the box holds
    unsigned char e[20];
    if (auto r = read_exact(file, e, entry_size); !r) return Unexpected(r.error());
    EditEntry entry;
    if (v1) {
      entry.segment_duration = be64(e);
      entry.media_time = static_cast<std::int64_t>(be64(e + 8));
    } else {
      entry.segment_duration = be32(e);
      // The signed 32-bit cast keeps 0xffffffff as -1; widened directly it would be 4294967295 and
      // pass for a real start.
      entry.media_time = static_cast<std::int32_t>(be32(e + 4));
    }
    // Media time -1 marks an empty edit.
    if (entry.media_time >= 0) return entry;
  }
  return std::nullopt;
}

// Values are gathered in locals because the handler type that marks a sound track may come after
// them; they reach `found` only once the whole track has been read.
std::expected<void, Mp4Error> walk_trak(Mp4File& file, std::uint64_t trak_end, Found& found) {
  std::optional<std::uint32_t> media_scale;
  std::optional<EditEntry> edit;
  bool sound = false;
  for (;;) {
    TRY_BOX(child, file, trak_end);
    if (is(child, "mdia")) {
      for (;;) {
        TRY_BOX(m, file, child.end);
        if (is(m, "mdhd")) {
          auto scale = mp4_timescale(file);
          if (!scale) return Unexpected(scale.error());
          media_scale = *scale;
        } else if (is(m, "hdlr")) {
          unsigned char h[12];
          if (auto r = read_exact(file, h, 12); !r) return Unexpected(r.error());
          sound = std::memcmp(h + 8, "soun", 4) == 0;
        }
        file.pos = m.end;
      }
    } else if (is(child, "edts")) {
      for (;;) {
        TRY_BOX(e, file, child.end);
        if (is(e, "elst")) {
          auto entry = read_elst(file, e);
          if (!entry) return Unexpected(entry.error());
          edit = *entry;
        }
        file.pos = e.end;
      }
    }
    file.pos = child.end;
  }
  if (sound) {
    found.sound_seen = true;
    found.media_scale = media_scale;
    found.edit = edit;
  }
  return {};
}

// The name or value of a freeform atom child: the payload after its first
// `skip` bytes, at most 4096 bytes read.
std::expected<std::optional<std::string>, Mp4Error> read_text_child(Mp4File& file, const Mp4Box& box,
                                                                    std::size_t skip) {
  const std::uint64_t length = std::min<std::uint64_t>(box.end - box.payload, 4096);
  // A child too short for its fixed prefix counts as absent, not as an error.
  if (length < skip) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (auto r = read_exact(file, bytes.data(), bytes.size()); !r) return Unexpected(r.error());
  return text::lossy_utf8(std::string_view(bytes).substr(skip));
}

// Looks for the "iTunSMPB" freeform atom below "udta".
std::expected<void, Mp4Error> walk_udta(Mp4File& file, std::uint64_t udta_end, Found& found) {
  for (;;) {
    TRY_BOX(meta, file, udta_end);
    if (is(meta, "meta")) {
      // Without version and flags these four bytes are the first child's size, so non-zero bytes
      // send the position back to the payload.
      unsigned char vf[4];
      if (auto r = read_exact(file, vf, 4); !r) return Unexpected(r.error());
      // QuickTime writes "meta" without version and flags.
      if (vf[0] != 0 || vf[1] != 0 || vf[2] != 0 || vf[3] != 0) file.pos = meta.payload;
      for (;;) {
        TRY_BOX(ilst, file, meta.end);
        if (is(ilst, "ilst")) {
          for (;;) {
            TRY_BOX(atom, file, ilst.end);
            if (is(atom, "----")) {
              std::optional<std::string> name;
              std::optional<std::string> value;
              for (;;) {
                TRY_BOX(part, file, atom.end);
                if (is(part, "name")) {
                  auto t = read_text_child(file, part, 4);
                  if (!t) return Unexpected(t.error());
                  if (*t) name = std::move(*t);
                } else if (is(part, "data")) {
                  auto t = read_text_child(file, part, 8);
                  if (!t) return Unexpected(t.error());
                  if (*t) value = std::move(*t);
                }
                file.pos = part.end;
              }
              // Checked after all children are read, so "name" and "data" may come in either
              // order.
              if (name && *name == "iTunSMPB" && value) {
                found.smpb = std::move(*value);
                // Leaves the position inside the nested boxes; walk then moves it to the end of
                // "udta".
                return {};
              }
            }
            file.pos = atom.end;
          }
        }
        file.pos = ilst.end;
      }
    }
    file.pos = meta.end;
  }
  return {};
}

std::expected<void, Mp4Error> walk(Mp4File& file, Found& found) {
  std::optional<Mp4Box> moov;
  for (;;) {
    TRY_BOX(top, file, file.size);
    if (is(top, "moov")) {
      // The position stays just past the header of "moov", where the second loop starts on its
      // children.
      moov = top;
      break;
    }
    file.pos = top.end;
  }
  if (!moov) return {};
  for (;;) {
    TRY_BOX(child, file, moov->end);
    if (is(child, "mvhd")) {
      auto scale = mp4_timescale(file);
      if (!scale) return Unexpected(scale.error());
      found.movie_scale = *scale;
    } else if (is(child, "trak") && !found.sound_seen) {
      if (auto r = walk_trak(file, child.end, found); !r) return r;
    } else if (is(child, "udta") && !found.smpb) {
      if (auto r = walk_udta(file, child.end, found); !r) return r;
    }
    file.pos = child.end;
  }
  return {};
}

#undef TRY_BOX

// The start is in the media scale, the duration in the movie scale. At 44100 Hz, a start of 1024
// in media scale 44100 gives delay 1024, and a duration of 10000 in movie scale 1000 gives 441000
// frames.
std::optional<GaplessInfo> from_edit_list(const Found& found, std::uint32_t sample_rate) {
  if (!found.edit || !found.media_scale || *found.media_scale == 0) return std::nullopt;
  GaplessInfo info;
  info.delay = rescale_rounded(static_cast<std::uint64_t>(found.edit->media_time), sample_rate, *found.media_scale);
  if (found.movie_scale && *found.movie_scale != 0 && found.edit->segment_duration != 0) {
    info.frames = rescale_rounded(found.edit->segment_duration, sample_rate, *found.movie_scale);
    return info;
  }
  // With neither a duration nor a delay there is nothing to trim.
  if (info.delay == 0) return std::nullopt;
  return info;
}

}  // namespace

std::expected<std::optional<Mp4Box>, Mp4Error> mp4_box_header(Mp4File& file, std::uint64_t parent_end) {
  const std::uint64_t start = file.pos;
  if (parent_end < start || parent_end - start < 8) return std::nullopt;
  unsigned char head[8];
  if (auto r = read_exact(file, head, 8); !r) return Unexpected(r.error());
  std::uint64_t size = be32(head);
  std::uint64_t header = 8;
  // Size 1 means that a 64-bit size follows the type; size 0 means that the box runs to its
  // parent's end.
  if (size == 1) {
    if (parent_end - start < 16) return Unexpected(bad_size());
    unsigned char large[8];
    if (auto r = read_exact(file, large, 8); !r) return Unexpected(r.error());
    size = be64(large);
    header = 16;
  } else if (size == 0) {
    size = parent_end - start;
  }
  // Keeps a box inside its parent and no shorter than its header, so jumping to box ends moves the
  // walk forward until it finishes. From start 100, size 24 gives payload 108 and end 124.
  if (size < header || size > parent_end - start) return Unexpected(bad_size());
  Mp4Box box{start + header, start + size, {}};
  std::memcpy(box.type, head + 4, 4);
  return box;
}

std::expected<std::uint32_t, Mp4Error> mp4_timescale(Mp4File& file) {
  unsigned char vf[4];
  if (auto r = read_exact(file, vf, 4); !r) return Unexpected(r.error());
  // Creation and modification times: 64-bit each in version 1, else 32-bit.
  file.pos += vf[0] == 1 ? 16 : 8;
  unsigned char scale[4];
  if (auto r = read_exact(file, scale, 4); !r) return Unexpected(r.error());
  return be32(scale);
}

std::optional<GaplessInfo> parse_itunsmpb(std::string_view value) {
  const auto pieces = lookup::collect_pieces(value);
  if (pieces.size() < 4) return std::nullopt;
  // Hexadecimal: a piece of "840" is 8 × 256 + 4 × 16 = 2112 frames.
  const auto delay = parse_hex_u64(pieces[1]);
  const auto count = parse_hex_u64(pieces[3]);
  if (!delay || !count || (*delay == 0 && *count == 0)) return std::nullopt;
  GaplessInfo info;
  info.delay = *delay;
  // A zero count beside a real delay leaves the length unknown instead of claiming zero frames.
  if (*count != 0) info.frames = *count;
  return info;
}

std::optional<GaplessInfo> mp4_gapless_info_of(int fd, std::uint32_t sample_rate) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  Mp4File file{fd, 0, static_cast<std::uint64_t>(st.st_size)};
  Found found;
  if (!walk(file, found)) return std::nullopt;
  if (found.smpb) {
    // A tag that doesn't parse falls through to the edit list.
    if (auto info = parse_itunsmpb(*found.smpb)) return info;
  }
  return from_edit_list(found, sample_rate);
}

std::optional<GaplessInfo> mp4_gapless_info(const std::filesystem::path& path, std::uint32_t sample_rate) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return mp4_gapless_info_of(fd.get(), sample_rate);
}

}  // namespace tavro_core::decode
