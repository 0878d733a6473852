#pragma once
// Percent-encoding of URL parts, one rule for every caller.

#include <string>
#include <string_view>

namespace tavro_core::base {

// `text` with every byte but ASCII letters, digits, "-._~" and the bytes of
// `also_kept` written as "%" and two upper-case hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view also_kept = {});

}  // namespace tavro_core::base
