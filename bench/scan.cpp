// Scanning a music folder of 10,000 small tagged files (or TAVRO_BENCH_FILES,
// rounded to a hundred): the first scan into
// an empty index (files per second), the re-scan of the unchanged tree, and
// the peak memory of the process.
//
// The tree is generated in a temporary folder that is removed at exit: one
// FLAC and one MP3 made by ffmpeg give the audio, and every file gets its own
// tags written byte by byte (a Vorbis comment block, an ID3v2.4 tag), so that
// generating takes a second or two rather than 10,000 encoder runs. The files
// were just written, so they are in the page cache. 100 artists with 8 albums
// of 12 or 13 tracks each, half FLAC, half MP3; every 20th album is a
// compilation without an album artist, filed under "Various Artists" by the
// scan.
//
// Targets on an 8-core machine: first scan at least 6,000 files/s, unchanged
// re-scan under 0.5 s, peak memory under 150 MB.

#include "library/db/libraries.h"
#include "library/scan/scan.h"

#include "sizes.h"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tavro_core;

constexpr int kAlbumsPerArtist = 8;

// 100 artists (10,000 files), or a hundredth of TAVRO_BENCH_FILES.
int artist_count() {
  static const int n = static_cast<int>(std::max(1L, size_from_env("TAVRO_BENCH_FILES", 10'000) / 100));
  return n;
}
int album_count() { return artist_count() * kAlbumsPerArtist; }
// 12 or 13 tracks an album, by turns.
std::uint64_t file_count() { return static_cast<std::uint64_t>(album_count() / 2 * 25 + album_count() % 2 * 12); }

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_scan: {}\n", what);
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) fail("cannot read " + path.string());
  return ss.str();
}

void write_all(const fs::path& path, const std::string& head, const std::string& audio) {
  std::ofstream out(path, std::ios::binary);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
  if (!out) fail("cannot write " + path.string());
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}
std::string be24(std::uint32_t v) {
  return {static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}
std::string syncsafe(std::uint32_t v) {
  return {static_cast<char>(v >> 21 & 0x7f), static_cast<char>(v >> 14 & 0x7f), static_cast<char>(v >> 7 & 0x7f),
          static_cast<char>(v & 0x7f)};
}

struct Tags {
  std::string title, artist, album, album_artist, genre;
  int track = 0;
  int year = 0;
};

// A FLAC file's STREAMINFO block and its frames, to put any tags between.
struct FlacParts {
  std::string streaminfo;  // the block with its header
  std::string frames;
};

FlacParts split_flac(const std::string& file) {
  if (file.compare(0, 4, "fLaC") != 0) fail("the base FLAC is not FLAC");
  FlacParts parts;
  std::size_t pos = 4;
  for (bool last = false; !last;) {
    if (pos + 4 > file.size()) fail("the base FLAC ends in its metadata");
    const auto type = static_cast<unsigned char>(file[pos]) & 0x7f;
    last = (static_cast<unsigned char>(file[pos]) & 0x80) != 0;
    const std::size_t size = static_cast<unsigned char>(file[pos + 1]) << 16 |
                             static_cast<unsigned char>(file[pos + 2]) << 8 | static_cast<unsigned char>(file[pos + 3]);
    if (type == 0) parts.streaminfo = file.substr(pos, 4 + size);
    pos += 4 + size;
  }
  parts.streaminfo[0] = 0;  // no longer the last block
  parts.frames = file.substr(pos);
  return parts;
}

std::string flac_head(const FlacParts& base, const Tags& t) {
  std::vector<std::string> comments = {"TITLE=" + t.title,   "ARTIST=" + t.artist,
                                       "ALBUM=" + t.album,   "TRACKNUMBER=" + std::to_string(t.track),
                                       "GENRE=" + t.genre,   "DATE=" + std::to_string(t.year)};
  if (!t.album_artist.empty()) comments.push_back("ALBUMARTIST=" + t.album_artist);
  std::string body = le32(5) + "bench" + le32(static_cast<std::uint32_t>(comments.size()));
  for (const auto& c : comments) body += le32(static_cast<std::uint32_t>(c.size())) + c;
  return "fLaC" + base.streaminfo + static_cast<char>(0x84) + be24(static_cast<std::uint32_t>(body.size())) + body;
}

std::string id3_frame(const char* id, const std::string& text) {
  const std::string body = '\x03' + text;  // UTF-8
  return std::string(id) + syncsafe(static_cast<std::uint32_t>(body.size())) + std::string(2, '\0') + body;
}

std::string id3_head(const Tags& t) {
  std::string frames = id3_frame("TIT2", t.title) + id3_frame("TPE1", t.artist) + id3_frame("TALB", t.album) +
                       id3_frame("TRCK", std::to_string(t.track)) + id3_frame("TCON", t.genre) +
                       id3_frame("TDRC", std::to_string(t.year));
  if (!t.album_artist.empty()) frames += id3_frame("TPE2", t.album_artist);
  return std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<std::uint32_t>(frames.size())) + frames;
}

// MPEG frames without any tag around them.
std::string mp3_frames(const std::string& file) {
  std::size_t begin = 0;
  if (file.compare(0, 3, "ID3") == 0 && file.size() > 10) {
    const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(file[i])); };
    begin = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
  }
  std::size_t end = file.size();
  if (end >= begin + 128 && file.compare(end - 128, 3, "TAG") == 0) end -= 128;
  return file.substr(begin, end - begin);
}

