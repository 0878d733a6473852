#include "music_fixture.h"
#include "stand_in.h"

#include "cache/song_cache.h"
#include "remote/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>

namespace tavro_test {
namespace {

namespace fs = std::filesystem;
using tavro_core::remote::RemoteErrorKind;

// A body that never ends, under a declared length no song has.
class Endless : public tavro::server::BodySource {
 public:
  explicit Endless(std::atomic<std::uint64_t>& sent) : sent_(sent) {}
  // Fills whatever buffer it is given and reports no error, so stopping is left to the receiving
  // side.
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    std::memset(buffer.data(), 'x', buffer.size());
    sent_ += buffer.size();
    return buffer.size();
  }

 private:
  std::atomic<std::uint64_t>& sent_;
};

TEST(RemoteDownloadBound, AnEndlessSongStopsAtTheCacheLimitAndLeavesNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "cache");
  auto cache = tavro_core::cache::validate_folder(tmp / "cache", {});
  ASSERT_TRUE(cache);
  const fs::path song = tmp / "cache/Artist/Album/01.flac";
  std::atomic<std::uint64_t> sent{0};
  StandIn stand_in;
  stand_in.answer([&](const tavro::server::Request&) {
    tavro::server::Response r;
    r.content_type = "audio/flac";
    r.stream = std::make_shared<Endless>(sent);
    r.stream_length = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return r;
  });
  const auto client = stand_in.client();
  // 3 * 1024 * 1024 is the 3145728 that both messages quote.
  constexpr std::uint64_t limit = 3 * 1024 * 1024;

  // The listing's size is what the server declared: beyond the cache, it is
  // refused without asking.
  const auto declared = client.download("s1", std::numeric_limits<std::int64_t>::max(), limit, *cache, song,
                                        [] { return false; });
  ASSERT_FALSE(declared);
  EXPECT_EQ(tavro_core::remote::to_string(declared.error()),
            "the server's answer was not understood: 9223372036854775807 bytes are more than the song cache holds "
            "(3145728 bytes)");
  EXPECT_TRUE(stand_in.requests().empty());

  // No declared size: the body is cut off at the cache's limit.
  const auto endless = client.download("s1", 0, limit, *cache, song, [] { return false; });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, RemoteErrorKind::NotUnderstood);
  EXPECT_EQ(tavro_core::remote::to_string(endless.error()),
            "the server's answer was not understood: more than the song cache holds (3145728 bytes)");
  EXPECT_FALSE(fs::exists(song));
  EXPECT_FALSE(has_part_files(tmp / "cache"));
  // The first call sent nothing, so this one request is the second call's, made without a retry.
  EXPECT_EQ(stand_in.requests().size(), 1u);
}

}  // namespace
}  // namespace tavro_test
