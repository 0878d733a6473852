// Sign-in costs: a password check (Argon2id at the account parameters), the
// same check for a name that is no user (it must cost the same), a repeat
// sign-in through the login cache, and a device-key check (SHA-256 and one
// indexed look-up; it must stay well under a millisecond).

#include "library/db/db.h"
#include "library/db/users.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace users = tavro_core::library::users;

class ScratchDb {
 public:
  ScratchDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    auto opened = tavro_core::library::open_db(folder_ / "library.db");
    if (!opened) std::abort();
    db = std::move(opened->db);
    if (!users::set_password(db, "ann", "a password of some length")) std::abort();
  }
  ~ScratchDb() {
    db = {};
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  tavro_core::library::LibraryDb db;

 private:
  std::filesystem::path folder_;
};

void BM_PasswordCheck(benchmark::State& state) {
  ScratchDb s;
  for (auto _ : state) {
    auto ok = users::verify_password(s.db, "ann", "a password of some length");
    if (!ok || !*ok) state.SkipWithError("check failed");
  }
}
BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond);

void BM_PasswordCheckUnknownName(benchmark::State& state) {
  ScratchDb s;
  for (auto _ : state) {
    auto ok = users::verify_password(s.db, "nobody", "a password of some length");
    if (!ok || *ok) state.SkipWithError("check failed");
  }
}
BENCHMARK(BM_PasswordCheckUnknownName)->Unit(benchmark::kMillisecond);

void BM_CachedLogin(benchmark::State& state) {
  ScratchDb s;
  auto cache = users::new_login_cache(std::chrono::seconds(300));
  for (auto _ : state) {
    auto ok = users::login_cached(cache, s.db, "ann", "a password of some length");
    if (!ok || !*ok) state.SkipWithError("check failed");
  }
}
BENCHMARK(BM_CachedLogin)->Unit(benchmark::kMicrosecond);

void BM_KeyCheck(benchmark::State& state) {
  ScratchDb s;
  auto key = users::create_key(s.db, "ann", "phone");
  if (!key) std::abort();
  // A few hundred other keys, so the look-up goes through a real index.
  for (int i = 0; i < 300; ++i) {
    if (!users::create_key(s.db, "user" + std::to_string(i % 30), "device")) std::abort();
  }
  for (auto _ : state) {
    auto found = users::verify_key(s.db, key->key);
    if (!found || !*found) state.SkipWithError("check failed");
  }
}
BENCHMARK(BM_KeyCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
