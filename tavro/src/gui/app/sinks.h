#pragma once
// The views' message sinks, one per area: a view file instantiates only its
// area's small variant, never the whole Message.

#include "gui/messages/browse.h"
#include "gui/messages/eq.h"
#include "gui/messages/info.h"
#include "gui/messages/layout.h"
#include "gui/messages/library.h"
#include "gui/messages/menu.h"
#include "gui/messages/playback.h"
#include "gui/messages/playlist.h"
#include "gui/messages/queue.h"
#include "gui/messages/server.h"
#include "gui/messages/settings.h"
#include "gui/messages/window.h"

namespace tavro::gui {

class Ui;

void emit(Ui& ui, WindowMsg message);
void emit(Ui& ui, PlaybackMsg message);
void emit(Ui& ui, QueueMsg message);
void emit(Ui& ui, PlaylistMsg message);
void emit(Ui& ui, MenuMsg message);
void emit(Ui& ui, LibraryMsg message);
void emit(Ui& ui, BrowseMsg message);
void emit(Ui& ui, EqMsg message);
void emit(Ui& ui, SettingsMsg message);
void emit(Ui& ui, LayoutMsg message);
void emit(Ui& ui, ServerMsg message);
void emit(Ui& ui, InfoMsg message);

}  // namespace tavro::gui
