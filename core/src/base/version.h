#pragma once
// The program's version, as the command line, the server's answers and the
// clients' user agents give it.

#include <string_view>

namespace tavro_core::base {

inline constexpr std::string_view kVersion = "1.0.0-beta.1";

}  // namespace tavro_core::base
