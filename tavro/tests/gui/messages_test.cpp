/*
 * Checks the message types of the window at three points: the number arrays of the areas, the
 * number a message of each listed type reports, and the copying of messages that box other
 * messages. The first test pools the areas' arrays and sorts them, so a gap or a duplicate shows
 * up wherever it sits. The second goes from a built message to its number, which the arrays alone
 * can't check. The third frees a message and then reads its copies.
 */
#include "gui/messages/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

namespace tavro::gui {
namespace {

template <std::size_t N>
void collect(std::vector<int>& out, const std::uint8_t (&numbers)[N]) {
  // Each 8-bit number widens to int here, so the later comparison with the loop index is between
  // equal types.
  for (auto n : numbers) out.push_back(n);
}

TEST(Messages, TheAreasHoldEachNumberOnceAndAtMostTwentyTwoCases) {
  std::vector<int> all;
  collect(all, kWindowMsgNumbers);
  collect(all, kPlaybackMsgNumbers);
  collect(all, kQueueMsgNumbers);
  collect(all, kPlaylistMsgNumbers);
  collect(all, kMenuMsgNumbers);
  collect(all, kLibraryMsgNumbers);
  collect(all, kBrowseMsgNumbers);
  collect(all, kEqMsgNumbers);
  collect(all, kSettingsMsgNumbers);
  collect(all, kLayoutMsgNumbers);
  collect(all, kServerMsgNumbers);
  collect(all, kInfoMsgNumbers);
  std::sort(all.begin(), all.end());
  // Has to be an assertion, because the loop below indexes up to 185. With the size fixed and the
  // values sorted, entry i equals i only if nothing is missing or doubled: 0, 1, 1, 3 would fail
  // at index 2.
  ASSERT_EQ(all.size(), 186u);
  for (int i = 0; i < 186; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
  EXPECT_LE(std::variant_size_v<QueueMsg>, 22u);
  EXPECT_LE(std::variant_size_v<LayoutMsg>, 22u);
  EXPECT_LE(std::variant_size_v<ServerMsg>, 22u);
}

TEST(Messages, NumbersFollowTheTable) {
  const std::vector<std::pair<Message, int>> rows = {
      {msg::EngineEvent{}, 0},        {msg::MediaControl{}, 1},        {msg::Tick{}, 2},
      {msg::WindowOpened{}, 3},       {msg::CloseRequested{}, 8},      {msg::FilesHovered{}, 12},
      {msg::PlayPause{}, 13},         {msg::SetVolume{}, 24},          {msg::ToggleShowRemaining{}, 25},
      {msg::Ignore{}, 29},            {msg::PlaylistFilterChanged{}, 34}, {msg::SaveToQueuePlaylist{}, 50},
      {msg::MenuEntryChosen{}, 53},   {msg::ShowInFolder{}, 59},       {msg::QueueDragMoved{}, 62},
      {msg::ListKey{}, 68},           {msg::TagsArrived{}, 69},        {msg::SelectTab{}, 84},
      {msg::ToggleEq{}, 85},          {msg::SelectAll{}, 98},          {msg::ModifiersChanged{}, 100},
      {msg::KeyPressed{}, 101},       {msg::LevelsProgress{}, 107},    {msg::LibraryResult{}, 115},
      {msg::ServerConnected{}, 122},  {msg::CacheSize{}, 129},         {msg::ShowQueueNow{}, 138},
      {msg::ToggleStarNowPlaying{}, 140}, {msg::VisualFrame{}, 141},   {msg::Zoom{}, 161},
      {msg::InfoArrived{}, 162},      {msg::PanelSplitReleased{}, 177}, {msg::RadioSongsArrived{}, 181},
      {msg::ForgetEqAnswer{}, 185},   {msg::GlyphsWanted{}, 186},
  };
  for (const auto& [m, n] : rows) {
    // Names the expected number in a failure, since the loop runs the same check for each row.
    SCOPED_TRACE(n);
    EXPECT_EQ(message_number(m), n);
  }
}

TEST(Messages, ACopiedKeyMessageOutlivesItsOriginal) {
  // The message lives on the heap so that its memory is really given back by the reset. Its text
  // of 200 characters is too long for the usual in-place storage of a string, so a shallow copy
  // would point at freed memory.
  auto original = std::make_unique<Message>(
      msg::KeyPressed{0, 1, BoxedMessage(Message(msg::Status{std::string(200, 'x')}))});
  const Message copy = clone_message(*original);
  // Boxing copies the whole key message, which gives two levels of nesting to survive the reset.
  const Message nested = msg::MenuEntryChosen{BoxedMessage(*original)};
  original.reset();  // AddressSanitizer sees any read of it below
  const auto* key = message_as<msg::KeyPressed>(copy);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->shortcut.has_value());
  const auto* status = message_as<msg::Status>(key->shortcut->get());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text, std::string(200, 'x'));
  const auto* chosen = message_as<msg::MenuEntryChosen>(nested);
  ASSERT_NE(chosen, nullptr);
  // 101 is the number of KeyPressed, so the boxed entry kept its type.
  EXPECT_EQ(message_number(chosen->entry.get()), 101);
}

}  // namespace
}  // namespace tavro::gui