// The generated tree and its library database, removed at exit.
class Tree {
 public:
  static Tree& get() {
    static Tree tree;
    return tree;
  }
  ~Tree() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  const fs::path& music() const { return music_; }
  double generate_seconds() const { return generate_seconds_; }

  // A new, empty database with the music folder as its one library.
  std::pair<library::LibraryDb, std::int64_t> fresh_db(const std::string& name) const {
    const fs::path path = dir_ / name;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(path.string() + suffix, ec);
    }
    auto opened = library::open_db(path);
    if (!opened) fail(to_string(opened.error()));
    auto libs = library::sync_local_libraries(opened->db, library::UserId::LOCAL, std::span(&music_, 1));
    if (!libs || libs->size() != 1) fail("cannot add the music folder");
    return {std::move(opened->db), libs->front().id};
  }

 private:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "tavro-bench-scan-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    dir_ = pattern;
    music_ = dir_ / "music";
    const auto started = std::chrono::steady_clock::now();
    const std::string d = dir_.string() + "/";
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=0.1 -ac 1 "
                                "-ar 22050 -map_metadata -1 -fflags +bitexact " + d + "base.flac "
                                "-map_metadata -1 -id3v2_version 0 -write_id3v1 0 -write_xing 0 -b:a 32k " + d +
                                "base.mp3";
    if (std::system(command.c_str()) != 0) fail("ffmpeg failed: " + command);
    generate(split_flac(read_all(dir_ / "base.flac")), mp3_frames(read_all(dir_ / "base.mp3")));
    generate_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  void generate(const FlacParts& flac, const std::string& mp3) {
    static const char* kGenres[] = {"Rock", "Jazz", "Pop", "Classical", "Electronic", "Folk"};
    std::uint64_t files = 0;
    const int artists = artist_count();
    for (int a = 0; a < artists; ++a) {
      const std::string artist = fmt::format("Artist {:03}", a);
      for (int k = 0; k < kAlbumsPerArtist; ++k) {
        const int album_no = a * kAlbumsPerArtist + k;
        const bool compilation = album_no % 20 == 0;
        const bool use_flac = album_no % 2 == 0;
        const std::string album = fmt::format("Album {:03}", album_no);
        const fs::path folder = music_ / (compilation ? "Compilations" : artist) / album;
        fs::create_directories(folder);
        const int tracks = 12 + album_no % 2;
        for (int t = 1; t <= tracks; ++t) {
          Tags tags;
          tags.title = fmt::format("Song {} of {}", t, album);
          tags.artist = compilation ? fmt::format("Guest {:03}", (album_no + t * 7) % artists) : artist;
          tags.album = album;
          tags.genre = kGenres[album_no % 6];
          tags.track = t;
          tags.year = 1960 + album_no % 60;
          const fs::path file = folder / fmt::format("{:02} Song {}.{}", t, t, use_flac ? "flac" : "mp3");
          if (use_flac) {
            write_all(file, flac_head(flac, tags), flac.frames);
          } else {
            write_all(file, id3_head(tags), mp3);
          }
          ++files;
        }
      }
    }
    if (files != file_count()) fail(fmt::format("made {} files, not {}", files, file_count()));
  }

  fs::path dir_;
  fs::path music_;
  double generate_seconds_ = 0;
};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Summary {
  double best_first_files_per_s = 0;
  double best_rescan_s = 0;
} summary;

