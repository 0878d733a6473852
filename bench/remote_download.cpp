// Downloading one large song from a running `tavro serve` through the remote
// client into a song cache folder, against `curl` fetching the same song to
// the same disk in the same run, with the client's resident memory growth.
// Started by bench/download_load.sh, which runs the server and sets
// TAVRO_BENCH_URL, TAVRO_BENCH_KEY, TAVRO_BENCH_SONG, TAVRO_BENCH_SIZE and
// TAVRO_BENCH_DIR.

#include "cache/song_cache.h"
#include "remote/client.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tavro_core;

struct Setup {
  std::string url, key, song;
  std::uint64_t size = 0;
  fs::path dir;
};

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::optional<Setup> setup() {
  const char* url = env("TAVRO_BENCH_URL");
  const char* key = env("TAVRO_BENCH_KEY");
  const char* song = env("TAVRO_BENCH_SONG");
  const char* size = env("TAVRO_BENCH_SIZE");
  const char* dir = env("TAVRO_BENCH_DIR");
  if (!url || !key || !song || !size || !dir) return std::nullopt;
  return Setup{url, key, song, std::stoull(size), dir};
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double client_seconds = 0, curl_seconds = 0, curl_synced_seconds = 0, stream_seconds = 0;
std::uint64_t client_bytes = 0, curl_bytes = 0, curl_synced_bytes = 0, stream_bytes = 0;
double growth_mib = 0;

void BM_RemoteClientDownload(benchmark::State& state) {
  const auto s = setup();
  auto client = remote::RemoteClient::create({"bench", s->url, s->key, std::nullopt});
  if (!client) {
    state.SkipWithError(remote::to_string(client.error()).c_str());
    return;
  }
  auto cache = cache::validate_folder(s->dir / "cache", {});  // made by the first download
  if (!cache) {
    state.SkipWithError(cache::to_string(cache.error()).c_str());
    return;
  }
  const fs::path target = s->dir / "cache/Album/long.wav";
  // A first call sets up the connection and the allocator's arenas.
  (void)client->ping();
  reset_peak();
  const std::uint64_t base_kib = status_kib("VmRSS");
  for (auto _ : state) {
    fs::remove(target);
    const auto start = std::chrono::steady_clock::now();
    const auto got = client->download(s->song, s->size, remote::unsized_download_limit, *cache, target, [] { return false; });
    client_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      state.SkipWithError(remote::to_string(got.error()).c_str());
      return;
    }
    client_bytes += *got;
  }
  growth_mib = static_cast<double>(status_kib("VmHWM") - base_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(client_bytes));
  state.counters["rss_growth_MiB"] = growth_mib;
}

// The client's transfer alone: the same request and 64 KiB pieces written
// to a file, left to the kernel's writeback as curl leaves its file.
void BM_RemoteClientTransfer(benchmark::State& state) {
  const auto s = setup();
  auto client = remote::RemoteClient::create({"bench", s->url, s->key, std::nullopt});
  const fs::path target = s->dir / "transfer.wav";
  char piece[64 * 1024];
  for (auto _ : state) {
    fs::remove(target);
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto answer = client->send(client->request("download", {{"id", s->song}}));
    if (fd < 0 || !answer) {
      state.SkipWithError("the transfer did not start");
      return;
    }
    for (;;) {
      auto got = answer->read(piece);
      if (!got || *got == 0) break;
      if (::write(fd, piece, *got) != static_cast<ssize_t>(*got)) break;
      stream_bytes += *got;
    }
    ::close(fd);
    stream_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream_bytes));
}

// curl alone leaves the file to the kernel's writeback; with `synced` the
// file is flushed to the disk afterwards, as the client does before it
// gives a download its name.
void curl_download(benchmark::State& state, bool synced, double& seconds, std::uint64_t& bytes) {
  const auto s = setup();
  const fs::path target = s->dir / "curl.wav";
  const std::string command = "curl -s -f -o '" + target.string() + "' '" + s->url +
                              "/rest/download?apiKey=" + s->key + "&v=1.16.1&c=tavro&f=json&id=" + s->song + "'";
  for (auto _ : state) {
    fs::remove(target);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    if (synced) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        state.SkipWithError("cannot flush curl's file");
        return;
      }
      ::close(fd);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += fs::file_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_CurlDownload(benchmark::State& state) { curl_download(state, false, curl_seconds, curl_bytes); }
void BM_CurlDownloadFlushed(benchmark::State& state) {
  curl_download(state, true, curl_synced_seconds, curl_synced_bytes);
}

BENCHMARK(BM_CurlDownload)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownloadFlushed)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteClientTransfer)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteClientDownload)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!setup()) {
    std::puts("bench_remote_download needs a running server: use bench/download_load.sh");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (client_seconds > 0 && curl_seconds > 0) {
    const double client_rate = static_cast<double>(client_bytes) / client_seconds / 1048576.0;
    const double curl_rate = static_cast<double>(curl_bytes) / curl_seconds / 1048576.0;
    const double synced_rate = static_cast<double>(curl_synced_bytes) / curl_synced_seconds / 1048576.0;
    std::printf("client %.0f MiB/s (flushed to the disk), curl %.0f MiB/s, client/curl %.2f (target 0.80 or more)\n",
                client_rate, curl_rate, client_rate / curl_rate);
    std::printf("client transfer alone (file not flushed) %.0f MiB/s, transfer/curl %.2f\n",
                static_cast<double>(stream_bytes) / stream_seconds / 1048576.0,
                static_cast<double>(stream_bytes) / stream_seconds / 1048576.0 / curl_rate);
    std::printf("curl with its file flushed too %.0f MiB/s, client/flushed curl %.2f\n", synced_rate,
                client_rate / synced_rate);
    std::printf("client resident memory growth %.1f MiB (target under 16 MiB)\n", growth_mib);
  }
  return 0;
}
