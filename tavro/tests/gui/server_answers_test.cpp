// The window's arms for the server's answers and for uploads: the radio's
// start and extension, the sound card's profiles, the cache size and cover
// arms, and the upload texts.

#include "gui/actions/uploads.h"
#include "gui/app/app.h"
#include "gui/app/update.h"
#include "gui/messages/message.h"
#include "gui/workers/fetch_answers.h"
#include "gui/workers/upload_worker.h"

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

namespace fs = std::filesystem;
using tavro_core::base::Receiver;

// Holds the far ends of the App's channels in the test itself, so a command that update() sends
// lies unread until the test drains it. A row sets up just the pieces it needs by calling
// with_server() and with_fetch() before the message goes in.
struct Window {
  App app = make_app({}, {});
  std::optional<Receiver<FetchCommand>> fetch;
  std::optional<Receiver<MetaRequest>> meta;

  // The receiver is moved into the member engine because the player keeps the sender: left as a
  // local, the reading end would be gone once the constructor returned.
  Window() {
    auto [tx, rx] = tavro_core::base::channel<tavro_core::engine::EngineCommand>();
    engine = std::move(rx);
    app.player.emplace(tavro_core::engine::EngineHandle(std::move(tx), std::make_shared<tavro_core::engine::SharedStatus>()));
  }
  // A test that skips this call leaves app.fetch.sender as make_app() set it, which is how the "no
  // fetch thread" row is made.
  void with_fetch() {
    auto [tx, rx] = tavro_core::base::channel<FetchCommand>();
    app.fetch.sender = std::move(tx);
    fetch = std::move(rx);
  }
  // The last value is the label, left unset.
  void with_server() { app.servers.push_back({"home", "http://127.0.0.1:9", "key", std::nullopt}); }
  // Drains the channel without blocking, so a second call returns just what was sent in between.
  // Without with_fetch() the optional is empty, the loop never runs and the answer is an empty
  // list.
  std::vector<FetchCommand> fetched() {
    std::vector<FetchCommand> out;
    while (fetch) {
      auto c = fetch->try_recv();
      if (!c) break;
      out.push_back(std::move(*c));
    }
    return out;
  }
  std::vector<fs::path> queue() const {
    std::vector<fs::path> out;
    for (const auto& e : app.player->queue().entries) out.push_back(e.path);
    return out;
  }
  Receiver<tavro_core::engine::EngineCommand> engine;
};

// Builds the answer as a worker would hand it over. No error means success; fresh is true for the
// answer to a start and false for songs that extend a running radio.
Message radio_answer(fs::path seed, std::vector<fs::path> songs, std::optional<std::string> error, bool fresh) {
  auto answer = std::make_shared<RadioAnswer>();
  answer->seed = std::move(seed);
  answer->songs = std::move(songs);
  answer->error = std::move(error);
  answer->fresh = fresh;
  return Message(msg::RadioSongsArrived{answer});
}

