// The walk of a library's folder tree.

#include "library/scan/scan.h"

#include "base/text.h"
#include "base/thread.h"
#include "library/db/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tavro_core::library::scan {
namespace {

// Files are stated by this many threads at most, each taking runs of this
// many files: a walk is mostly waiting on one stat after another.
constexpr std::size_t kStatThreads = 8;
constexpr std::size_t kStatRun = 256;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::optional<std::string> real_path(const std::filesystem::path& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// An audio file the listing found, stated after the walk: its folder (an
// index into the folders walked) and its relative path, whose last
// `name_size` bytes are its name.
struct FoundFile {
  std::uint32_t folder = 0;
  std::uint32_t name_size = 0;
  std::string rel;
};

struct Found {
  std::vector<std::filesystem::path> folders;
  std::vector<FoundFile> files;

  std::filesystem::path path_of(const FoundFile& f) const {
    return folders[f.folder] / std::string_view(f.rel).substr(f.rel.size() - f.name_size);
  }
};

// Whether an entry the listing did not call a plain file is one after all:
// a regular file, and, with `inside_root`, one whose real path lies within it.
bool regular_inside(const std::filesystem::path& path, const struct stat& st,
                    const std::optional<std::filesystem::path>& inside_root) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!inside_root) return true;
  const auto canonical = real_path(path);
  return canonical && is_within(*canonical, *inside_root);
}

// The walk of one folder. `canonical` is its canonical path when the caller
// knows it: a folder listed as one (not reached through a link) inside a
// folder of known canonical path is that path and its name, with no link
// to resolve.
void walk(ScanTables& tables, const std::filesystem::path& folder, std::string_view rel,
          std::optional<std::string> canonical, const std::atomic<bool>& stop, Found& found) {
  if (stop.load(std::memory_order_relaxed)) return;

  if (!canonical) canonical = real_path(folder);
  if (tables.inside_root) {
    // Without a canonical path there is no telling where a link leads.
    if (!canonical || !is_within(*canonical, *tables.inside_root)) {
      ++tables.skipped;
      return;
    }
  }
  if (canonical && !tables.visited.insert(*canonical).second) return;

  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) {
    tables.unreadable_folders.emplace_back(rel);
    return;
  }
  const auto folder_index = static_cast<std::uint32_t>(found.folders.size());
  found.folders.push_back(folder);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A failing read cannot be stepped past; what was listed so far counts.
      if (errno != 0) tables.unreadable_folders.emplace_back(rel);
      break;
    }
    const std::string_view name(entry->d_name);
    if (!text::is_valid_utf8(name)) {
      ++tables.skipped;
      continue;
    }
    // Hidden files and folders, "." and "..", and uploads still being written.
    if (name.starts_with('.')) continue;

    std::string child_rel;
    if (!rel.empty()) {
      child_rel.reserve(rel.size() + 1 + name.size());
      child_rel.append(rel).push_back('/');
    }
    child_rel.append(name);

    // The listing's own type spares a stat for plain files and folders; links
    // and unknown types are looked through.
    bool is_folder = entry->d_type == DT_DIR;
    bool looked_through = false;
    struct stat st {};
    if (entry->d_type != DT_DIR && entry->d_type != DT_REG) {
      looked_through = ::stat((folder / name).c_str(), &st) == 0;
      is_folder = looked_through && S_ISDIR(st.st_mode);
    }
    if (is_folder) {
      std::optional<std::string> child_canonical;
      if (entry->d_type == DT_DIR && canonical) {
        child_canonical = *canonical == "/" ? std::string("/") : *canonical + '/';
        child_canonical->append(name);
      }
      walk(tables, folder / name, child_rel, std::move(child_canonical), stop, found);
      if (stop.load(std::memory_order_relaxed)) return;
    } else if (is_audio_file(std::filesystem::path(name))) {  // the extension is the name's
      if (looked_through && !regular_inside(folder / name, st, tables.inside_root)) {
        // A pipe or device would read as an empty song, and a link out of
        // a server library would show any file the server can read.
        ++tables.skipped;
        continue;
      }
      found.files.push_back(FoundFile{folder_index, static_cast<std::uint32_t>(name.size()), std::move(child_rel)});
    }
  }
}

// Records an audio file, or counts it as unstatable so its row is kept.
void add_file(ScanTables& tables, FoundFile& file, std::optional<FileEntry> entry) {
  if (entry) {
    tables.files.insert_or_assign(std::move(file.rel), std::move(*entry));
  } else {
    ++tables.skipped;
    tables.unstatable_files.insert(std::move(file.rel));
  }
}

// The details of every file found, by threads when there are many; in the
// order found. A stop leaves the files not stated yet out.
std::vector<std::optional<FileEntry>> stat_files(const Found& found, const std::atomic<bool>& stop,
                                                 std::size_t& stated) {
  const std::size_t n = found.files.size();
  std::vector<std::optional<FileEntry>> entries(n);
  std::atomic<std::size_t> next{0};
  std::vector<std::atomic<bool>> done((n + kStatRun - 1) / kStatRun);
  const auto work = [&] {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t run = next.fetch_add(1, std::memory_order_relaxed);
      if (run >= done.size()) return;
      const std::size_t last = std::min(n, (run + 1) * kStatRun);
      for (std::size_t i = run * kStatRun; i < last; ++i) entries[i] = file_entry(found.path_of(found.files[i]));
      done[run].store(true, std::memory_order_release);
    }
  };
  {
    std::vector<base::NamedThread> threads;
    // This thread works too, so threads that cannot start only cost time.
    const std::size_t helpers = done.size() > 1 ? std::min(kStatThreads, done.size()) - 1 : 0;
    for (std::size_t i = 0; i < helpers; ++i) {
      if (auto t = base::NamedThread::start("tavro-scan", work)) threads.push_back(std::move(*t));
    }
    work();
  }  // joins
  // The files up to the first run not stated (after a stop) count.
  stated = 0;
  while (stated < done.size() && done[stated].load(std::memory_order_acquire)) ++stated;
  stated = std::min(n, stated * kStatRun);
  return entries;
}

}  // namespace

ScanTables new_scan_tables() { return ScanTables{}; }

void walk_folder(ScanTables& tables, const std::filesystem::path& folder, std::string_view rel,
                 const std::atomic<bool>& stop) {
  Found found;
  walk(tables, folder, rel, std::nullopt, stop, found);
  std::size_t stated = 0;
  auto entries = stat_files(found, stop, stated);
  tables.files.reserve(tables.files.size() + stated);
  for (std::size_t i = 0; i < stated; ++i) add_file(tables, found.files[i], std::move(entries[i]));
}

bool is_under(std::string_view rel_path, std::string_view folder) {
  if (folder.empty()) return true;
  return rel_path.size() > folder.size() && rel_path.starts_with(folder) && rel_path[folder.size()] == '/';
}

std::string_view folder_of(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

}  // namespace tavro_core::library::scan
