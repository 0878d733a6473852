/*
 * Turns any window message into its fixed number and holds the copy, move and destroy code of
 * Message and BoxedMessage. A message is a variant inside a variant: the outer index picks the
 * area, and the inner index picks a slot in that area's number table. BoxedMessage keeps a whole
 * Message behind a pointer, which lets a message such as MenuEntryChosen carry another one.
 */
#include "gui/messages/message.h"

namespace tavro::gui {

namespace {

// The assertion catches a table of the wrong length, not one in the wrong order or of another
// area: the window and playback tables both have 15 entries and would pass for each other.
template <typename Area, std::size_t N>
int number_in(const Area& area, const std::uint8_t (&numbers)[N]) {
  static_assert(std::variant_size_v<Area> == N);
  return numbers[area.index()];
}

}  // namespace

// Ignore is alternative 11 of WindowMsg, so a default message has number kWindowMsgNumbers[11],
// which is 29.
Message::Message() : value(WindowMsg(msg::Ignore{})) {}
Message::Message(WindowMsg&& area) : value(std::move(area)) {}
Message::Message(PlaybackMsg&& area) : value(std::move(area)) {}
Message::Message(QueueMsg&& area) : value(std::move(area)) {}
Message::Message(PlaylistMsg&& area) : value(std::move(area)) {}
Message::Message(MenuMsg&& area) : value(std::move(area)) {}
Message::Message(LibraryMsg&& area) : value(std::move(area)) {}
Message::Message(BrowseMsg&& area) : value(std::move(area)) {}
Message::Message(EqMsg&& area) : value(std::move(area)) {}
Message::Message(SettingsMsg&& area) : value(std::move(area)) {}
Message::Message(LayoutMsg&& area) : value(std::move(area)) {}
Message::Message(ServerMsg&& area) : value(std::move(area)) {}
Message::Message(InfoMsg&& area) : value(std::move(area)) {}
Message::Message(RuntimeMsg&& area) : value(std::move(area)) {}
Message::Message(QueueWorkMsg&& area) : value(std::move(area)) {}
Message::Message(const Message& other) = default;
// The source keeps its alternative with a moved-from payload, so its number stays the same.
Message::Message(Message&& other) noexcept = default;
Message& Message::operator=(const Message& other) = default;
Message& Message::operator=(Message&& other) noexcept = default;
Message::~Message() = default;

int message_number(const Message& message) {
  const MessageValue& v = message.value;
  // Case labels follow the order of MessageValue; reordering its areas means reordering these too,
  // or std::get throws std::bad_variant_access.
  switch (v.index()) {
    case 0: return number_in(std::get<0>(v), kWindowMsgNumbers);
    case 1: return number_in(std::get<1>(v), kPlaybackMsgNumbers);
    case 2: return number_in(std::get<2>(v), kQueueMsgNumbers);
    case 3: return number_in(std::get<3>(v), kPlaylistMsgNumbers);
    case 4: return number_in(std::get<4>(v), kMenuMsgNumbers);
    case 5: return number_in(std::get<5>(v), kLibraryMsgNumbers);
    case 6: return number_in(std::get<6>(v), kBrowseMsgNumbers);
    case 7: return number_in(std::get<7>(v), kEqMsgNumbers);
    case 8: return number_in(std::get<8>(v), kSettingsMsgNumbers);
    case 9: return number_in(std::get<9>(v), kLayoutMsgNumbers);
    case 10: return number_in(std::get<10>(v), kServerMsgNumbers);
    case 11: return number_in(std::get<11>(v), kInfoMsgNumbers);
    case 12: return number_in(std::get<12>(v), kRuntimeMsgNumbers);
    case 13: return number_in(std::get<13>(v), kQueueWorkMsgNumbers);
  }
  return -1;  // valueless after a throwing assignment
}

Message clone_message(const Message& message) { return message; }

BoxedMessage::BoxedMessage() : inner_(std::make_unique<Message>()) {}
BoxedMessage::BoxedMessage(Message message) : inner_(std::make_unique<Message>(std::move(message))) {}
BoxedMessage::BoxedMessage(const BoxedMessage& other) : inner_(std::make_unique<Message>(*other.inner_)) {}
// A moved-from box holds Ignore again, never nothing.
BoxedMessage::BoxedMessage(BoxedMessage&& other) noexcept : inner_(std::move(other.inner_)) {
  // The copy operations dereference the source's pointer unchecked, so a moved-from box must hold
  // a message.
  other.inner_ = std::make_unique<Message>();
}
BoxedMessage& BoxedMessage::operator=(const BoxedMessage& other) {
  if (this != &other) inner_ = std::make_unique<Message>(*other.inner_);
  return *this;
}
BoxedMessage& BoxedMessage::operator=(BoxedMessage&& other) noexcept {
  // Swapping keeps both pointers set without allocating; the source ends up with this box's former
  // message, not Ignore.
  if (this != &other) std::swap(inner_, other.inner_);
  return *this;
}
BoxedMessage::~BoxedMessage() = default;

}  // namespace tavro::gui
