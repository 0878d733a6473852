/*
 * Checks how a file dialog is described, handed to zenity and answered, and what the window asks
 * for when no dialog can be shown. Most tests set up DesktopStubs, with or without a zenity stub,
 * then either call dialog::run directly or feed messages to update() and read the App afterwards.
 * as_opened and paths_of are a pair: the first turns chosen paths into a message, the second gets
 * them back out. With no dialog to run, the reply is a Status message, from which update() opens
 * app.prompt; text submitted there is refused with the wording that typed_paths gives.
 */
#include "gui/actions/file_dialog.h"

#include "desktop_stubs.h"
#include "gui/actions/playlists_ui.h"
#include "gui/app/app.h"
#include "gui/app/overlay.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/runtime/jobs.h"
#include "gui/workers/upload_worker.h"
#include "library/db/playlist.h"

#include <gtest/gtest.h>


namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopStubs;

// The answer used throughout: the chosen paths as a playlist-opened message.
std::optional<Message> as_opened(std::vector<fs::path> paths) {
  // No paths gives no message at all, rather than a PlaylistsImported with zero files, so the
  // optional alone tells whether anything was chosen.
  if (paths.empty()) return std::nullopt;
  return Message(msg::PlaylistsImported{std::move(paths)});
}

// No message and a message of another kind both come back as an empty list, so an empty result
// proves only that no playlist files were handed over, not why.
std::vector<fs::path> paths_of(const std::optional<Message>& m) {
  if (!m) return {};
  const auto* imported = message_as<msg::PlaylistsImported>(*m);
  return imported ? imported->files : std::vector<fs::path>{};
}

TEST(FileDialog, StartsInTheMusicFolderAndAnEmptyStartFolderClearsIt) {
  App app = make_app({}, {});
  // An app without a music folder leaves the start folder unset, so the choice of where to open
  // stays with the dialog.
  EXPECT_FALSE(open_file_dialog(app, "Open playlist").start_folder);
  app.music_folder = "/home/u/Music";
  DialogRequest r = open_file_dialog(app, "Open playlist");
  EXPECT_EQ(r.title, "Open playlist");
  EXPECT_EQ(r.start_folder, fs::path("/home/u/Music"));
  EXPECT_TRUE(r.filters.empty());
  // An empty path has to reset the optional. Stored as it is, it would count as a present start
  // folder.
  r.set_start_folder("");
  EXPECT_FALSE(r.start_folder);
}

TEST(FileDialog, AudioFilterOffersUpperCaseToo) {
  const std::vector<std::string> lower{"mp3", "flac", "m4a", "opus"};
  // Order is kept and digits pass through, so m4a becomes M4A. Only the upper-case forms come
  // back, so a filter that offers both cases has to join the two lists.
  EXPECT_EQ(dialog::upper_case_extensions(lower), (std::vector<std::string>{"MP3", "FLAC", "M4A", "OPUS"}));
}

