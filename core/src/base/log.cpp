/*
 * Filters records by level and target, formats them, escapes control characters and passes them to
 * the installed sink or to standard error. The filter reads only atomics, so a refused record
 * takes no lock. vlog does not filter again: callers ask enabled first. The mutex is held while a
 * sink runs, so records arrive one at a time, and a sink must neither log nor call set_sink on its
 * own thread.
 */
#include "base/log.h"

#include "base/text.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavro_core::log {
namespace {

std::mutex g_sink_mutex;  // protects g_sink
Sink g_sink;              // empty: the console logger
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_raw_terminal{false};
// Mirrors whether g_sink is set, so that enabled need not lock.
std::atomic<bool> g_custom_sink{false};

void console(Level level, std::string_view target, std::string_view message) {
  const char* end = g_raw_terminal.load(std::memory_order_relaxed) ? "\r\n" : "\n";
  std::string line = fmt::format("{} {}: {}{}", level_name(level), target, message, end);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  // Tested before the move below, which leaves `sink` unspecified.
  g_custom_sink.store(static_cast<bool>(sink));
  g_sink = std::move(sink);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

void set_raw_terminal(bool raw) { g_raw_terminal.store(raw); }

bool enabled(Level level, std::string_view target) {
  // Larger is more verbose: with the maximum at Info (3), Warn (2) passes and Debug (4) does not.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  // The console logger shows only this program's own records.
  return g_custom_sink.load(std::memory_order_relaxed) || target.starts_with("tavro");
}

void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  std::string message;
  try {
    message = fmt::vformat(format, args);
  } catch (const std::exception& e) {
    message = fmt::format("<bad log format: {}>", e.what());
  }
  // Tags, paths and user names can carry control characters; never let them
  // reach a terminal raw.
  message = text::escape_controls(message);
  std::lock_guard lock(g_sink_mutex);
  if (g_sink) {
    g_sink(level, target, message);
  } else {
    console(level, target, message);
  }
}

}  // namespace tavro_core::log
