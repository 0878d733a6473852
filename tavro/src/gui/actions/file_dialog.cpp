/*
 * Asks the user for files, a folder or a save path and turns the choice into a message for the
 * window. A request is filled in on the window's side, then a job shows it on a thread of its own:
 * the desktop portal first, zenity when there is no portal, and when neither can be shown a status
 * that carries what the window's own path prompt needs. The same answer function serves all three
 * ways, so the caller cannot tell which one was used. An empty list of paths stands for a cancel,
 * while a missing list means that the way of asking was not available.
 */
#include "gui/actions/file_dialog.h"

#include "base/text.h"
#include "base/thread.h"
#include "gui/actions/file_dialog_portal.h"
#include "gui/app/app.h"
#include "gui/app/browse.h"
#include "gui/app/overlay.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/platform/child_process.h"
#include "gui/runtime/jobs.h"
#include "library/db/playlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace tavro::gui {

namespace fs = std::filesystem;

DialogRequest& DialogRequest::add_filter(std::string name, std::vector<std::string> extensions) {
  filters.push_back({std::move(name), std::move(extensions)});
  return *this;
}

DialogRequest& DialogRequest::set_start_folder(const fs::path& folder) {
  // Keeps "no folder" in one form: code that reads a folder set here tests the optional alone and
  // never meets an empty path.
  if (folder.empty()) start_folder.reset();
  else start_folder = folder;
  return *this;
}

DialogRequest& DialogRequest::set_suggested_name(std::string name) {
  suggested_name = std::move(name);
  return *this;
}

DialogRequest& DialogRequest::set_title(std::string text) {
  title = std::move(text);
  return *this;
}

DialogRequest open_file_dialog(const App& app, std::string title) {
  DialogRequest request;
  request.title = std::move(title);
  // The folder listed in the browser wins over the music folder; with neither, the request leaves
  // the start folder open.
  if (auto listed = browse::listed_folder(app)) request.set_start_folder(*listed);
  else if (app.music_folder) request.set_start_folder(*app.music_folder);
  return request;
}

Task focus_prompt() { return Task(Focus{"prompt-input"}); }

Task open_path_prompt(App& app, std::shared_ptr<const PathPrompt> asked) {
  Prompt prompt;
  prompt.title = asked->title + (asked->kind == DialogKind::PickFolder  ? ": type the folder's path"
                                 : asked->kind == DialogKind::PickFiles ? ": type the files' paths, separated by ;"
                                                                        : ": type the file's path");
  prompt.has_input = true;
  prompt.hint = "Path";
  // Started in the dialog's folder, so only the name is left to type.
  if (asked->start_folder) prompt.value = (*asked->start_folder / "").string();
  // The shared request is moved last, since the title, kind and start folder above are still read
  // through it.
  prompt.submit = prompt_submit::TypedPath{std::move(asked)};
  app.menu.reset();
  app.prompt = std::move(prompt);
  return focus_prompt();
}

// Checks the typed text and either reopens the prompt or runs the answer function. A refusal
// leaves the application state otherwise alone: the answer function is not called.
Task submit_path_prompt(App& app, std::shared_ptr<const PathPrompt> asked, std::string typed) {
  auto paths = dialog::typed_paths(typed, asked->kind);
  if (!paths) {
    // Opening the prompt builds a new one whose value is the start folder, so the typed text and
    // the reason have to be set afterwards; set earlier, they would be overwritten.
    Task task = open_path_prompt(app, std::move(asked));
    app.prompt->value = std::move(typed);
    app.prompt->refusal = std::move(paths.error());
    return task;
  }
  // The answer function may have nothing to say, in which case no message reaches the update.
  auto reply = asked->answer(std::move(*paths));
  if (!reply) return {};
  return update(app, std::move(*reply));
}

std::string not_a_playlist_text(const tavro_core::playlist::PlaylistError& error) {
  return tavro_core::playlist::to_string(error);
}