TEST(FileDialog, PlaylistReadFailuresReadAsTheirErrors) {
  // The .txt path is refused for its extension, not as a file that cannot be read, so the
  // extension decides first.
  const auto bad = tavro_core::playlist::read_playlist("/nowhere/notes.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(not_a_playlist_text(bad.error()), "/nowhere/notes.txt is not a playlist (expected .m3u, .m3u8 or .pls)");
  const auto missing = tavro_core::playlist::read_playlist("/nowhere/list.m3u8");
  ASSERT_FALSE(missing);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(not_a_playlist_text(missing.error()).starts_with("cannot read playlist /nowhere/list.m3u8: "));
}

TEST(FileDialog, FileUrisBecomePathsAndOthersAreRefused) {
  struct Row {
    const char* uri;
    std::optional<fs::path> path;
  };
  // Escapes are decoded to raw bytes, so %20 is a blank, %0A a real line feed and %C3%A9 the two
  // UTF-8 bytes of one letter. The scheme is matched in either case, and the host may be empty or
  // localhost, since another host's files are not local paths. Refused are other schemes, an
  // escape cut short (%2), a URI without an absolute path, and %00, because a path handed to the
  // system ends at a NUL.
  const Row rows[] = {
      {"file:///home/u/My%20Music/a.m3u8", fs::path("/home/u/My Music/a.m3u8")},
      {"file://localhost/tmp/x", fs::path("/tmp/x")},
      {"FILE:///tmp/%C3%A9t%C3%A9", fs::path("/tmp/\xC3\xA9t\xC3\xA9")},
      {"file:///tmp/line%0Afeed", fs::path("/tmp/line\nfeed")},
      {"file://otherhost/tmp/x", std::nullopt},
      {"https://example.org/a.m3u", std::nullopt},
      {"smb://nas/music/a.flac", std::nullopt},
      {"file:///tmp/bad%2", std::nullopt},
      {"file:///tmp/nul%00x", std::nullopt},
      {"file:tmp", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    // Both sides are optionals, so a refused URI has to give nullopt; an empty path would not
    // match.
    EXPECT_EQ(dialog::path_from_uri(row.uri), row.path);
  }
}

// zenity stands in for a desktop without the portal.
struct ZenityRow {
  const char* name;
  DialogRequest request;
  DialogKind kind;
  // Compared whole and in order, without the program's name. One element is one argument, so a
  // blank in a title or folder needs no quoting.
  std::vector<std::string> args;
};

TEST(FileDialog, ZenityGetsEachDialogAsAnArgumentVector) {
  DialogRequest open;
  open.set_title("Open playlist").set_start_folder("/home/u/My Music").add_filter("Playlists", {"m3u8", "m3u", "pls"});
  DialogRequest save;
  save.set_title("Save queue as playlist")
      .set_start_folder("/home/u/Music")
      .set_suggested_name("Tavro queue.m3u8")
      .add_filter("M3U8 playlist", {"m3u8"});
  DialogRequest folder;
  folder.set_title("Add music folder");
  DialogRequest upload;
  upload.set_title("Upload songs to the server").add_filter("Audio", {"mp3", "MP3"});
  // A start folder alone ends in a slash, which makes zenity open that folder; with a suggested
  // name the two are joined, so /home/u/Music and Tavro queue.m3u8 become a single --filename. A
  // request with no start folder has no --filename, and one with no filter has no --file-filter.
  // The separator is a line feed in each row, because zenity would otherwise join several paths
  // with a bar.
  const ZenityRow rows[] = {
      {"pick one file", open, DialogKind::PickFile,
       {"--file-selection", "--title=Open playlist", "--separator=\n", "--filename=/home/u/My Music/",
        "--file-filter=Playlists | *.m3u8 *.m3u *.pls"}},
      {"save", save, DialogKind::Save,
       {"--file-selection", "--title=Save queue as playlist", "--save", "--confirm-overwrite", "--separator=\n",
        "--filename=/home/u/Music/Tavro queue.m3u8", "--file-filter=M3U8 playlist | *.m3u8"}},
      {"pick a folder", folder, DialogKind::PickFolder,
       {"--file-selection", "--title=Add music folder", "--directory", "--separator=\n"}},
      {"pick several", upload, DialogKind::PickFiles,
       {"--file-selection", "--title=Upload songs to the server", "--multiple", "--separator=\n",
        "--file-filter=Audio | *.mp3 *.MP3"}},
  };
  for (const ZenityRow& row : rows) {
    SCOPED_TRACE(row.name);
    // New stubs for each row, so the arguments read back belong to this row's run.
    DesktopStubs stubs;
    // Printing nothing and exiting with 1 is how zenity reports a cancel. The arguments are
    // recorded all the same, so one run checks both the command and the empty answer.
    stubs.add("zenity", "", 1);
    const auto answer = dialog::run(row.request, row.kind, as_opened);
    EXPECT_FALSE(answer) << "a cancel answers with nothing";
    EXPECT_EQ(stubs.args("zenity"), row.args);
  }
}

TEST(FileDialog, ZenityAnswersArePathsAndAmbiguousOnesAreRefused) {
  DesktopStubs stubs;
  const fs::path a = stubs.dir() / "a b.m3u8";
  const fs::path b = stubs.dir() / "c.pls";
  tavro_test::write_file(a, "");
  tavro_test::write_file(b, "");
  struct Row {
    const char* name;
    DialogKind kind;
    std::string reply;
    int exit_code;
    std::vector<fs::path> paths;
  };
  // Paths in a reply are parted by line feeds, so a name that holds one is ambiguous. Saving as
  // "x\ny.m3u8" gives two lines where one is expected and is refused. Among several files, the
  // reply reads as a and x, and as there is no x the whole answer goes, a included. A save name
  // need not exist yet, but it has to be absolute, and a failing exit code outweighs a path that
  // was printed.
  const Row rows[] = {
      {"one file", DialogKind::PickFile, a.native() + "\n", 0, {a}},
      {"several files", DialogKind::PickFiles, a.native() + "\n" + b.native() + "\n", 0, {a, b}},
      {"a save name not there yet", DialogKind::Save, (stubs.dir() / "new.m3u8").native() + "\n", 0,
       {stubs.dir() / "new.m3u8"}},
      {"cancelled", DialogKind::PickFile, "", 1, {}},
      {"zenity failed", DialogKind::PickFile, a.native() + "\n", 255, {}},
      {"a name with a line feed", DialogKind::Save, (stubs.dir() / "x\ny.m3u8").native() + "\n", 0, {}},
      {"a line feed among several", DialogKind::PickFiles, a.native() + "\n" + (stubs.dir() / "x").native() + "\n",
       0, {}},
      {"a relative name", DialogKind::Save, "list.m3u8\n", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stubs are shared by the rows here, so this has to replace the reply and exit code of the
    // row before.
    stubs.add("zenity", row.reply, row.exit_code);
    EXPECT_EQ(paths_of(dialog::run(DialogRequest{}, row.kind, as_opened)), row.paths);
  }
}

TEST(FileDialog, WithNeitherPortalNorZenityTheStatusSaysSo) {
  DesktopStubs stubs;
  const auto answer = dialog::run(DialogRequest{}, DialogKind::PickFile, as_opened);
  // A missing dialog is not a cancel: it answers with a message, so the user learns why nothing
  // opened.
  ASSERT_TRUE(answer);
  const auto* status = message_as<msg::Status>(*answer);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, "No file dialog available: install xdg-desktop-portal or zenity");
}

// Neither the portal nor zenity: "Add a music folder" asks for the folder's
// path in the window's own prompt, checked as a dialog's answer is. A refused
// path is answered in the prompt (the status line is under it), and the
// status keeps saying why there is no dialog until a folder is added.
TEST(FileDialog, WithoutADialogTheWindowsPromptAddsTheFolder) {
  DesktopStubs stubs;
  const fs::path music = stubs.dir() / "music";
  fs::create_directories(music);
  tavro_test::write_file(stubs.dir() / "song.flac", "");
  App app = make_app({}, {});
  Task asked = update(app, msg::AddMusicFolder{});
  // The size is checked first because the next line indexes the list, and std::get throws if the
  // effect is not a Job.
  ASSERT_EQ(asked.effects.size(), 1u);
  auto reply = std::get<Job>(asked.effects[0]).run();  // off the pool: the dialog runs right here
  ASSERT_TRUE(reply);
  (void)update(app, std::move(*reply));
  EXPECT_EQ(app.status_text, std::optional<std::string>(std::string(dialog::kNoDialog)));
  ASSERT_TRUE(app.prompt.has_value());
  EXPECT_EQ(app.prompt->hint, "Path");
  EXPECT_EQ(app.prompt->refusal, "");

  // One row for each way to fail, in the order relative, missing, not a folder. The song.flac made
  // above exists, so it gets past the check for a missing path.
  const struct {
    std::string typed;
    std::string reason;
  } refused[] = {
      {"music", "Type the whole path, starting with /"},
      {(stubs.dir() / "none").string(), "No such folder: " + (stubs.dir() / "none").string()},
      {(stubs.dir() / "song.flac").string(), "Not a folder: " + (stubs.dir() / "song.flac").string()},
  };
  // The rows share one App. A refusal keeps the prompt open with the typed text in it, so the user
  // can correct it and the next row can type over it.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.typed);
    (void)update(app, msg::DialogTextChanged{row.typed});
    (void)update(app, msg::DialogSubmit{});
    ASSERT_TRUE(app.prompt.has_value());
    EXPECT_EQ(app.prompt->refusal, row.reason);
    EXPECT_EQ(app.prompt->hint, "Path");
    EXPECT_EQ(app.prompt->value, row.typed);
    EXPECT_EQ(app.status_text, std::optional<std::string>(std::string(dialog::kNoDialog)));
    EXPECT_TRUE(app.prefs.roots.empty());
  }
  (void)update(app, msg::DialogTextChanged{" " + music.string() + "/ "});
  (void)update(app, msg::DialogSubmit{});
  EXPECT_FALSE(app.prompt.has_value());
  // The text was typed with a blank on each side and a slash at the end. All three have to go
  // before the folder is stored, since fs::path treats /m/ and /m as different paths.
  EXPECT_EQ(app.prefs.roots, std::vector<fs::path>{music});
  EXPECT_EQ(app.status_text, std::nullopt) << "no reason and no missing dialog stays on the status line";
}

TEST(FileDialog, TypedPathsFitTheirDialogsKind) {
  DesktopStubs stubs;
  const fs::path folder = stubs.dir() / "music";
  const fs::path file = stubs.dir() / "list.m3u8";
  fs::create_directories(folder);
  tavro_test::write_file(file, "");
  // A folder dialog needs a folder that exists and a file dialog a file that exists. Save takes
  // either a file that is there or a name that is not there yet, but neither a folder nor a
  // relative name.
  const struct {
    DialogKind kind;
    fs::path path;
    bool fits;
  } rows[] = {
      {DialogKind::PickFolder, folder, true},          {DialogKind::PickFolder, file, false},
      {DialogKind::PickFile, file, true},              {DialogKind::PickFile, folder, false},
      {DialogKind::PickFile, stubs.dir() / "x", false}, {DialogKind::Save, stubs.dir() / "new.m3u8", true},
      {DialogKind::Save, file, true},                  {DialogKind::Save, folder, false},
      {DialogKind::Save, "new.m3u8", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    EXPECT_EQ(dialog::fits_kind(row.path, row.kind), row.fits);
    // Typed text has to pass exactly when the path itself fits, so the prompt is no laxer than a
    // dialog's answer.
    EXPECT_EQ(dialog::typed_path(row.path.string(), row.kind).has_value(), row.fits);
  }
  // Several files are asked for in the prompt too.
  const auto answer = dialog::run(DialogRequest{}, DialogKind::PickFiles, as_opened);
  ASSERT_TRUE(answer);
  const auto* status = message_as<msg::Status>(*answer);
  ASSERT_TRUE(status);
  // Checked before it is dereferenced below. The status carries the kind of the dialog that could
  // not open, so the typed text can be judged by that kind.
  ASSERT_NE(status->path_prompt, nullptr);
  EXPECT_EQ(status->path_prompt->kind, DialogKind::PickFiles);
}

TEST(FileDialog, SeveralTypedFilesAreSplitAndEachChecked) {
  DesktopStubs stubs;
  const fs::path a = stubs.dir() / "a.m3u";
  const fs::path b = stubs.dir() / "b c.m3u8";
  // This name contains the separator itself. Typed alone, the whole text names an existing file
  // and is taken unsplit. Typed after another path it is split, and the first piece that fails is
  // "one", which the refusal names.
  const fs::path odd = stubs.dir() / "one;two.m3u";
  const fs::path folder = stubs.dir() / "music";
  fs::create_directories(folder);
  for (const auto& f : {a, b, odd}) tavro_test::write_file(f, "");
  const std::string none = (stubs.dir() / "none.m3u").string();
  // Blanks around a piece and an empty piece after the last semicolon are dropped. One bad piece
  // refuses the whole text, and the reason names that piece. Text of separators only gives the
  // same reason as a relative path.
  const struct {
    std::string typed;
    DialogKind kind;
    std::vector<fs::path> paths;  // none: refused with `reason`
    std::string reason;
  } rows[] = {
      {a.string(), DialogKind::PickFiles, {a}, ""},
      {" " + a.string() + " ; " + b.string() + " ;", DialogKind::PickFiles, {a, b}, ""},
      {odd.string(), DialogKind::PickFiles, {odd}, ""},
      {a.string() + ";" + odd.string(), DialogKind::PickFiles, {}, "No such file: " + (stubs.dir() / "one").string()},
      {a.string() + ";" + none, DialogKind::PickFiles, {}, "No such file: " + none},
      {a.string() + ";" + folder.string(), DialogKind::PickFiles, {}, "Not a file: " + folder.string()},
      {a.string() + ";b.m3u", DialogKind::PickFiles, {}, "Type the whole path, starting with /"},
      {" ; ", DialogKind::PickFiles, {}, "Type the whole path, starting with /"},
      // Only a dialog of several files splits.
      {a.string() + ";" + b.string(), DialogKind::PickFile, {}, "No such file: " + a.string() + ";" + b.string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    const auto got = dialog::typed_paths(row.typed, row.kind);
    if (row.paths.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), row.reason);
    } else {
      // The streamed error is evaluated only if the assertion fails, which is just when there is
      // an error to read.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, row.paths);
    }
  }
}

// Neither the portal nor zenity: Import… and Upload files… ask for the
// files' paths in the window's prompt, and what is typed there answers as
// the dialog would have.
TEST(FileDialog, WithoutADialogSeveralFilesAreTypedIntoThePrompt) {
  DesktopStubs stubs;
  const fs::path a = stubs.dir() / "a.m3u";
  const fs::path b = stubs.dir() / "b.m3u8";
  const fs::path c = stubs.dir() / "c.flac";
  const fs::path d = stubs.dir() / "d.opus";
  for (const auto& f : {a, b, c, d}) tavro_test::write_file(f, "");
  const std::string none = (stubs.dir() / "none.flac").string();

  // Runs the dialog's job in place and hands its reply back to update(), which opens the prompt.
  // An ASSERT in here leaves only the lambda, not the test, so callers check app.prompt again
  // before they use it.
  auto opened = [](App& app, Message asked) {
    Task task = update(app, std::move(asked));
    ASSERT_EQ(task.effects.size(), 1u);
    auto reply = std::get<Job>(task.effects[0]).run();
    ASSERT_TRUE(reply);
    (void)update(app, std::move(*reply));
    EXPECT_EQ(app.status_text, std::optional<std::string>(std::string(dialog::kNoDialog)));
    ASSERT_TRUE(app.prompt.has_value());
    EXPECT_EQ(app.prompt->hint, "Path");
  };

  {
    App app = make_app({}, {});
    opened(app, msg::ImportPlaylists{});
    ASSERT_TRUE(app.prompt.has_value());
    EXPECT_EQ(app.prompt->title, "Import playlists: type the files' paths, separated by ;");
    (void)update(app, msg::DialogTextChanged{a.string() + "; " + none});
    (void)update(app, msg::DialogSubmit{});
    // The first file exists, yet nothing is imported: one missing path holds back the whole list.
    ASSERT_TRUE(app.prompt.has_value());
    EXPECT_EQ(app.prompt->refusal, "No such file: " + none);
    EXPECT_EQ(app.import_job, nullptr);
    (void)update(app, msg::DialogTextChanged{a.string() + "; " + b.string()});
    // The task is kept to count its one effect, the reading, which is not run here. The import job
    // is set as soon as the text is accepted.
    const Task reading = update(app, msg::DialogSubmit{});
    EXPECT_FALSE(app.prompt.has_value());
    ASSERT_NE(app.import_job, nullptr) << "the typed files are read as the dialog's would be";
    EXPECT_EQ(app.import_job->files, (std::vector<fs::path>{a, b}));
    EXPECT_EQ(reading.effects.size(), 1u);
  }
  {
    App app = make_app({}, {});
    app.servers.push_back({"home", "http://127.0.0.1:9", "key", std::nullopt});
    // The test keeps the receiving end, so the upload job lands in rx and no worker thread or
    // server is needed.
    auto [tx, rx] = tavro_core::base::channel<UploadJob>();
    app.upload_worker.emplace();
    app.upload_worker->sender = std::move(tx);
    opened(app, Message(msg::PickUploadFiles{}));
    ASSERT_TRUE(app.prompt.has_value());
    EXPECT_EQ(app.prompt->title, "Upload songs to the server: type the files' paths, separated by ;");
    (void)update(app, msg::DialogTextChanged{d.string() + ";" + c.string()});
    (void)update(app, msg::DialogSubmit{});
    EXPECT_FALSE(app.prompt.has_value());
    // try_recv does not wait, so the job has to be in the channel by the time update() returns.
    auto job = rx.try_recv();
    ASSERT_TRUE(job.has_value()) << "the typed files went up";
    // Typed as d then c and expected in that order, so sorting the files would fail here.
    EXPECT_EQ(job->files, (std::vector<fs::path>{d, c}));
  }
}

TEST(FileDialog, AnOpenDialogLeavesThePoolFree) {
  DesktopStubs stubs;
  const fs::path chosen = stubs.dir() / "list.m3u";
  tavro_test::write_file(chosen, "");
  // With wait_fifo the stub holds back its answer until open_gate(), like a dialog that the user
  // has not closed.
  stubs.add("zenity", chosen.native() + "\n", 0, /*wait_fifo=*/true);
  auto [tx, rx] = tavro_core::base::channel<Message>();
  GuiSender sender(std::move(tx), std::make_shared<WakeState>());
  {
    // One thread makes the check strict: if the open dialog held it, the second job could not run
    // and the first recv_for would time out.
    JobPool pool(sender, 1);
    Task dialog = show_dialog(DialogRequest{}, DialogKind::PickFile, as_opened);
    ASSERT_EQ(dialog.effects.size(), 1u);
    pool.run(std::get<Job>(std::move(dialog.effects[0])));
    // Waiting for the start makes sure that the second job is queued while the dialog is really
    // open.
    ASSERT_TRUE(stubs.started("zenity")) << "the dialog opened";
    // The pool's only thread still takes work while the user looks at the dialog.
    pool.run(Job{"other", [] { return std::optional<Message>(msg::Status{"other work"}); }});
    auto first = rx.recv_for(5s);
    ASSERT_TRUE(first);
    const auto* status = message_as<msg::Status>(*first);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "other work");
    // Opened only after the other job's message has come, which fixes the order: "other work"
    // first, the chosen path second.
    stubs.open_gate();
    auto answer = rx.recv_for(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(paths_of(*answer), std::vector<fs::path>{chosen});
  }
}

}  // namespace
}  // namespace tavro::gui
