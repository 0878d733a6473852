#pragma once
// What the window's start says about settings files it had to reset: lines
// for standard error and at most one notice for the window's status line.

#include "settings/persist.h"

#include <optional>
#include <string>
#include <vector>

namespace tavro::gui {

struct StartNotices {
  std::vector<std::string> lines;     // each printed with a line feed
  std::optional<std::string> notice;  // for the status line
};

// A settings reset outranks a session reset, which then goes unmentioned;
// without a session path the session cannot be saved, which is said too.
StartNotices start_notices(const std::optional<tavro_core::persist::ResetNotice>& prefs_reset,
                           const std::optional<tavro_core::persist::ResetNotice>& session_reset,
                           bool session_path_known);

// Prints the lines on standard error and gives the notice.
std::optional<std::string> report_start_notices(const StartNotices& notices);

}  // namespace tavro::gui
