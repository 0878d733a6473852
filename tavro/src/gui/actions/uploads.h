#pragma once
// Songs copied from this computer to the connected server.

#include <filesystem>
#include <vector>

namespace tavro::gui {

struct App;

// Starts (or joins) an upload run; its outcome comes back as messages and
// on the status line.
void start_upload(App& app, std::vector<std::filesystem::path> files);
// "Stop": the jobs sent so far stop; a later one goes ahead.
void stop_upload(App& app);

}  // namespace tavro::gui
