/*
 * Checks which log records get through, when they are formatted and what text comes out. The
 * fixture's sink copies records into a vector, and passing a null sink hands them to the console
 * logger, whose stderr output the tests capture. Level, sink and raw-terminal mode outlive a
 * single test, so the fixture sets the level and sink before each test and resets all three
 * afterwards.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts how often it is formatted.
struct Counted {
  // A pointer, because format() sees a const object and copies must share one count.
  int* formatted;
};

}  // namespace

// Has to stand before the first log call that formats a Counted, as a template can't be
// specialised after it has been instantiated. Parsing of the format spec is inherited from the int
// formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <typename FormatContext>
  auto format(const Counted& c, FormatContext& ctx) const {
    // Counts first and prints the new count, so the first formatting yields "1".
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace tavro_core::log {
namespace {

struct Record {
  Level level;
  std::string target;
  std::string message;
  // Lets a test compare whole vectors, and with them the order of delivery.
  bool operator==(const Record&) const = default;
};

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    set_max_level(Level::Info);
    // Both views are copied, as the text behind them need not outlive the call.
    set_sink([this](Level level, std::string_view target, std::string_view message) {
      records.push_back({level, std::string(target), std::string(message)});
    });
  }
  // The sink captures this, so it must go before the fixture does; a later record would otherwise
  // be pushed into a destroyed vector.
  void TearDown() override {
    set_sink(nullptr);
    set_max_level(Level::Info);
    set_raw_terminal(false);
  }

  std::vector<Record> records;
};

TEST_F(Log, DeliversFormattedRecordsUpToTheMaxLevel) {
  error("tavro_core::a", "e {}", 1);
  warn("tavro_core::a", "w {}", "x");
  info("tavro_core::a", "i {:.1f}", 2.5);
  debug("tavro_core::a", "d");
  // A new level counts from the next call on: "d" was dropped at Info, "d2" passes at Debug, and
  // "w2" is dropped at Error. Five of the seven calls arrive.
  set_max_level(Level::Debug);
  debug("tavro_core::a", "d2");
  set_max_level(Level::Error);
  warn("tavro_core::a", "w2");
  error("tavro_core::a", "e2");
  const std::vector<Record> expected = {
      {Level::Error, "tavro_core::a", "e 1"}, {Level::Warn, "tavro_core::a", "w x"},
      {Level::Info, "tavro_core::a", "i 2.5"}, {Level::Debug, "tavro_core::a", "d2"},
      {Level::Error, "tavro_core::a", "e2"},
  };
  EXPECT_EQ(records, expected);
}

TEST_F(Log, DisabledRecordsAreNotFormatted) {
  int formatted = 0;
  debug("tavro_core::a", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(records.empty());
  info("tavro_core::a", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "1");

  // The console logger drops other libraries' records before formatting too.
  set_sink(nullptr);
  ::testing::internal::CaptureStderr();
  error("sqlx::pool", "{}", Counted{&formatted});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(formatted, 1);
}

TEST_F(Log, ConsoleShowsOnlyThisProgramsTargets) {
  set_sink(nullptr);
  EXPECT_TRUE(enabled(Level::Info, "tavro_core::library"));
  EXPECT_TRUE(enabled(Level::Error, "tavro"));
  EXPECT_FALSE(enabled(Level::Error, "hyper"));
  // The target is one of ours, but the level is still Info from SetUp; the console needs both to
  // match.
  EXPECT_FALSE(enabled(Level::Debug, "tavro_core::library"));

  ::testing::internal::CaptureStderr();
  error("tavro_core::library", "cannot open {}", "x.db");
  info("other::crate", "hidden");
  // Changes the line ending of later records only: the first captured line ends in \n, the second
  // in \r\n, since a raw terminal doesn't return to the first column on a bare \n.
  set_raw_terminal(true);
  warn("tavro::cli", "raw");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR tavro_core::library: cannot open x.db\nWARN tavro::cli: raw\r\n");

  // A sink of our own sees every target.
  set_sink([this](Level level, std::string_view target, std::string_view message) {
    records.push_back({level, std::string(target), std::string(message)});
  });
  EXPECT_TRUE(enabled(Level::Info, "other::crate"));
  info("other::crate", "seen");
  EXPECT_EQ(records, (std::vector<Record>{{Level::Info, "other::crate", "seen"}}));
}

TEST_F(Log, MessagesCannotCarryControlCharacters) {
  // The control characters arrive through an argument, so escaping must cover the formatted text.
  // Only the ESC byte is replaced; "[2J" stays as ordinary characters.
  info("tavro_core::scan", "tag {}", "a\nb\x1B[2J");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "tag a\\nb\\u{1b}[2J");
}

TEST_F(Log, ABadFormatIsReportedNotThrown) {
  // Two placeholders but one argument: the fault shows only at run time, and the record is still
  // delivered with the error as its message.
  vlog(Level::Error, "tavro_core::a", "{} {}", fmt::make_format_args(1));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(records[0].message.starts_with("<bad log format: ")) << records[0].message;
}

}  // namespace
}  // namespace tavro_core::log
