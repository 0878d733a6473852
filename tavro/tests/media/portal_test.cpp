// The desktop portal's file chooser and the file manager, stood in on the
// private session bus the media tests run under.

#include "gui/actions/file_dialog.h"
#include "gui/messages/message.h"
#include "gui/platform/desktop.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using Options = std::map<std::string, sdbus::Variant>;
using Patterns = std::vector<sdbus::Struct<std::uint32_t, std::string>>;
using Filters = std::vector<sdbus::Struct<std::string, Patterns>>;

struct Seen {
  std::string method;
  std::string title;
  Options options;
};

// A bus name with one object, served by a thread of its own; the portal's
// answers are sent as Response signals once each call has been replied to.
class StandIn {
 public:
  // The bus name is taken here, but requests are handled only once serve() runs. The order is:
  // construct, then be_portal or be_file_manager, then serve.
  explicit StandIn(const std::string& name) : connection_(sdbus::createSessionBusConnection(name)) {}
  // The thread uses the connection, so it must be joined before the members go. It looks at stop_
  // again after a poll of at most 20 ms; without serve() there is no thread to join.
  ~StandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Call this last. The thread reads code_, uris_ and the objects without a lock, which works
  // because they are set before it starts and not changed afterwards.
  void serve() {
    thread_ = std::thread([this] {
      while (!stop_) {
        // Takes every waiting request first, so each method call has its reply before
        // answer_requests sends the signal for it.
        while (connection_->processPendingRequest()) {
        }
        answer_requests();
        const auto poll_data = connection_->getEventLoopPollData();
        pollfd fd{poll_data.fd, poll_data.events, 0};
        ::poll(&fd, 1, 20);
      }
    });
  }

  // The portal, answering every request with `code` and `uris`.
  void be_portal(std::uint32_t code, std::vector<std::string> uris) {
    code_ = code;
    uris_ = std::move(uris);
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/portal/desktop");
    for (const char* method : {"OpenFile", "SaveFile"}) {
      object_->registerMethod(method)
          .onInterface("org.freedesktop.portal.FileChooser")
          .implementedAs([this, method = std::string(method)](const std::string&, const std::string& title,
                                                               const Options& options) -> sdbus::ObjectPath {
            // Builds the request path from the caller's unique name without its colon and with
            // dots turned into underscores: ":1.42" with token "t" gives ".../request/1_42/t".
            std::string sender = object_->getCurrentlyProcessedMessage()->getSender().substr(1);
            std::replace(sender.begin(), sender.end(), '.', '_');
            const std::string token = options.at("handle_token").get<std::string>();
            const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
            std::lock_guard lock(mutex_);
            seen_.push_back({method, title, options});
            // Only noted here. A signal sent from inside this handler would go out before the
            // reply that carries the handle.
            pending_.push_back(handle);
            return sdbus::ObjectPath(handle);
          });
    }
    object_->finishRegistration();
  }

  void be_file_manager() {
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/FileManager1");
    object_->registerMethod("ShowItems")
        .onInterface("org.freedesktop.FileManager1")
        .implementedAs([this](const std::vector<std::string>& uris, const std::string&) {
          std::lock_guard lock(mutex_);
          shown_.insert(shown_.end(), uris.begin(), uris.end());
        });
    object_->finishRegistration();
  }

  // Returns a copy made under the lock, since the serving thread may still be adding calls.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void answer_requests() {
    std::vector<std::string> handles;
    {
      std::lock_guard lock(mutex_);
      // Empties the list under the lock and sends the signals after releasing it, so a test
      // calling seen() is not held up by bus traffic. Each handle is answered once.
      handles.swap(pending_);
    }
    for (const auto& handle : handles) {
      // The signal must come from an object at the request's own path, so one is made for each
      // handle.
      auto request = sdbus::createObject(*connection_, handle);
      request->registerSignal("Response").onInterface("org.freedesktop.portal.Request").withParameters<std::uint32_t, Options>();
      request->finishRegistration();
      Options results;
      results["uris"] = sdbus::Variant(uris_);
      request->emitSignal("Response").onInterface("org.freedesktop.portal.Request").withArguments(code_, results);
      requests_.push_back(std::move(request));
    }
  }

  // Declared before the objects that are registered on it, so it is destroyed after them.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::vector<std::unique_ptr<sdbus::IObject>> requests_;
  std::uint32_t code_ = 0;
  std::vector<std::string> uris_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;  // protects seen_, pending_, shown_
  std::vector<Seen> seen_;
  std::vector<std::string> pending_;
  std::vector<std::string> shown_;
};

// Wraps any list, even an empty one, so a dialog that yields no usable path still gives a message.
std::optional<Message> as_imported(std::vector<fs::path> paths) {
  return Message(msg::PlaylistsImported{std::move(paths)});
}

// No message, a message of another kind and an empty import all come out as an empty list.
std::vector<fs::path> paths_of(const std::optional<Message>& m) {
  const auto* imported = m ? message_as<msg::PlaylistsImported>(*m) : nullptr;
  return imported ? imported->files : std::vector<fs::path>{};
}

