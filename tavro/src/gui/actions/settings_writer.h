#pragma once
// "config.toml" and "servers.toml" are written off the window thread by one
// writer that keeps only the newest text of each file.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tavro::gui {

struct App;
class GuiSender;

// One thread that writes whole files, in the order handed over; a text
// still waiting is replaced by a newer one for the same file. A failure is
// written to standard error and comes back to the window as a status line.
class SettingsWriter {
 public:
  struct Shared;
  // Without a sender failures only reach standard error.
  explicit SettingsWriter(const GuiSender* sender);
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;
  // Waits (at most 2 s) for what is pending, then lets the thread go.
  ~SettingsWriter();

  void submit(std::filesystem::path target, std::string text, bool secret);
  // True when nothing is pending or being written within the limit.
  bool finish(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Shared> shared_;
};

// Serialises the settings and hands them to the writer.
void save_config(App& app);
// Hands a whole file's text to the writer; `secret` writes it 0600.
void write_settings_file(App& app, std::filesystem::path target, std::string text, bool secret);
// At close: the pending writes finish, waiting at most 2 s.
void finish_settings_writes(App& app);

}  // namespace tavro::gui
