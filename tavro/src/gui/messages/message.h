#pragma once
// Everything that reaches the window is one Message: a variant of per-area
// variants (a flat variant of every case costs minutes to compile). Only the
// update glue, the runtime and tests include this header; views emit through
// the per-area sinks of gui/sinks.h.

#include "gui/messages/browse.h"
#include "gui/messages/eq.h"
#include "gui/messages/info.h"
#include "gui/messages/layout.h"
#include "gui/messages/library.h"
#include "gui/messages/menu.h"
#include "gui/messages/playback.h"
#include "gui/messages/playlist.h"
#include "gui/messages/queue.h"
#include "gui/messages/queue_work.h"
#include "gui/messages/runtime.h"
#include "gui/messages/server.h"
#include "gui/messages/settings.h"
#include "gui/messages/window.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace tavro::gui {

using MessageValue = std::variant<WindowMsg, PlaybackMsg, QueueMsg, PlaylistMsg, MenuMsg, LibraryMsg, BrowseMsg,
                                  EqMsg, SettingsMsg, LayoutMsg, ServerMsg, InfoMsg, RuntimeMsg, QueueWorkMsg>;

// Copying, moving and destroying a message are defined once in message.cpp:
// inline, every file that passes a message would instantiate them for every
// case of every area, which was most of the window's build time.
struct Message {
  MessageValue value;

  Message();
  // From one message struct (`Message(msg::Tick{})`), built in place so the
  // caller instantiates nothing of the other cases.
  template <typename T, typename Area = typename AreaOf<std::remove_cvref_t<T>>::type>
  Message(T&& m)
      : value(std::in_place_type<Area>, std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(m)) {}
  Message(WindowMsg&& area);
  Message(PlaybackMsg&& area);
  Message(QueueMsg&& area);
  Message(PlaylistMsg&& area);
  Message(MenuMsg&& area);
  Message(LibraryMsg&& area);
  Message(BrowseMsg&& area);
  Message(EqMsg&& area);
  Message(SettingsMsg&& area);
  Message(LayoutMsg&& area);
  Message(ServerMsg&& area);
  Message(InfoMsg&& area);
  Message(RuntimeMsg&& area);
  Message(QueueWorkMsg&& area);
  Message(const Message& other);
  Message(Message&& other) noexcept;
  Message& operator=(const Message& other);
  Message& operator=(Message&& other) noexcept;
  ~Message();
};

// The message's fixed number (0 … 185); the runtime's own messages follow
// from 186 on, the queue jobs' answers from 189.
int message_number(const Message& message);

// A deep copy: texts, paths, lists and boxed messages are duplicated; shared
// read-only records are shared.
Message clone_message(const Message& message);

// The message struct when `message` holds one of that type, else null.
template <typename T>
const T* message_as(const Message& message) {
  using Area = typename AreaOf<T>::type;
  const auto* area = std::get_if<Area>(&message.value);
  return area ? std::get_if<T>(area) : nullptr;
}

}  // namespace tavro::gui
