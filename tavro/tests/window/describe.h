/*
 * Turns a message into a string that tests can compare, its number first and then, for the types
 * handled here, the payload in brackets; messages of another type give the number alone, so two
 * that differ just in payload look the same.
 */
#pragma once
// A short text for a message: its number and the payload the tests check.

#include "gui/messages/message.h"

#include <string>

namespace tavro_test {

inline std::string describe(const tavro::gui::Message& m) {
  using namespace tavro::gui;
  std::string s = std::to_string(message_number(m));
  if (auto* k = message_as<msg::ListKey>(m)) return s + "(" + std::to_string(k->kind) + "," + std::to_string(k->amount) + ")";
  if (auto* k = message_as<msg::KeyPressed>(m)) {
    s += "(" + std::to_string(k->kind) + "," + std::to_string(k->amount);
    // The shortcut is itself a message, described by recursion: kind 1, amount 2 and a Status "x"
    // give "N(1,2,M(x))", N and M being the message numbers.
    if (k->shortcut) s += "," + describe(k->shortcut->get());
    return s + ")";
  }
  if (auto* k = message_as<msg::SeekBy>(m)) return s + "(" + std::to_string(k->seconds) + ")";
  if (auto* k = message_as<msg::VolumeStep>(m)) return s + "(" + std::to_string(k->steps) + ")";
  if (auto* k = message_as<msg::Zoom>(m)) return s + "(" + std::to_string(k->step) + ")";
  if (auto* k = message_as<msg::ModifiersChanged>(m)) return s + "(" + std::to_string(k->bits) + ")";
  if (auto* k = message_as<msg::Status>(m)) return s + "(" + k->text + ")";
  return s;
}

}  // namespace tavro_test
