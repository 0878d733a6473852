/*
 * Words what the start reports when the settings or the session could not be read: start_notices
 * composes full lines for standard error and a shorter text for the status line, and
 * report_start_notices prints the former and hands back the latter.
 */
#include "gui/window/start_notice.h"

#include <cstdio>

namespace tavro::gui {
namespace {

// With reason "bad key" and no moved_to, config.toml gives: tavro: config.toml unreadable (bad
// key); moved to nowhere.
std::string reset_line(std::string_view what, const tavro_core::persist::ResetNotice& reset) {
  std::string line = "tavro: ";
  line.append(what).append(" unreadable (").append(reset.reason).append("); moved to ");
  line.append(reset.moved_to ? reset.moved_to->string() : std::string("nowhere"));
  return line;
}

}  // namespace

StartNotices start_notices(const std::optional<tavro_core::persist::ResetNotice>& prefs_reset,
                           const std::optional<tavro_core::persist::ResetNotice>& session_reset,
                           bool session_path_known) {
  StartNotices out;
  if (prefs_reset) {
    out.lines.push_back(reset_line("config.toml", *prefs_reset));
    out.notice = "config.toml was unreadable and has been reset";
  } else if (session_reset) {
    out.lines.push_back(reset_line("saved session", *session_reset));
    out.notice = "Saved session was unreadable and has been reset";
  }
  // Adds a line only, so the notice stays empty when nothing was reset.
  if (!session_path_known) out.lines.emplace_back("tavro: no home directory; the session will not be saved");
  return out;
}

std::optional<std::string> report_start_notices(const StartNotices& notices) {
  for (const auto& line : notices.lines) std::fprintf(stderr, "%s\n", line.c_str());
  return notices.notice;
}

}  // namespace tavro::gui
