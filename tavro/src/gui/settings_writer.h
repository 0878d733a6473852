#pragma once
// "config.toml" and "servers.toml" are written off the window thread by one
// writer that keeps only the newest text of each file.

#include <filesystem>
#include <string>

namespace tavro::gui {

struct App;

// Serialises the settings and hands them to the writer.
void save_config(App& app);
// Hands a whole file's text to the writer; `secret` writes it 0600.
void write_settings_file(App& app, std::filesystem::path target, std::string text, bool secret);

}  // namespace tavro::gui
