#pragma once
// Messages of one area of the window: the equaliser and the automatic equaliser.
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

struct ToggleEq {};
struct SetEqPreamp {
  float db = 0.0f;
};
struct SetEqBand {
  std::uint64_t band = 0;
  float db = 0.0f;
};
struct EqSliderReleased {};
struct EqPresetPicked {
  std::string name;
};
struct PresetNameChanged {
  std::string text;
};
struct SavePreset {};
struct DeletePreset {};
struct ToggleAutoEq {};
struct AutoEqAnswer {
  std::filesystem::path path;
  // None: the server has nothing to go on for the song.
  std::shared_ptr<const tavro_core::autoeq::Suggestion> suggestion;
};
struct ForgetEq {};
struct ForgetEqAnswer {
  std::uint64_t forgotten = 0;
};

}  // namespace msg

using EqMsg = std::variant<msg::ToggleEq, msg::SetEqPreamp, msg::SetEqBand, msg::EqSliderReleased, msg::EqPresetPicked, msg::PresetNameChanged, msg::SavePreset, msg::DeletePreset, msg::ToggleAutoEq, msg::AutoEqAnswer, msg::ForgetEq, msg::ForgetEqAnswer>;

// The message number of each alternative of EqMsg, by index.
inline constexpr std::uint8_t kEqMsgNumbers[] = {85, 86, 87, 88, 89, 90, 91, 92, 182, 183, 184, 185};

template <>
struct AreaOf<msg::ToggleEq> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::SetEqPreamp> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::SetEqBand> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::EqSliderReleased> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::EqPresetPicked> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::PresetNameChanged> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::SavePreset> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::DeletePreset> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::ToggleAutoEq> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::AutoEqAnswer> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::ForgetEq> {
  using type = EqMsg;
};
template <>
struct AreaOf<msg::ForgetEqAnswer> {
  using type = EqMsg;
};

}  // namespace tavro::gui
