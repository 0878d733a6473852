// The walk of a library's folder tree.

#include "library/scan.h"

#include "base/text.h"
#include "library/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tavro_core::library::scan {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::optional<std::string> real_path(const std::filesystem::path& folder) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Records an audio file, or counts it as unstatable so its row is kept.
void add_file(ScanTables& tables, const std::filesystem::path& path, std::string rel) {
  if (auto entry = file_entry(path)) {
    tables.files.insert_or_assign(std::move(rel), std::move(*entry));
  } else {
    ++tables.skipped;
    tables.unstatable_files.insert(std::move(rel));
  }
}

// Whether an entry the listing did not call a plain file is one after all:
// a regular file, and, with `inside_root`, one whose real path lies within it.
bool regular_inside(const std::filesystem::path& path, const struct stat& st,
                    const std::optional<std::filesystem::path>& inside_root) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!inside_root) return true;
  const auto canonical = real_path(path);
  return canonical && is_within(*canonical, *inside_root);
}

}  // namespace

ScanTables new_scan_tables() { return ScanTables{}; }

void walk_folder(ScanTables& tables, const std::filesystem::path& folder, std::string_view rel,
                 const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_relaxed)) return;

  const auto canonical = real_path(folder);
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
    const std::filesystem::path child = folder / name;

    // The listing's own type spares a stat for plain files and folders; links
    // and unknown types are looked through.
    bool is_folder = entry->d_type == DT_DIR;
    bool looked_through = false;
    struct stat st {};
    if (entry->d_type != DT_DIR && entry->d_type != DT_REG) {
      looked_through = ::stat(child.c_str(), &st) == 0;
      is_folder = looked_through && S_ISDIR(st.st_mode);
    }
    if (is_folder) {
      walk_folder(tables, child, child_rel, stop);
      if (stop.load(std::memory_order_relaxed)) return;
    } else if (is_audio_file(child)) {
      if (looked_through && !regular_inside(child, st, tables.inside_root)) {
        // A pipe or device would read as an empty song, and a link out of
        // a server library would show any file the server can read.
        ++tables.skipped;
        continue;
      }
      add_file(tables, child, std::move(child_rel));
    }
  }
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
