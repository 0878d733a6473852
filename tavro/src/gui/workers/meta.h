#pragma once
// "tavro-meta": reads the tags and the cover picture of audio files for the
// window, one request at a time, in the order asked, so the window's thread
// never waits on a file.
//
// Threads: the loop runs on its own thread and shares only its two channels.

#include "base/channel.h"
#include "gui/messages/message.h"
#include "gui/workers/commands.h"
#include "tags/tags.h"

#include <functional>

namespace tavro::gui {

// The cover of a song as the meta thread read it.
struct Picture {
  tavro_core::tags::CoverPicture cover;
};

// Serves requests until the channel closes or `send` reports the window gone
// (false). An unreadable file answers with no tags or no picture.
void run_meta(tavro_core::base::Receiver<MetaRequest>& requests, const std::function<bool(Message)>& send);

}  // namespace tavro::gui
