/*
 * Checks how folders and links are handed to xdg-open, with stub scripts as the whole PATH. Each
 * handler returns a task with one job; run_status runs it and gives back the status text, or none
 * when there was nothing to report. The stub's recorded arguments then show what was started.
 */
#include "gui/platform/desktop.h"

#include "desktop_stubs.h"
#include "gui/messages/message.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopStubs;

// Runs the handler's one job as the pool would; the status it answers.
std::optional<std::string> run_status(Task task) {
  EXPECT_EQ(task.effects.size(), 1u);
  // at() and get throw on a missing effect or one of another kind, so a wrong task fails the test
  // instead of reading past the end.
  auto answer = std::get<Job>(task.effects.at(0)).run();
  if (!answer) return std::nullopt;
  const auto* status = message_as<msg::Status>(*answer);
  return status ? std::optional(status->text) : std::nullopt;
}

TEST(Desktop, ShowInFolderWithoutAFileManagerOpensTheWholeFolderPath) {
  DesktopStubs stubs;
  stubs.add("xdg-open");
  // The path has spaces and must arrive as a single argument, without the file's name.
  EXPECT_EQ(run_status(show_in_folder("/home/u/My Music/Side A/01 First Song.flac")), std::nullopt);
  EXPECT_EQ(stubs.args("xdg-open"), std::vector<std::string>{"/home/u/My Music/Side A"});
}

TEST(Desktop, FailuresToStartComeBackAsStatusTexts) {
  DesktopStubs stubs;  // nothing on PATH
  EXPECT_EQ(run_status(show_in_folder("/music/a.flac")),
            "Cannot open the folder: cannot start xdg-open: No such file or directory");
  EXPECT_EQ(run_status(open_link("https://example.org/")),
            "Cannot open https://example.org/: cannot start xdg-open: No such file or directory");
}

TEST(Desktop, OnlySecureWebLinksAreOpened) {
  struct Row {
    const char* link;
    std::optional<std::string> status;
  };
  // Just the first row is opened, its space and & unchanged in one argument; the capital HTTPS
  // shows that the scheme is matched by case.
  const Row rows[] = {
      {"https://lrclib.example/song?id=1&x=a b", std::nullopt},
      {"http://example.org/page", "Cannot open http://example.org/page: not a web link"},
      {"file:///etc/passwd", "Cannot open file:///etc/passwd: not a web link"},
      {"/home/u/a.flac", "Cannot open /home/u/a.flac: not a web link"},
      {"", "Cannot open : not a web link"},
      {"HTTPS://EXAMPLE.ORG", "Cannot open HTTPS://EXAMPLE.ORG: not a web link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    // New stubs for each row, so a record left by an earlier link cannot pass for this one.
    DesktopStubs stubs;
    stubs.add("xdg-open");
    EXPECT_EQ(run_status(open_link(row.link)), row.status);
    // Absence can only be waited out, so the wait is cut to 200 ms here.
    if (row.status) EXPECT_EQ(stubs.args("xdg-open", 200ms), std::nullopt) << "nothing started";
    else EXPECT_EQ(stubs.args("xdg-open"), std::vector<std::string>{row.link});
  }
}

}  // namespace
}  // namespace tavro::gui