TEST(ServerAnswers, StartRadioAsksTheFetchThreadOnlyWithAServer) {
  struct Row {
    const char* name;
    bool server;
    bool fetch;
    std::string status;
    bool sent;
  };
  // A missing server and a missing fetch thread are refused with the same text, so the rows need
  // both flags to tell the two cases apart.
  const std::vector<Row> rows = {
      {"no server", false, true, "Radio needs a server (Settings)", false},
      {"no fetch thread", true, false, "Radio needs a server (Settings)", false},
      {"a server and the thread", true, true, "Starting radio…", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Window w;
    if (row.server) w.with_server();
    if (row.fetch) w.with_fetch();
    // An open card beforehand makes its closing visible; the check below expects that in the
    // refused rows too.
    w.app.sound_card = SoundCard{"/m/a.flac", "A"};
    update(w.app, Message(msg::StartRadio{"/m/a.flac"}));
    EXPECT_EQ(w.app.status_text, row.status);
    EXPECT_EQ(w.app.radio_pending, row.sent);
    EXPECT_FALSE(w.app.sound_card.has_value());
    const auto sent = w.fetched();
    // The size is asserted first because a sent row reads sent[0] next.
    ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
    if (row.sent) {
      const auto& radio = std::get<fetch::Radio>(sent[0]);
      EXPECT_EQ(radio.seed, fs::path("/m/a.flac"));
      // A start names the seed alone: no last song and no queued ones.
      EXPECT_FALSE(radio.last.has_value());
      EXPECT_TRUE(radio.queued.empty());
    }
  }
}

// Songs may come back after the user has moved on, so the answer has to match both the queue's
// name and app.radio_seed. The third row has the right seed but lacks the separator in the name;
// the fourth has a radio's name but another seed.
TEST(ServerAnswers, MoreRadioSongsJoinOnlyTheRadioQueueOfTheirSeed) {
  struct Row {
    const char* name;
    std::optional<std::string> queue_name;
    fs::path seed;
    bool joins;
  };
  const std::vector<Row> rows = {
      {"the radio of that seed", "Radio · Seed", "/m/seed.flac", true},
      {"the queue became a playlist", "Road trip", "/m/seed.flac", false},
      {"a name without the dot", "Radio Seed", "/m/seed.flac", false},
      {"a radio of another seed", "Radio · Other", "/m/other.flac", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Window w;
    // The queue starts with the seed alone, so joined songs show up behind it and dropped ones
    // leave a single entry.
    w.app.player->insert_paths(std::vector<fs::path>{"/m/seed.flac"}, std::nullopt, false);
    w.app.queue_pane.queue_name = row.queue_name;
    w.app.radio_seed = row.seed;
    w.app.radio_pending = true;
    update(w.app, radio_answer("/m/seed.flac", {"/m/x.flac", "/m/y.flac"}, std::nullopt, false));
    // The pending flag goes down in the rows that drop the songs as well, as the request has been
    // answered either way.
    EXPECT_FALSE(w.app.radio_pending);
    const std::vector<fs::path> expected = row.joins ? std::vector<fs::path>{"/m/seed.flac", "/m/x.flac", "/m/y.flac"}
                                                     : std::vector<fs::path>{"/m/seed.flac"};
    EXPECT_EQ(w.queue(), expected);
  }
}

TEST(ServerAnswers, AFailedRadioSaysWhyAndChangesNothingElse) {
  Window w;
  w.app.radio_pending = true;
  // The window puts "Radio: " before the error it was given. The answer is marked fresh, yet the
  // queue stays empty.
  update(w.app, radio_answer("/m/seed.flac", {}, "radio needs a song your server has", true));
  EXPECT_EQ(w.app.status_text, "Radio: radio needs a song your server has");
  EXPECT_FALSE(w.app.radio_pending);
  EXPECT_TRUE(w.queue().empty());
}

TEST(ServerAnswers, ProfilesCacheSizeAndCoversAreTakenIn) {
  Window w;
  auto [tx, rx] = tavro_core::base::channel<MetaRequest>();
  w.app.meta_sender = std::move(tx);
  update(w.app, Message(msg::SoundProfileArrived{"/m/a.flac", std::make_shared<const SoundProfileAnswer>(
                                                                     SoundProfileAnswer{sound::NotAnalysed{}})}));
  ASSERT_TRUE(w.app.profiles.contains("/m/a.flac"));
  EXPECT_TRUE(std::holds_alternative<sound::NotAnalysed>(w.app.profiles.at("/m/a.flac")));
  update(w.app, Message(msg::CacheSize{1234}));
  EXPECT_EQ(w.app.cache_size, 1234u);
  // The message carries a song's path in the cache, and the window reacts by asking the meta
  // channel for the picture of that same path.
  update(w.app, Message(msg::CoverDownloaded{"/cache/home/A/a.flac"}));
  auto asked = rx.try_recv();
  ASSERT_TRUE(asked.has_value());
  // Checked before std::get, which would throw on another kind of request.
  ASSERT_TRUE(std::holds_alternative<meta::Picture>(*asked));
  EXPECT_EQ(std::get<meta::Picture>(*asked).path, fs::path("/cache/home/A/a.flac"));
}

TEST(ServerAnswers, TheSoundCardOpensWithItsTitleAndAsksOnce) {
  Window w;
  w.with_server();
  w.with_fetch();
  // With both tags known the card's title is artist, dash, title; the escaped bytes in the
  // expected text are the UTF-8 form of the long dash.
  w.app.tags["/m/a.flac"].title = "Dawn";
  w.app.tags["/m/a.flac"].artist = "Alpha";
  update(w.app, Message(msg::ShowSoundCard{"/m/a.flac"}));
  ASSERT_TRUE(w.app.sound_card.has_value());
  EXPECT_EQ(w.app.sound_card->title, "Alpha \xE2\x80\x94 Dawn");
  update(w.app, Message(msg::ShowSoundCard{"/m/a.flac"}));
  // Both messages went in before this first drain, so a count of one proves that the second
  // opening sent no request of its own.
  EXPECT_EQ(w.fetched().size(), 1u);
}

TEST(UploadText, TheSummaryLine) {
  struct Row {
    const char* name;
    UploadOutcome outcome;
    std::string text;
  };
  // The values are the failures, the uploaded count, two counts that are reported as one sum, and
  // the stopped flag. In the second row 1 + 2 gives "3 already on the server". Of several failures
  // the first is spelled out and the rest are counted, so three of them end in "(and 2 more)".
  const std::vector<Row> rows = {
      {"nothing", {}, "Upload done"},
      {"three already there", {{}, 0, 1, 2, false}, "Upload done: 3 already on the server"},
      {"one uploaded, three failed",
       {{{"a.flac", "the server answered HTTP 500"}, {"b.flac", "x"}, {"c.flac", "y"}}, 1, 0, 0, false},
       "Upload done: 1 uploaded, a.flac not uploaded: the server answered HTTP 500 (and 2 more)"},
      {"one failure", {{{"a.flac", "refused"}}, 0, 0, 0, false}, "Upload done: a.flac not uploaded: refused"},
      {"stopped", {{}, 2, 0, 0, true}, "Upload stopped: 2 uploaded"},
      {"stopped at once", {{}, 0, 0, 0, true}, "Upload stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(upload_status_text(row.outcome), row.text);
  }
}

// Covers the two refusals in turn: first a file but no server, then a server but an empty pick.
// Neither may leave an upload worker behind.
TEST(UploadText, StartingWithoutAServerOrWithoutFilesSaysSo) {
  Window w;
  start_upload(w.app, {"/m/a.flac"});
  EXPECT_EQ(w.app.status_text, "Connect a server first (Settings)");
  w.with_server();
  update(w.app, Message(msg::UploadPicked{{}}));  // the dialog was cancelled
  EXPECT_EQ(w.app.status_text, "Nothing to upload: no songs Tavro plays there");
  EXPECT_FALSE(w.app.upload_worker.has_value());
}

// Stopping works by number: jobs are numbered from 1, and StopUpload stores the highest number
// sent so far. After two jobs the mark is 2, so the third job, number 3, lies above it and is not
// stopped.
TEST(UploadText, StopMarksEveryJobSentSoFar) {
  Window w;
  w.with_server();
  auto [tx, rx] = tavro_core::base::channel<UploadJob>();
  // The worker is put in by hand with the test's own channel, so the jobs land in rx, where
  // nothing takes them out before the loop below.
  w.app.upload_worker.emplace();
  w.app.upload_worker->sender = std::move(tx);
  start_upload(w.app, {"/m/a.flac"});
  start_upload(w.app, {"/m/b.flac"});
  update(w.app, Message(msg::StopUpload{}));
  start_upload(w.app, {"/m/c.flac"});
  EXPECT_EQ(w.app.upload_worker->stop->load(), 2u);
  std::vector<std::uint64_t> numbers;
  while (auto job = rx.try_recv()) numbers.push_back(job->number);
  // All three jobs are still in the channel: a stop raises the mark and does not pull queued jobs
  // out.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tavro::gui
