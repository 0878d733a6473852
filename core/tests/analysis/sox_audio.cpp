/*
 * Builds and reads audio fixtures by running sox and ffmpeg as shell commands and checking their
 * exit status. Intermediate files are put next to the file in question and removed once they have
 * been read or joined. Paths go between single quotes, so they may contain spaces but no single
 * quote.
 */
#include "sox_audio.h"

#include "support/temp_dir.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace tavro_test {

namespace fs = std::filesystem;

bool make_audio(const fs::path& out, std::uint32_t rate, int channels, const std::vector<Segment>& segments,
                const std::string& format_args) {
  const std::string r = std::to_string(rate);
  std::string inputs;
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Named after the output, so case.wav gets case-part0.wav, case-part1.wav and so on, and no
    // part has the name of the output.
    const fs::path part = out.parent_path() / (out.stem().string() + "-part" + std::to_string(i) + ".wav");
    // The rate goes before -n too, or sox synthesises at 48 kHz and resamples.
    std::ostringstream cmd;
    // Parts are 32-bit float so that very quiet segments keep their precision. The wanted sample
    // format comes in at the join.
    cmd << "sox -r " << r << " -n -c " << channels << " -e floating-point -b 32 '" << part.string() << "' synth "
        << segments[i].secs << " " << segments[i].synth << " gain " << segments[i].gain_db;
    if (run(cmd.str()) != 0) return false;
    inputs += " '" + part.string() + "'";
    parts.push_back(part);
  }
  // Given several inputs, sox joins them in order. The format arguments stand just before the
  // output name, so they apply to the output and not to the parts.
  const bool ok = run("sox" + inputs + " " + format_args + " '" + out.string() + "'") == 0;
  for (const fs::path& part : parts) fs::remove(part);
  return ok;
}

// Returns an empty vector when sox fails, so callers see a missing signal and not an error.
std::vector<float> read_samples(const fs::path& file) {
  const fs::path raw = file.parent_path() / (file.filename().string() + ".f32");
  std::vector<float> samples;
  if (run("sox '" + file.string() + "' -t raw -e floating-point -b 32 '" + raw.string() + "'") != 0) return samples;
  const std::string bytes = read_file(raw);
  fs::remove(raw);
  samples.resize(bytes.size() / sizeof(float));
  // Copied as bytes, since a string's storage can't be read as floats directly.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::optional<FfmpegLoudness> ffmpeg_loudness(const fs::path& file) {
  const fs::path log = file.parent_path() / (file.filename().string() + ".ebur128");
  // The filter reports on stderr, hence the redirect, and framelog=verbose keeps its line per
  // frame out of the default log.
  if (run("ffmpeg -nostdin -hide_banner -nostats -i '" + file.string() +
          "' -af ebur128=peak=sample:framelog=verbose -f null - 2> '" + log.string() + "'") != 0) {
    return std::nullopt;
  }
  const std::string text = read_file(log);
  fs::remove(log);
  // The summary comes last: "I: -23.0 LUFS" and, under "Sample peak:", "Peak: -20.0 dBFS".
  const std::regex integrated(R"(I:\s+(-?[0-9.]+|-inf) LUFS)");
  const std::regex peak(R"(Peak:\s+(-?[0-9.]+|-inf) dBFS)");
  std::smatch m;
  std::optional<FfmpegLoudness> result;
  std::string::const_iterator from = text.begin();
  double lufs = 0;
  bool found = false;
  // Goes on to the last match, as the summary ends the log. The search for the peak then starts
  // behind it and can't pick up anything earlier.
  while (std::regex_search(from, text.end(), m, integrated)) {
    lufs = std::stod(m[1].str());
    found = true;
    from = m[0].second;
  }
  if (!found || !std::regex_search(from, text.end(), m, peak)) return std::nullopt;
  // stod also reads "-inf", so silence comes back as minus infinity.
  return FfmpegLoudness{lufs, std::stod(m[1].str())};
}

}  // namespace tavro_test
