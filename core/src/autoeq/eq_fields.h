#pragma once
// The members of an equaliser choice's JSON object, numbered for readers
// that go through an object key by key.

#include <string_view>

namespace tavro_core::eq {

// "preampDb" 0, "gainsDb" 1, "preset" 2, any other key 3 (ignored).
constexpr int match_eq_choice_field(std::string_view key) {
  if (key == "preampDb") return 0;
  if (key == "gainsDb") return 1;
  if (key == "preset") return 2;
  return 3;
}

}  // namespace tavro_core::eq
