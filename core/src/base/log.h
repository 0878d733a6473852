#pragma once
// The one logging facade. A record has a level, a target (the module path,
// "tavro_core::engine") and a fmt message that is formatted only when the
// record is enabled. Formatting happens out of line in vlog.

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace tavro_core::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// A sink receives finished records. The default sink is the console logger:
// Info and above whose target begins with "tavro", to standard error.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink (nullptr restores the console logger) and the most
// verbose level let through to it.
void set_sink(Sink sink);
void set_max_level(Level level);

bool enabled(Level level, std::string_view target);

// While the terminal is in raw mode the console logger ends lines with "\r\n".
void set_raw_terminal(bool raw);

void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  vlog(level, target, format, fmt::make_format_args(args...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace tavro_core::log
