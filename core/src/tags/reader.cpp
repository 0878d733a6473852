// The tag reader over TagLib: opens the file read-only in the format that
// detection found and turns each tag into generic items.

#include "tags/items.h"

#include "base/numbers.h"
#include "base/text.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <fmt/format.h>

#include <array>
#include <new>
#include <string_view>

namespace tavro_core::tags {
namespace {

// TagLib writes its debug text to standard error; the console belongs to the
// logger.
class SilentListener final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// The initialiser of a function-local static runs once even when several threads open files at the
// same time, so later calls cost next to nothing. The listener is static too because TagLib keeps
// the pointer it is given.
void silence_taglib() {
  static SilentListener listener;
  static const bool installed = [] {
    TagLib::setDebugListener(&listener);
    return true;
  }();
  (void)installed;
}

// Every text taken from TagLib passes through here. A TagLib string holds wide characters and may
// contain an unpaired surrogate, which has no valid UTF-8 form, so the result is checked and goes
// through the lossy conversion when it fails.
std::string utf8(const TagLib::String& s) {
  std::string out = s.to8Bit(true);
  if (!text::is_valid_utf8(out)) out = text::lossy_utf8(out);
  return out;
}

// The size is passed explicitly, so NUL bytes inside pictures and other binary values are kept
// instead of ending the string.
std::string bytes_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

void add_text(TagView& tag, ItemKey key, std::string text) { tag.items.push_back({key, std::move(text)}); }

// "3/12" holds a number and a total; without "/" the whole text is the
// number. The total goes to `totals` so that a tag's own total field, when it
// has one, comes first.
void add_number_pair(TagView& tag, std::vector<TagItem>& totals, ItemKey number, ItemKey total,
                     std::string text) {
  // Only the first slash splits: "3/12" gives number "3" and total "12", while "1/2/3" gives "1"
  // and "2/3". Nothing is trimmed or parsed, and an empty side still makes an item, so "3/" adds a
  // total with empty text.
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    add_text(tag, number, std::move(text));
    return;
  }
  add_text(tag, number, text.substr(0, slash));
  totals.push_back({total, text.substr(slash + 1)});
}

// The known types are compared without regard to ASCII case, so "IMAGE/JPEG" becomes "image/jpeg";
// any other text is returned exactly as declared. An empty declaration becomes none, which lets
// read_picture judge by the picture's first bytes.
std::optional<std::string> declared_mime(const std::string& declared) {
  if (declared.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kKnown = {"image/png", "image/jpeg", "image/tiff", "image/bmp",
                                                             "image/gif"};
  const std::string lower = text::ascii_lower(declared);
  for (const auto known : kKnown) {
    if (lower == known) return std::string(known);
  }
  return declared;
}

bool is_number_pair_key(ItemKey key) { return key == ItemKey::TrackNumber || key == ItemKey::DiscNumber; }

// Call this only for a key that is_number_pair_key accepts: anything other than TrackNumber is
// answered with DiscTotal.
ItemKey total_key_for(ItemKey key) { return key == ItemKey::TrackNumber ? ItemKey::TrackTotal : ItemKey::DiscTotal; }

// One field's values as items, a track or disc number split from its total.
void add_values(TagView& tag, std::vector<TagItem>& totals, ItemKey key, const TagLib::StringList& values) {
  // A field with several values gives several items in the same order, so TagView::first sees the
  // field's first value. Totals split off here stay in `totals` until the caller appends them
  // after its last field.
  for (const auto& value : values) {
    if (is_number_pair_key(key)) {
      add_number_pair(tag, totals, key, total_key_for(key), utf8(value));
    } else {
      add_text(tag, key, utf8(value));
    }
  }
}

// One row of the tables below. The rows are walked in order, so a table's order decides which of
// two names for the same key comes first in the items.
struct NamedKey {
  const char* name;
  ItemKey key;
};

// Field names shared by Vorbis comments and APE tags (both upper-cased by
// TagLib); where two names map to one key the first listed comes first.
constexpr NamedKey kCommonNames[] = {
    {"TITLE", ItemKey::Title},
    {"ARTIST", ItemKey::Artist},
    {"ALBUM", ItemKey::Album},
    {"ALBUMARTIST", ItemKey::AlbumArtist},
    {"ALBUM ARTIST", ItemKey::AlbumArtist},
    {"ARTISTSORT", ItemKey::ArtistSort},
    {"ALBUMARTISTSORT", ItemKey::AlbumArtistSort},
    {"GENRE", ItemKey::Genre},
    {"REPLAYGAIN_TRACK_GAIN", ItemKey::TrackGain},
    {"REPLAYGAIN_TRACK_PEAK", ItemKey::TrackPeak},
    {"REPLAYGAIN_ALBUM_GAIN", ItemKey::AlbumGain},
    {"REPLAYGAIN_ALBUM_PEAK", ItemKey::AlbumPeak},
    {"LYRICS", ItemKey::Lyrics},
    {"UNSYNCEDLYRICS", ItemKey::UnsyncedLyrics},
};

constexpr NamedKey kVorbisNames[] = {
    {"TRACKNUMBER", ItemKey::TrackNumber}, {"TRACKTOTAL", ItemKey::TrackTotal}, {"TOTALTRACKS", ItemKey::TrackTotal},
    {"DISCNUMBER", ItemKey::DiscNumber},   {"DISCTOTAL", ItemKey::DiscTotal},   {"TOTALDISCS", ItemKey::DiscTotal},
    {"DATE", ItemKey::RecordingDate},      {"YEAR", ItemKey::Year},
};

// No field here carries a total of its own, so an APE tag's totals come only from the part after
// the slash in TRACK or DISC.
constexpr NamedKey kApeNames[] = {
    {"TRACK", ItemKey::TrackNumber},
    {"DISC", ItemKey::DiscNumber},
    {"YEAR", ItemKey::Year},
};

// The bytes are copied into the view, which must outlive the TagLib file object that owns `data`.
void add_picture(TagView& tag, const TagLib::ByteVector& data, const std::optional<std::string>& mime,
                 std::uint32_t type) {
  tag.pictures.push_back({bytes_of(data), mime, type});
}

void add_comment_pictures(TagView& tag, TagLib::Ogg::XiphComment& comment) {
  for (const auto* picture : comment.pictureList()) {
    add_picture(tag, picture->data(), declared_mime(utf8(picture->mimeType())),
                static_cast<std::uint32_t>(picture->type()));
  }
}

// A null comment gives an empty view rather than an error; the FLAC branch relies on this when a
// file has picture blocks but no comment.
TagView vorbis_view(TagLib::Ogg::XiphComment* comment, bool with_pictures) {
  TagView tag{TagType::Vorbis, {}, {}};
  if (comment == nullptr) return tag;
  const auto& fields = comment->fieldListMap();
  std::vector<TagItem> totals;
  // The lookup goes from the table to the file, not the other way round. Items therefore come in
  // table order whatever order the file stores its fields in, and fields that no table names are
  // dropped.
  auto take = [&](const NamedKey& named) {
    const auto it = fields.find(named.name);
    if (it != fields.end()) add_values(tag, totals, named.key, it->second);
  };
  for (const auto& named : kCommonNames) take(named);
  for (const auto& named : kVorbisNames) take(named);
  // Appending the split totals last gives a separate total field precedence. TRACKNUMBER=3/12 with
  // TRACKTOTAL=10 yields the number "3", then the totals "10" and "12", and first(TrackTotal)
  // returns "10".
  tag.items.insert(tag.items.end(), totals.begin(), totals.end());
  if (with_pictures) add_comment_pictures(tag, *comment);
  return tag;
}

TagView ape_view(const TagLib::APE::Tag& ape, bool with_pictures) {
  TagView tag{TagType::Ape, {}, {}};
  const auto& items = ape.itemListMap();
  std::vector<TagItem> totals;
  auto take = [&](const NamedKey& named) {
    const auto it = items.find(named.name);
    if (it == items.end()) return;
    const auto& item = it->second;
    // A binary or locator item still leaves an entry for its key, without text. Since first()
    // looks only at the key, it can return such an entry, and its callers have to test `text`
    // before using it.
    if (item.type() != TagLib::APE::Item::Text) {
      tag.items.push_back({named.key, std::nullopt});
      return;
    }
    add_values(tag, totals, named.key, item.values());
  };
  for (const auto& named : kCommonNames) take(named);
  for (const auto& named : kApeNames) take(named);
  tag.items.insert(tag.items.end(), totals.begin(), totals.end());
  if (with_pictures) {
    // "Cover Art (Front)" and friends: a file name, a NUL, then the image.
    for (const auto& [key, item] : items) {
      const std::string name = key.to8Bit(true);
      if (!name.starts_with("COVER ART (") || item.type() != TagLib::APE::Item::Binary) continue;
      const TagLib::ByteVector value = item.binaryData();
      // The search gives the index of the first NUL, or a negative value when there is none, and
      // then the item is skipped. For "a.jpg", a NUL and the image, the index is 5 and the picture
      // starts at byte 6.
      const int nul = value.find('\0');
      if (nul < 0) continue;
      // The picture type comes from the item's name: 3 for the front, 4 for the back and 0 for any
      // other cover item. No MIME type is passed on, so the reader of the picture has to tell it
      // from the data.
      add_picture(tag, value.mid(static_cast<unsigned>(nul) + 1), std::nullopt,
                  name == "COVER ART (FRONT)" ? kFrontCover : (name == "COVER ART (BACK)" ? 4u : 0u));
    }
  }
  return tag;
}

TagView id3v1_view(const TagLib::ID3v1::Tag& id3) {
  // Fixed-width fields: an empty one is simply not set.
  TagView tag{TagType::Id3v1, {}, {}};
  auto text_field = [&](ItemKey key, const TagLib::String& value) {
    if (!value.isEmpty()) add_text(tag, key, utf8(value));
  };
  text_field(ItemKey::Title, id3.title());
  text_field(ItemKey::Artist, id3.artist());
  text_field(ItemKey::Album, id3.album());
  text_field(ItemKey::Genre, id3.genre());
  // The year and track come as numbers in which 0 stands for "not set", so a zero must not turn
  // into an item reading "0".
  if (id3.year() != 0) add_text(tag, ItemKey::Year, std::to_string(id3.year()));
  if (id3.track() != 0) add_text(tag, ItemKey::TrackNumber, std::to_string(id3.track()));
  return tag;
}

// The match is exact and case-sensitive. A frame that is not listed gives none, and id3v2_view
// then passes over it.
std::optional<ItemKey> id3v2_text_key(std::string_view id) {
  static constexpr std::pair<std::string_view, ItemKey> kFrames[] = {
      {"TIT2", ItemKey::Title},     {"TPE1", ItemKey::Artist},          {"TALB", ItemKey::Album},
      {"TPE2", ItemKey::AlbumArtist}, {"TSOP", ItemKey::ArtistSort},    {"TSO2", ItemKey::AlbumArtistSort},
      {"TCON", ItemKey::Genre},     {"TRCK", ItemKey::TrackNumber},     {"TPOS", ItemKey::DiscNumber},
      {"TDRC", ItemKey::RecordingDate}, {"TYER", ItemKey::Year},
  };
  for (const auto& [frame, key] : kFrames) {
    if (frame == id) return key;
  }
  return std::nullopt;
}

// Both the ID3v2 user text frames and the MP4 freeform atoms are looked up here. The name must
// already be in upper case, since the comparison is exact.
std::optional<ItemKey> replaygain_key(std::string_view upper_name) {
  static constexpr std::pair<std::string_view, ItemKey> kNames[] = {
      {"REPLAYGAIN_TRACK_GAIN", ItemKey::TrackGain},
      {"REPLAYGAIN_TRACK_PEAK", ItemKey::TrackPeak},
      {"REPLAYGAIN_ALBUM_GAIN", ItemKey::AlbumGain},
      {"REPLAYGAIN_ALBUM_PEAK", ItemKey::AlbumPeak},
  };
  for (const auto& [name, key] : kNames) {
    if (name == upper_name) return key;
  }
  return std::nullopt;
}

// Only the letters a to z change, independent of the locale. The bytes of multi-byte UTF-8
// characters lie outside that range, so such text stays intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A genre given as an ID3v1 number ("17", or "(17)" already unwrapped by
// TagLib) names the genre of that list.
std::string id3v2_genre(std::string field) {
  // Three digits are enough for the largest ID3v1 number, 255. "17" becomes "Rock", while "1980"
  // is too long and "80s" has a letter, so both stay as written. A number above 255, such as
  // "999", or one the list has no name for also stays as it is.
  if (field.empty() || field.size() > 3 || field.find_first_not_of("0123456789") != std::string::npos) return field;
  const auto number = base::parse_u32(field);
  if (!number || *number > 255) return field;
  const TagLib::String name = TagLib::ID3v1::genre(static_cast<int>(*number));
  return name.isEmpty() ? field : utf8(name);
}

TagView id3v2_view(const TagLib::ID3v2::Tag& id3, bool with_pictures) {
  TagView tag{TagType::Id3v2, {}, {}};
  // TagLib renames a version 2.3 "TYER" to "TDRC" while reading; in such a
  // tag it is still the year field.
  const bool before_v4 = id3.header() != nullptr && id3.header()->majorVersion() < 4;
  std::vector<TagItem> totals;
  for (const auto* frame : id3.frameList()) {
    const std::string id = bytes_of(frame->frameID());
    // This test has to come before the one for plain text frames: the user text frame is derived
    // from that class, so it would match there, find its frame ID missing from the table and be
    // dropped.
    if (const auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      // The description is upper-cased before the lookup, so "replaygain_track_gain" and
      // "REPLAYGAIN_TRACK_GAIN" give the same key.
      const auto key = replaygain_key(ascii_upper(utf8(user->description())));
      if (!key) continue;
      const TagLib::StringList fields = user->fieldList();
      // The first field is the description.
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        // With the fields "REPLAYGAIN_TRACK_GAIN" and "-6.5 dB", only "-6.5 dB" becomes an item. A
        // frame with nothing after its description adds none.
        if (it != fields.begin()) add_text(tag, *key, utf8(*it));
      }
    } else if (const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
      auto key = id3v2_text_key(id);
      if (!key) continue;
      if (*key == ItemKey::RecordingDate && before_v4) key = ItemKey::Year;
      // Genre takes its own path because each of its values may be a number that needs
      // translating. The other keys share add_values, which also splits "3/12" for TRCK and TPOS.
      if (*key != ItemKey::Genre) {
        add_values(tag, totals, *key, text->fieldList());
        continue;
      }
      for (const auto& field : text->fieldList()) add_text(tag, *key, id3v2_genre(utf8(field)));
    } else if (const auto* lyrics = dynamic_cast<const TagLib::ID3v2::UnsynchronizedLyricsFrame*>(frame)) {
      // Each lyrics frame adds an item under Lyrics, in frame order; its language and description
      // are not kept.
      add_text(tag, ItemKey::Lyrics, utf8(lyrics->text()));
    } else if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      if (with_pictures) {
        add_picture(tag, picture->picture(), declared_mime(utf8(picture->mimeType())),
                    static_cast<std::uint32_t>(picture->type()));
      }
    }
  }
  // ID3v2 has no separate total field in the table above, so every total of this tag comes from a
  // split number and lands at the end.
  tag.items.insert(tag.items.end(), totals.begin(), totals.end());
  return tag;
}

