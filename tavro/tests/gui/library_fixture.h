#pragma once
// A small library for the library pane's tests: tagged files made with
// ffmpeg, scanned into a real library.db, and one mirrored server.
//
//   Ann / First: 01 "One", 02 "Two" (by "Ann feat. Cy"), 03 "Three" (WMA: indexed, never played)
//   Various Artists / Mix: "Mix One" by Ann, "Mix Two" by Bob
//   Bob / Old: "Gone" (WMA only)
//   server "home": Cara / Far: "Far One"

#include "library/db/db.h"
#include "library/db/libraries.h"
#include "library/db/rows.h"
#include "library/mirror/mirror.h"
#include "library/scan/scan.h"
#include "remote/listing.h"
#include "support/audio_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace tavro_test {

struct LibraryFiles {
  std::filesystem::path music;
  std::filesystem::path db;
  std::filesystem::path one, two, three, mix_one, mix_two, gone;
};

inline std::string sh(const std::string& text) { return tavro_test::quoted(std::filesystem::path(text)); }

inline bool tagged(const std::filesystem::path& file, const std::string& title, const std::string& artist,
                   const std::string& album, const std::string& album_artist, int track, bool wma = false) {
  std::filesystem::create_directories(file.parent_path());
  std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.3 ";
  cmd += wma ? "-c:a wmav2 " : "-c:a flac ";
  cmd += "-metadata title=" + sh(title) + " -metadata artist=" + sh(artist) + " -metadata album=" +
         sh(album) + " -metadata track=" + std::to_string(track) + " -metadata date=2001 ";
  if (!album_artist.empty()) cmd += "-metadata album_artist=" + sh(album_artist) + " ";
  return make(cmd + quoted(file));
}

// Makes the files once per folder and scans them into `folder`/library.db.
inline LibraryFiles make_library(const std::filesystem::path& folder, bool mirror = true) {
  namespace lib = tavro_core::library;
  LibraryFiles f;
  f.music = folder / "music";
  f.db = folder / "library.db";
  f.one = f.music / "Ann" / "First" / "01.flac";
  f.two = f.music / "Ann" / "First" / "02.flac";
  f.three = f.music / "Ann" / "First" / "03.wma";
  f.mix_one = f.music / "Mix" / "01.flac";
  f.mix_two = f.music / "Mix" / "02.flac";
  f.gone = f.music / "Bob" / "Old" / "01.wma";
  EXPECT_TRUE(tagged(f.one, "One", "Ann", "First", "", 1));
  EXPECT_TRUE(tagged(f.two, "Two", "Ann feat. Cy", "First", "Ann", 2));
  EXPECT_TRUE(tagged(f.three, "Three", "Ann", "First", "", 3, true));
  EXPECT_TRUE(tagged(f.mix_one, "Mix One", "Ann", "Mix", "Various Artists", 1));
  EXPECT_TRUE(tagged(f.mix_two, "Mix Two", "Bob", "Mix", "Various Artists", 2));
  EXPECT_TRUE(tagged(f.gone, "Gone", "Bob", "Old", "", 1, true));
  auto opened = lib::open_db(f.db);
  EXPECT_TRUE(opened);
  if (!opened) return f;
  auto libs = lib::sync_local_libraries(opened->db, lib::UserId::LOCAL, std::vector<std::filesystem::path>{f.music});
  EXPECT_TRUE(libs && libs->size() == 1);
  if (!libs || libs->empty()) return f;
  const std::atomic<bool> stop{false};
  lib::scan::ScanReport report;
  auto scanned = lib::scan::scan_library(opened->db, libs->front().id, libs->front().root, stop, report, {},
                                         lib::scan::FolderLinks::InsideRoot);
  EXPECT_TRUE(scanned);
  if (mirror) {
    tavro_core::remote::RemoteSong song;
    song.id = "s1";
    song.path = "Cara/Far/01.flac";
    song.title = "Far One";
    song.artist = "Cara";
    song.album = "Far";
    song.size = 100;
    song.format = "flac";
    song.duration_ms = 61000;
    auto counts = opened->db.replace_mirror("home", folder / "mirror-home", std::span(&song, 1));
    EXPECT_TRUE(counts);
  }
  return f;
}

}  // namespace tavro_test
