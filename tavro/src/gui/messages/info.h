#pragma once
// Messages of one area of the window: information, lyrics, sound profiles and radio.
// One small struct per message; the area's variant lists them in the order
// of their numbers.

#include "gui/messages/common.h"

#include <filesystem>
#include <memory>
#include <string>

#include <cstdint>
#include <variant>

namespace tavro::gui {
namespace msg {

struct InfoArrived {
  std::filesystem::path path;
  std::shared_ptr<const InfoAnswer> info;
};
struct OpenLink {
  std::string url;
};
struct LyricsArrived {
  std::filesystem::path path;
  std::shared_ptr<const Lyrics> lyrics;
};
struct LyricLineClicked {
  std::uint64_t ms = 0;
};
struct ShiftLyrics {
  std::int64_t ms = 0;
};
struct ReportWrongLyrics {};
struct SoundProfileArrived {
  std::filesystem::path path;
  std::shared_ptr<const SoundProfileAnswer> profile;
};
struct ShowSoundCard {
  std::filesystem::path path;
};
struct StartRadio {
  std::filesystem::path path;
};
struct RadioSongsArrived {
  std::shared_ptr<const RadioAnswer> answer;
};

}  // namespace msg

using InfoMsg = std::variant<msg::InfoArrived, msg::OpenLink, msg::LyricsArrived, msg::LyricLineClicked, msg::ShiftLyrics, msg::ReportWrongLyrics, msg::SoundProfileArrived, msg::ShowSoundCard, msg::StartRadio, msg::RadioSongsArrived>;

// The message number of each alternative of InfoMsg, by index.
inline constexpr std::uint8_t kInfoMsgNumbers[] = {162, 164, 166, 167, 168, 169, 178, 179, 180, 181};

template <>
struct AreaOf<msg::InfoArrived> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::OpenLink> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::LyricsArrived> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::LyricLineClicked> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::ShiftLyrics> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::ReportWrongLyrics> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::SoundProfileArrived> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::ShowSoundCard> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::StartRadio> {
  using type = InfoMsg;
};
template <>
struct AreaOf<msg::RadioSongsArrived> {
  using type = InfoMsg;
};

}  // namespace tavro::gui