TagView mp4_view(const TagLib::MP4::Tag& mp4, bool with_pictures) {
  TagView tag{TagType::Mp4, {}, {}};
  const auto& items = mp4.itemMap();
  static constexpr std::pair<const char*, ItemKey> kAtoms[] = {
      {"\251nam", ItemKey::Title},  {"\251ART", ItemKey::Artist},     {"\251alb", ItemKey::Album},
      {"aART", ItemKey::AlbumArtist}, {"soar", ItemKey::ArtistSort},  {"soaa", ItemKey::AlbumArtistSort},
      {"\251gen", ItemKey::Genre},  {"\251day", ItemKey::RecordingDate}, {"\251lyr", ItemKey::Lyrics},
  };
  // This lambda hides the function of the same name inside mp4_view. It takes an MP4 item and does
  // no splitting at "/". An item that offers no strings is recorded as a key without text, as
  // ape_view does for binary items.
  auto add_values = [&](ItemKey key, const TagLib::MP4::Item& item) {
    const TagLib::StringList values = item.toStringList();
    if (values.isEmpty()) {
      tag.items.push_back({key, std::nullopt});
      return;
    }
    for (const auto& value : values) add_text(tag, key, utf8(value));
  };
  for (const auto& [atom, key] : kAtoms) {
    // The escape \251 is the single byte 0xA9, which is not valid UTF-8 on its own. Naming Latin-1
    // turns it into the one character that the map's keys hold.
    const auto it = items.find(TagLib::String(atom, TagLib::String::Latin1));
    if (it != items.end()) add_values(key, it->second);
  }
  // Numbers and totals are stored together; zero means "not set".
  auto pair = [&](const char* atom, ItemKey number, ItemKey total) {
    const auto it = items.find(atom);
    if (it == items.end()) return;
    // The pair (3, 12) gives the items "3" and "12", and (3, 0) gives only the number. The total
    // is already a value of its own, so this view needs no separate list of totals.
    const auto [n, t] = it->second.toIntPair();
    if (n > 0) add_text(tag, number, std::to_string(n));
    if (t > 0) add_text(tag, total, std::to_string(t));
  };
  pair("trkn", ItemKey::TrackNumber, ItemKey::TrackTotal);
  pair("disk", ItemKey::DiscNumber, ItemKey::DiscTotal);
  // ReplayGain lives in freeform atoms whose names writers spell in either case.
  static constexpr std::string_view kFreeform = "----:COM.APPLE.ITUNES:";
  // The whole map is walked because a direct lookup would need the exact spelling. Once
  // upper-cased, "----:com.apple.iTunes:replaygain_track_gain" loses its prefix, and the remaining
  // REPLAYGAIN_TRACK_GAIN is looked up.
  for (const auto& [name, item] : items) {
    const std::string upper = ascii_upper(name.to8Bit(true));
    if (!upper.starts_with(kFreeform)) continue;
    if (const auto key = replaygain_key(std::string_view(upper).substr(kFreeform.size()))) add_values(*key, item);
  }
  if (with_pictures) {
    const auto it = items.find("covr");
    if (it != items.end()) {
      // The atom may hold several images. They keep their stored order and all count as front
      // covers, so read_picture takes the first one whose data looks like an image.
      for (const auto& art : it->second.toCoverArtList()) {
        std::optional<std::string> mime;
        // An unknown format leaves the MIME type unset rather than guessed; read_picture then
        // decides from the leading bytes.
        switch (art.format()) {
          case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
          case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
          case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
          case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
          case TagLib::MP4::CoverArt::Unknown: break;
        }
        // The cover atom carries no picture type; it is the front cover by use.
        add_picture(tag, art.data(), mime, kFrontCover);
      }
    }
  }
  return tag;
}

