#pragma once
// Five-minute audio files for the benchmarks, made with sox and ffmpeg in a
// temporary folder on first use and removed at exit: a 44.1 kHz and a 48 kHz
// original ("long44.wav", "long48.wav") and one file per format encoded from
// them.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

namespace bench {

inline constexpr double kLongSeconds = 300;

struct Format {
  const char* name;
  const char* file;
  const char* source;  // "long44.wav" or "long48.wav"
  const char* encode;  // ffmpeg's output options
};

inline int shell(const std::string& command) { return std::system(command.c_str()); }

class LongFiles {
 public:
  // `synth` is what follows "synth 300" in the sox command of the originals.
  LongFiles(std::span<const Format> formats, const std::string& synth) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::fprintf(stderr, "making 5-minute files in %s ...\n", dir_.c_str());
    for (const auto& [rate, name] : {std::pair{"44100", "long44.wav"}, std::pair{"48000", "long48.wav"}}) {
      if (shell(std::string("sox -r ") + rate + " -n -c 2 -b 16 '" + (dir_ / name).string() + "' synth 300 " +
                synth) != 0) {
        return;
      }
    }
    for (const Format& f : formats) {
      if (shell("ffmpeg -nostdin -v error -y -i '" + (dir_ / f.source).string() + "' " + f.encode + " '" +
                (dir_ / f.file).string() + "'") != 0) {
        return;
      }
    }
    ok_ = true;
  }
  LongFiles(const LongFiles&) = delete;
  LongFiles& operator=(const LongFiles&) = delete;
  ~LongFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace bench
