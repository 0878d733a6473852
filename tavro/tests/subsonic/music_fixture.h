#pragma once
// A server over a library made by the tests: tagged files in several
// formats with a folder cover and a compilation, in three libraries: anna's
// own, one shared library that ben is granted, and ben's own. cara is
// configured but sees no library. Each user signs in with a device key.
// Also the checks of answers against the reference schemas.

#include "library/db/db.h"
#include "library/query/query.h"
#include "server/state.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavro_test {

class MusicServer : public ::testing::Test {
 protected:
  void SetUp() override;

  // The envelope of a JSON answer of `user` ("anna", "ben", "cara").
  nlohmann::json call(const std::string& user, const std::string& method, const std::string& query = "");
  // The raw answer, XML unless the query asks for JSON.
  HttpAnswer raw(const std::string& user, const std::string& method, const std::string& query = "");

  // What a method answered: its member `element`, or null on a failed envelope.
  nlohmann::json answer(const std::string& user, const std::string& method, const std::string& query,
                        const std::string& element);
  static nlohmann::json error_of(std::uint32_t code, const std::string& message) {
    return nlohmann::json{{"code", code}, {"message", message}};
  }

  // The first of the server's connections; lock db_mutex() while the server runs.
  tavro_core::library::LibraryDb& db() { return state_.db->at(0).db; }
  std::mutex& db_mutex() { return state_.db->at(0).mutex; }
  tavro_core::library::UserId user_id(const std::string& name);
  // The indexed track with that title (test failure when there is none).
  tavro_core::library::query::Track track(const std::string& title);
  std::string song_id(const std::string& title) { return std::to_string(track(title).id); }

  // Stores a current level for the track, as the levels thread would.
  void store_level(const std::string& title, float gain, std::optional<float> peak);

  TempDir tmp_;
  tavro::server::ServerState state_;
  std::optional<TestServer> server_;
  HttpClient client_;
  std::map<std::string, std::string> keys_;  // user name to device key
};

// The standard error of a schema check that failed, empty when it passed;
// skipped() tells why the checks cannot run on this machine.
class SchemaCheck {
 public:
  explicit SchemaCheck(const std::filesystem::path& scratch) : scratch_(scratch) {}
  static std::optional<std::string> skipped();
  std::string xml(const std::string& answer) const;
  // `schema` relative to the OpenSubsonic description's folder.
  std::string json(const std::string& schema, const std::string& answer) const;

 private:
  std::string check(const std::string& command, const std::string& answer) const;
  std::filesystem::path scratch_;
};

}  // namespace tavro_test