TagView riff_info_view(const TagLib::RIFF::Info::Tag& info) {
  TagView tag{TagType::RiffInfo, {}, {}};
  const auto fields = info.fieldListMap();
  static constexpr std::pair<const char*, ItemKey> kChunks[] = {
      {"INAM", ItemKey::Title}, {"IART", ItemKey::Artist},        {"IPRD", ItemKey::Album},       {"IGNR", ItemKey::Genre},
      {"ICRD", ItemKey::RecordingDate}, {"IPRT", ItemKey::TrackNumber}, {"ITRK", ItemKey::TrackNumber},
  };
  std::vector<TagItem> totals;
  // Both IPRT and ITRK give the track number; IPRT is listed first, so first() prefers it when a
  // file has the two.
  for (const auto& [chunk, key] : kChunks) {
    const auto it = fields.find(chunk);
    // A chunk holds a single string. Wrapping it in a list lets add_values handle it, so a track
    // chunk of "2/9" is split here as well.
    if (it != fields.end()) add_values(tag, totals, key, TagLib::StringList(it->second));
  }
  tag.items.insert(tag.items.end(), totals.begin(), totals.end());
  return tag;
}

TagDuration from_ms(int ms) {
  // A length of zero or less means unknown and gives the default duration. Otherwise the remainder
  // becomes nanoseconds: 215500 ms is 215 s and 500000000 ns. The largest remainder, 999 ms, is
  // 999000000 ns and fits in 32 bits.
  if (ms <= 0) return {};
  return {static_cast<std::uint64_t>(ms / 1000), static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
}

// Formats that count their sample frames give the exact length.
TagDuration from_frames(unsigned long long frames, int rate, int fallback_ms) {
  // Without a rate or a frame count the millisecond length is used, which also avoids a division
  // by zero. With both, 66150 frames at 44100 Hz give 1 s and a remainder of 22050 frames, or
  // 500000000 ns. The remainder is smaller than the rate, an int, so multiplying it by a billion
  // cannot overflow 64 bits.
  if (rate <= 0 || frames == 0) return from_ms(fallback_ms);
  const auto r = static_cast<unsigned long long>(rate);
  return {frames / r, static_cast<std::uint32_t>((frames % r) * 1'000'000'000ull / r)};
}

std::optional<std::uint8_t> bits(int value) {
  // A width of zero or less is reported as unknown, not as a real bit depth.
  if (value <= 0) return std::nullopt;
  return base::sat_cast<std::uint8_t>(value);
}

// Formats that count their sample frames give the exact length, and those
// that store samples as integers their width.
template <typename Properties>
void read_properties(OpenedFile& out, const Properties* p) {
  // Missing properties are no error: the duration and bit depth keep their initial values and the
  // tags already read still count.
  if (p == nullptr) return;
  // The choice is made at compile time by whether the TagLib class has the method, since its
  // common base class offers neither frame counts nor bit widths. A class without bitsPerSample
  // leaves the bit depth unset.
  if constexpr (requires { p->sampleFrames(); }) {
    out.duration = from_frames(p->sampleFrames(), p->sampleRate(), p->lengthInMilliseconds());
  } else {
    out.duration = from_ms(p->lengthInMilliseconds());
  }
  if constexpr (requires { p->bitsPerSample(); }) out.bit_depth = bits(p->bitsPerSample());
}

// Opens the stream as a `File` and hands it to `fill`; false when TagLib
// finds it is not such a file.
template <typename File, typename Fill, typename... Args>
bool read_as(Fill&& fill, Args&&... args) {
  // The TagLib object lives only for this call and frees its tags and pictures on return, so
  // `fill` must copy whatever it keeps. The stream in `args` is not owned by it and stays with the
  // caller.
  File file(std::forward<Args>(args)...);
  if (!file.isValid()) return false;
  // `fill` has the last word: it may still return false for a file that TagLib accepts, as the
  // MPEG branch does.
  return fill(file);
}

std::expected<OpenedFile, std::string> read_with_taglib(TagLib::IOStream* stream, const Detected& detected,
                                                        bool with_pictures, std::optional<TagView> aiff_text) {
  const FileFormat format = detected.format;
  const auto invalid = [&] {
    return std::unexpected(fmt::format("damaged or unsupported {} file", format_name(format)));
  };
  // Checked before TagLib sees the stream: a format known from the name alone is accepted only
  // where a missing signature is normal. A file that merely carries a FLAC name is refused here.
  if (!detected.by_content && !may_lack_signature(format)) return invalid();

  // The lambdas below fill this object by reference. It is returned only when the chosen branch
  // succeeds, so a refused file never yields half-read tags.
  OpenedFile out{format, {}, {}, std::nullopt};
  auto* const frames = TagLib::ID3v2::FrameFactory::instance();
  // The tags of each kind, in the order TagLib's own tag union lists them.
  const auto id3v2 = [&](auto& file) {
    // The has-test matters because TagLib may hand out a valid pointer to an empty tag for a file
    // that stores none. The lambda is generic so that several file classes without a common
    // interface for this can share it.
    if (file.hasID3v2Tag()) out.tags.push_back(id3v2_view(*file.ID3v2Tag(), with_pictures));
  };
  const auto ape = [&](auto& file) {
    if (file.hasAPETag()) out.tags.push_back(ape_view(*file.APETag(), with_pictures));
  };
  const auto id3v1 = [&](auto& file) {
    if (file.hasID3v1Tag()) out.tags.push_back(id3v1_view(*file.ID3v1Tag()));
  };
  const auto ogg = [&](auto& file) {
    if (file.tag() != nullptr) out.tags.push_back(vorbis_view(file.tag(), with_pictures));
    read_properties(out, file.audioProperties());
    return true;
  };
  // Shared by Monkey's Audio, Musepack and WavPack, whose files can carry an APE tag and an ID3v1
  // tag.
  const auto ape_files = [&](auto& file) {
    ape(file);
    id3v1(file);
    read_properties(out, file.audioProperties());
    return true;
  };

  // Stays false unless a branch reads the file, so every failure ends in the same error below.
  bool ok = false;
  switch (format) {
    case FileFormat::Mpeg:
      ok = read_as<TagLib::MPEG::File>(
          [&](TagLib::MPEG::File& file) {
            // TagLib takes any bytes for MPEG audio; without a frame they are not.
            if (file.firstFrameOffset() < 0 && !detected.adts) return false;
            // The order of these calls becomes the order of OpenedFile::tags, which read_picture
            // searches from the front and ordered_tags keeps for the tags after the primary one.
            id3v2(file);
            ape(file);
            id3v1(file);
            read_properties(out, file.audioProperties());
            return true;
          },
          stream, frames, true);
      break;
    case FileFormat::Flac:
      ok = read_as<TagLib::FLAC::File>(
          [&](TagLib::FLAC::File& file) {
            // Picture blocks go with the comments: they are the FLAC way of
            // tagging pictures.
            const auto pictures = with_pictures ? file.pictureList() : TagLib::List<TagLib::FLAC::Picture*>();
            // A file with picture blocks but no comment still gets a Vorbis view, with pictures
            // and no items; otherwise its cover would be lost.
            if (file.hasXiphComment() || !pictures.isEmpty()) {
              // Pictures are turned off in this call so that the blocks can go in first and the
              // comment's own pictures after them. The order counts because read_picture takes the
              // first match.
              TagView view = vorbis_view(file.hasXiphComment() ? file.xiphComment() : nullptr, false);
              for (const auto* picture : pictures) {
                add_picture(view, picture->data(), declared_mime(utf8(picture->mimeType())),
                            static_cast<std::uint32_t>(picture->type()));
              }
              if (with_pictures && file.hasXiphComment()) add_comment_pictures(view, *file.xiphComment());
              out.tags.push_back(std::move(view));
            }
            id3v2(file);
            id3v1(file);
            read_properties(out, file.audioProperties());
            return true;
          },
          stream, frames, true);
      break;
    case FileFormat::OggVorbis: ok = read_as<TagLib::Ogg::Vorbis::File>(ogg, stream, true); break;
    case FileFormat::OggOpus: ok = read_as<TagLib::Ogg::Opus::File>(ogg, stream, true); break;
    case FileFormat::OggSpeex: ok = read_as<TagLib::Ogg::Speex::File>(ogg, stream, true); break;
    case FileFormat::OggFlac: ok = read_as<TagLib::Ogg::FLAC::File>(ogg, stream, true); break;
    case FileFormat::Mp4:
      ok = read_as<TagLib::MP4::File>(
          [&](TagLib::MP4::File& file) {
            if (file.hasMP4Tag()) out.tags.push_back(mp4_view(*file.tag(), with_pictures));
            // read_properties is not used here because it would take the bit width whatever the
            // codec.
            if (const auto* p = file.audioProperties()) {
              out.duration = from_ms(p->lengthInMilliseconds());
              // AAC's sample entry states a nominal 16 bits; only ALAC means it.
              if (p->codec() == TagLib::MP4::Properties::ALAC) out.bit_depth = bits(p->bitsPerSample());
            }
            return true;
          },
          stream, true);
      break;
    case FileFormat::Wav:
      ok = read_as<TagLib::RIFF::WAV::File>(
          [&](TagLib::RIFF::WAV::File& file) {
            id3v2(file);
            if (file.hasInfoTag()) out.tags.push_back(riff_info_view(*file.InfoTag()));
            read_properties(out, file.audioProperties());
            return true;
          },
          stream, true);
      break;
    case FileFormat::Aiff:
      ok = read_as<TagLib::RIFF::AIFF::File>(
          [&](TagLib::RIFF::AIFF::File& file) {
            // The AIFF class gives its ID3v2 tag through tag(), so the shared id3v2 lambda does
            // not fit.
            if (file.hasID3v2Tag()) out.tags.push_back(id3v2_view(*file.tag(), with_pictures));
            // Placed after the ID3v2 tag, so the name chunks come second in reader order. Moving
            // out of the parameter is fine because this lambda runs at most once.
            if (aiff_text) out.tags.push_back(std::move(*aiff_text));
            read_properties(out, file.audioProperties());
            return true;
          },
          stream, true);
      break;
    case FileFormat::MonkeysAudio: ok = read_as<TagLib::APE::File>(ape_files, stream, true); break;
    case FileFormat::Musepack: ok = read_as<TagLib::MPC::File>(ape_files, stream, true); break;
    case FileFormat::WavPack: ok = read_as<TagLib::WavPack::File>(ape_files, stream, true); break;
    case FileFormat::TrueAudio:
      ok = read_as<TagLib::TrueAudio::File>(
          [&](TagLib::TrueAudio::File& file) {
            id3v2(file);
            id3v1(file);
            read_properties(out, file.audioProperties());
            return true;
          },
          stream, frames, true);
      break;
    case FileFormat::Asf:
      // Indexed but never played; only its length is of use.
      ok = read_as<TagLib::ASF::File>(
          [&](TagLib::ASF::File& file) {
            // No tag is added, so the tag list of an ASF file is empty.
            read_properties(out, file.audioProperties());
            return true;
          },
          stream, true);
      break;
  }
  // Reached with false when TagLib finds the file invalid or when the branch itself refuses it;
  // both give the same message.
  if (!ok) return invalid();
  return out;
}

}  // namespace

// Position decides between items of one key, which is why the views append split totals last. An
// item without text counts as a match too. The pointer refers into `items` and is valid only while
// that vector is unchanged.
const TagItem* TagView::first(ItemKey key) const {
  for (const auto& item : items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

std::expected<OpenedFile, std::string> open_file(const std::filesystem::path& path, bool with_pictures) {
  // Has to come before any TagLib object is made, as parsing a damaged file may already print
  // messages.
  silence_taglib();
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  const auto format = detect_format(file->fd(), path);
  if (!format) return std::unexpected(format.error());
  std::optional<TagView> aiff_text;
  // Read while the handle still owns the descriptor; TagLib's stream takes it over further down.
  if (format->format == FileFormat::Aiff) aiff_text = read_aiff_text_chunks(file->fd());
  try {
    // TagLib's own opening would try read-write first; it gets our
    // read-only descriptor instead and owns it once its stream is open.
    TagLib::FileStream stream(file->fd(), true);
    // On this path the handle has not been released, so its destructor closes the descriptor.
    if (!stream.isOpen()) return std::unexpected(std::string("cannot open the file"));
    // From here the stream alone closes the descriptor. Without the release it would be closed
    // twice, and the second close could hit a file that another thread had just opened under the
    // same number.
    file->release();
    return read_with_taglib(&stream, *format, with_pictures, std::move(aiff_text));
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is derived from std::exception, so its handler has to stand first to give
    // this text.
    return std::unexpected(std::string("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The pointers refer into file.tags, so the OpenedFile must outlive the result and its tag list
// must not change meanwhile.
std::vector<const TagView*> ordered_tags(const OpenedFile& file) {
  std::optional<TagType> primary;
  switch (file.format) {
    case FileFormat::Mpeg:
    case FileFormat::Wav:
    case FileFormat::Aiff:
    case FileFormat::TrueAudio: primary = TagType::Id3v2; break;
    case FileFormat::MonkeysAudio:
    case FileFormat::Musepack:
    case FileFormat::WavPack: primary = TagType::Ape; break;
    case FileFormat::Flac:
    case FileFormat::OggVorbis:
    case FileFormat::OggOpus:
    case FileFormat::OggSpeex:
    case FileFormat::OggFlac: primary = TagType::Vorbis; break;
    case FileFormat::Mp4: primary = TagType::Mp4; break;
    // Without a primary type the comparison in the first loop never holds and the one in the
    // second always does, so every tag would be listed in reader order.
    case FileFormat::Asf: break;
  }
  std::vector<const TagView*> out;
  out.reserve(file.tags.size());
  for (const auto& tag : file.tags) {
    // Only the first tag of the primary type is taken. An MPEG file read as ID3v2, APE, ID3v1
    // keeps that order, and one that has only APE and ID3v1 tags starts with APE.
    if (tag.type == primary) {
      out.push_back(&tag);
      break;
    }
  }
  for (const auto& tag : file.tags) {
    if (tag.type != primary) out.push_back(&tag);
  }
  return out;
}

}  // namespace tavro_core::tags