library::scan::ScanReport scan_once(library::LibraryDb& db, std::int64_t library_id, double& seconds) {
  std::atomic<bool> stop{false};
  library::scan::ScanReport report;
  const auto started = std::chrono::steady_clock::now();
  auto status = library::scan::scan_library(db, library_id, Tree::get().music(), stop, report, {});
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!status) fail("scan failed: " + to_string(status.error()));
  return report;
}

void first_scan(benchmark::State& state) {
  Tree& tree = Tree::get();
  for (auto _ : state) {
    auto [db, library_id] = tree.fresh_db("first.db");
    double seconds = 0;
    const auto report = scan_once(db, library_id, seconds);
    if (report.added != file_count() || report.untagged != 0) {
      fail(fmt::format("first scan added {} and found {} untagged", report.added, report.untagged));
    }
    state.SetIterationTime(seconds);
    const double rate = static_cast<double>(file_count()) / seconds;
    if (rate > summary.best_first_files_per_s) summary.best_first_files_per_s = rate;
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(file_count() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peak_rss_mb();
}

std::int64_t count(library::LibraryDb& db, const char* sql) {
  auto stmt = db.prepare_uncached(sql);
  if (!stmt) fail(to_string(stmt.error()));
  auto row = stmt->step();
  if (!row || !*row) fail(std::string("no answer to ") + sql);
  auto n = stmt->i64(0);
  if (!n) fail(to_string(n.error()));
  return *n;
}

// The rows must come from the tags (the file names say less), and the
// compilations (every 20th album) must be filed together.
void check_rows(library::LibraryDb& db) {
  const auto tagged = count(db, "SELECT count(*) FROM tracks WHERE title LIKE 'Song % of Album %' AND year IS NOT NULL");
  const auto various = count(db, "SELECT count(*) FROM tracks WHERE group_artist = 'Various Artists'");
  // Every 20th album, from the first, has 12 tracks.
  const std::int64_t compiled = (album_count() + 19) / 20 * 12;
  if (tagged != static_cast<std::int64_t>(file_count()) || various != compiled) {
    fail(fmt::format("{} rows named from their tags, {} filed under Various Artists", tagged, various));
  }
}

void unchanged_rescan(benchmark::State& state) {
  Tree& tree = Tree::get();
  auto [db, library_id] = tree.fresh_db("rescan.db");
  double seconds = 0;
  scan_once(db, library_id, seconds);
  check_rows(db);
  for (auto _ : state) {
    const auto report = scan_once(db, library_id, seconds);
    if (report.unchanged != file_count() || report.added + report.updated + report.removed != 0) {
      fail(fmt::format("re-scan: {} unchanged, {} read, {} removed", report.unchanged,
                       report.added + report.updated, report.removed));
    }
    state.SetIterationTime(seconds);
    if (summary.best_rescan_s == 0 || seconds < summary.best_rescan_s) summary.best_rescan_s = seconds;
  }
  state.counters["peak_MB"] = peak_rss_mb();
}

BENCHMARK(first_scan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(unchanged_rescan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
  fmt::print(stderr, "generated {} files in {:.2f} s; load average {:.2f} {:.2f} {:.2f}\n", file_count(),
             Tree::get().generate_seconds(), load[0], load[1], load[2]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("first scan (best): {:.0f} files/s (target >= 6000)\n", summary.best_first_files_per_s);
  fmt::print("unchanged re-scan of {} files (best): {:.3f} s (target < 0.5)\n", file_count(), summary.best_rescan_s);
  fmt::print("peak memory: {:.1f} MB (target < 150)\n", peak_rss_mb());
  return 0;
}