namespace dialog {

// Works on a copy and changes ASCII letters only: "mp3" becomes "MP3", digits and other bytes stay
// as they are.
std::vector<std::string> upper_case_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out = extensions;
  for (auto& ext : out) {
    for (char& c : ext) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

namespace {

// Gives -1 for anything but a hex digit, which lets path_from_uri reject a broken escape with one
// sign test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


std::vector<std::string> zenity_args(const DialogRequest& request, DialogKind kind) {
  std::vector<std::string> args{"zenity", "--file-selection"};
  if (request.title) args.push_back("--title=" + *request.title);
  if (kind == DialogKind::PickFiles) args.emplace_back("--multiple");
  if (kind == DialogKind::PickFolder) args.emplace_back("--directory");
  if (kind == DialogKind::Save) {
    args.emplace_back("--save");
    args.emplace_back("--confirm-overwrite");
  }
  args.emplace_back("--separator=\n");
  // zenity starts inside a folder named with a trailing "/", and proposes
  // the name after it.
  std::string start;
  // Joining with an empty name adds the trailing "/": "/music" becomes "/music/", and a suggested
  // "mix.m3u" makes it "/music/mix.m3u". Without a start folder the suggested name stands alone.
  if (request.start_folder) start = (*request.start_folder / "").native();
  if (kind == DialogKind::Save && request.suggested_name) start += *request.suggested_name;
  if (!start.empty()) args.push_back("--filename=" + start);
  for (const auto& f : request.filters) {
    // A filter named "Audio" with mp3 and flac becomes "Audio | *.mp3 *.flac".
    std::string filter = f.name + " |";
    for (const auto& ext : f.extensions) filter += " *." + ext;
    args.push_back("--file-filter=" + filter);
  }
  return args;
}

// The paths zenity printed, one a line. A picked name holding a line feed
// cannot be told from two names, so an answer that does not split into
// whole paths is refused.
std::vector<fs::path> zenity_paths(std::string out, DialogKind kind) {
  // Only the one line feed that ends the output is dropped. Any other stays and splits the text,
  // so that the checks below can see it.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return {};
  std::vector<fs::path> paths;
  std::size_t start = 0;
  for (;;) {
    const auto end = out.find('\n', start);
    paths.emplace_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A single choice that splits in two held a line feed in its name. The empty result then counts
  // as a cancel.
  if (kind != DialogKind::PickFiles && paths.size() != 1) return {};
  for (const auto& p : paths) {
    // One path that does not fit drops the whole answer, because its neighbours may be pieces of
    // the same broken name.
    if (!fits_kind(p, kind)) return {};
  }
  return paths;
}

// The chosen paths, or none when zenity cannot be started.
std::optional<std::vector<fs::path>> run_zenity(const DialogRequest& request, DialogKind kind) {
  auto finished = child::run_capture(zenity_args(request, kind));
  if (!finished) return std::nullopt;
  // 1 is a cancel; anything but 0 is a failure, which counts as one.
  if (finished->exit_code != 0) return std::vector<fs::path>{};
  return zenity_paths(std::move(finished->out), kind);
}

}  // namespace

std::optional<fs::path> path_from_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = uri[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  // A raw "?" or "#" would start a query or fragment; in a file name they have to arrive as %3F
  // and %23.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must lie inside the text: in "/a%4" the escape starts at 2 and 2 + 2 reaches the
    // size of 4, so the URI is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]);
    const int lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    // A zero byte would cut the path short in system calls that take C strings.
    if (byte == '\0') return std::nullopt;
    path.push_back(byte);
    i += 2;
  }
  return fs::path(std::move(path));
}

bool fits_kind(const fs::path& path, DialogKind kind) {
  if (!path.is_absolute()) return false;
  // stat follows links, so a link to a folder counts as a folder. A failed stat counts as "not
  // there", which refuses a path to open but accepts one to save.
  struct stat st;
  const bool there = ::stat(path.c_str(), &st) == 0;
  switch (kind) {
    case DialogKind::PickFolder: return there && S_ISDIR(st.st_mode);
    case DialogKind::PickFile:
    case DialogKind::PickFiles: return there && !S_ISDIR(st.st_mode);
    case DialogKind::Save: return !there || !S_ISDIR(st.st_mode);
  }
  return false;
}

std::expected<fs::path, std::string> typed_path(std::string_view text, DialogKind kind) {
  // Trailing slashes are removed down to a length of 1, so "/music//" becomes "/music" and the
  // root folder stays "/".
  std::string typed(tavro_core::text::trim(text));
  while (typed.size() > 1 && typed.back() == '/') typed.pop_back();
  const fs::path path(typed);
  if (!path.is_absolute()) return std::unexpected(std::string("Type the whole path, starting with /"));
  if (fits_kind(path, kind)) return path;
  // The error code overload keeps an unreadable path from throwing. The result only picks the
  // wording of the refusal.
  std::error_code ec;
  const bool there = fs::exists(path, ec);
  switch (kind) {
    case DialogKind::PickFolder:
      return std::unexpected((there ? "Not a folder: " : "No such folder: ") + typed);
    case DialogKind::PickFile:
    case DialogKind::PickFiles:
      return std::unexpected((there ? "Not a file: " : "No such file: ") + typed);
    case DialogKind::Save: break;
  }
  // An absolute path for saving gets here only when it names an existing folder.
  return std::unexpected("Not a file: " + typed);
}

std::expected<std::vector<fs::path>, std::string> typed_paths(std::string_view text, DialogKind kind) {
  auto whole = typed_path(text, kind);
  if (whole || kind != DialogKind::PickFiles || text.find(kSeparator) == std::string_view::npos) {
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::vector<fs::path>{std::move(*whole)};
  }
  // A name holding the separator is taken whole above; several paths are
  // taken only when each of them fits.
  std::vector<fs::path> paths;
  // With "/a;/b" the first round takes 0 to 2 and the second 3 to 5; the start then becomes 6,
  // past the size of 5, and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(kSeparator, start), text.size());
    const std::string_view one = text.substr(start, end - start);
    start = end + 1;
    if (tavro_core::text::trim(one).empty()) continue;
    auto path = typed_path(one, kind);
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  // Reached when the text held nothing but separators and blanks.
  if (paths.empty()) return std::unexpected(std::string("Type the whole path, starting with /"));
  return paths;
}

std::optional<Message> run(const DialogRequest& request, DialogKind kind, const DialogAnswer& answer) {
  auto paths = run_portal(request, kind);
  // Only a missing list leads on to zenity. An empty one is a cancel or a portal failure, and a
  // second dialog must not follow it.
  if (!paths) paths = run_zenity(request, kind);
  if (paths) return answer(std::move(*paths));
  return Message(msg::Status{std::string(kNoDialog),
                             std::make_shared<const PathPrompt>(
                                 PathPrompt{request.title.value_or("Choose"), kind, request.start_folder, answer})});
}

void drop_no_dialog_status(std::optional<std::string>& status_text) {
  // Compares the whole text, so a status set by something else in the meantime stays.
  if (status_text && *status_text == kNoDialog) status_text.reset();
}

}  // namespace dialog

Task show_dialog(DialogRequest request, DialogKind kind, DialogAnswer answer) {
  auto job = [request = std::move(request), kind, answer = std::move(answer)]() -> std::optional<Message> {
    // The dialog stays open as long as the user likes: it gets a thread of
    // its own, so the pool stays free. Off the pool (or without a thread)
    // it runs right here.
    if (const GuiSender* pool = job_sender()) {
      // The thread gets copies, since it outlives this job, and since the job still needs its own
      // request if no thread can be started.
      auto body = [request, kind, answer, sender = *pool] {
        if (auto reply = dialog::run(request, kind, answer)) sender.send(std::move(*reply));
      };
      if (auto thread = tavro_core::base::NamedThread::start("tavro-dialog", std::move(body))) {
        // Nobody waits for the thread. The job ends at once without a message, and the thread's
        // own sender delivers the reply later.
        thread->detach();
        return std::nullopt;
      }
    }
    return dialog::run(request, kind, answer);
  };
  return Task(Job{"File dialog", std::move(job)});
}

}  // namespace tavro::gui