// No zenity to fall back on: every answer here is the portal's.
struct NoPrograms {
  tavro_test::TempDir dir;
  tavro_test::ScopedEnv env;
  // PATH is set to an empty directory, so no program can be found by name. It is declared after
  // the directory and is restored before that is removed.
  NoPrograms() { env.set("PATH", dir.path().native()); }
};

TEST(Portal, EachDialogIsAskedWithItsTitleFiltersStartAndName) {
  NoPrograms none;
  StandIn portal("org.freedesktop.portal.Desktop");
  // The first address has an escaped space that must come back as a plain one; the second is no
  // local file and must be left out while the first is kept.
  portal.be_portal(0, {"file:///home/u/My%20Music/Mix.m3u8", "https://example.org/x.m3u8"});
  portal.serve();

  DialogRequest open;
  open.set_title("Open playlist").set_start_folder("/home/u/My Music").add_filter("Playlists", {"m3u8", "m3u", "pls"});
  EXPECT_EQ(paths_of(dialog::run(open, DialogKind::PickFile, as_imported)),
            std::vector<fs::path>{"/home/u/My Music/Mix.m3u8"})
      << "the web address is refused";

  DialogRequest save;
  save.set_title("Save queue as playlist").set_suggested_name("Tavro queue.m3u8").add_filter("M3U8 playlist", {"m3u8"});
  dialog::run(save, DialogKind::Save, as_imported);
  DialogRequest folder;
  folder.set_title("Add music folder");
  dialog::run(folder, DialogKind::PickFolder, as_imported);
  DialogRequest several;
  several.set_title("Upload songs to the server");
  dialog::run(several, DialogKind::PickFiles, as_imported);

  // Each run returns only after its dialog is answered, so the entries stand in the order of the
  // four calls above.
  const auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "OpenFile");
  EXPECT_EQ(seen[0].title, "Open playlist");
  const auto filters = seen[0].options.at("filters").get<Filters>();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].get<0>(), "Playlists");
  const Patterns patterns = filters[0].get<1>();
  ASSERT_EQ(patterns.size(), 3u);
  // Extensions are handed over bare and sent as glob patterns: "m3u" becomes "*.m3u".
  EXPECT_EQ(patterns[1].get<1>(), "*.m3u");
  const auto folder_bytes = seen[0].options.at("current_folder").get<std::vector<std::uint8_t>>();
  // The folder travels as bytes with a closing NUL: 16 characters and the NUL make 17. The
  // explicit length keeps the NUL in the expected string.
  EXPECT_EQ(std::string(folder_bytes.begin(), folder_bytes.end()), std::string("/home/u/My Music\0", 17));
  // For a single file the option is left out, not sent as false.
  EXPECT_FALSE(seen[0].options.count("multiple"));

  EXPECT_EQ(seen[1].method, "SaveFile");
  EXPECT_EQ(seen[1].options.at("current_name").get<std::string>(), "Tavro queue.m3u8");
  EXPECT_FALSE(seen[1].options.count("current_folder"));
  EXPECT_EQ(seen[2].method, "OpenFile");
  EXPECT_TRUE(seen[2].options.at("directory").get<bool>());
  EXPECT_TRUE(seen[3].options.at("multiple").get<bool>());
}

TEST(Portal, ACancelAnswersWithNoPaths) {
  NoPrograms none;
  StandIn portal("org.freedesktop.portal.Desktop");
  // A file is sent along with the cancel code, so the test shows that the code decides and the
  // list is then ignored.
  portal.be_portal(1, {"file:///tmp/ignored.m3u"});
  portal.serve();
  // This converter gives nullopt only for an empty list, so an empty answer below means that no
  // path got through.
  const auto answer = dialog::run(DialogRequest{}, DialogKind::PickFile, [](std::vector<fs::path> paths) {
    return paths.empty() ? std::nullopt : std::optional<Message>(msg::PlaylistsImported{std::move(paths)});
  });
  EXPECT_FALSE(answer);
  EXPECT_EQ(portal.seen().size(), 1u);
}

TEST(Portal, ShowInFolderAsksTheFileManagerForTheFile) {
  NoPrograms none;  // a fallback to xdg-open would fail with a status
  StandIn manager("org.freedesktop.FileManager1");
  manager.be_file_manager();
  manager.serve();
  Task task = show_in_folder("/home/u/My Music/01 Intro.flac");
  // The call only builds a task; the file manager is not asked until its job is run. An empty
  // result from the job means there is no failure to report.
  ASSERT_EQ(task.effects.size(), 1u);
  EXPECT_FALSE(std::get<Job>(task.effects[0]).run());
  EXPECT_EQ(manager.shown(), std::vector<std::string>{"file:///home/u/My%20Music/01%20Intro.flac"});
}

}  // namespace
}  // namespace tavro::gui
