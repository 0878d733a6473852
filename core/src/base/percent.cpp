/*
 * Works on bytes rather than code points, so "é" (C3 A9) becomes "%C3%A9".
 */
#include "base/percent.h"

namespace tavro_core::base {

std::string percent_encode(std::string_view text, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Through the unsigned cast a byte from 0x80 up stays positive, so c >> 4 is an index of 0 to
    // 15 into kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || also_kept.find(ch) != std::string_view::npos;
    if (kept) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace tavro_core::base
