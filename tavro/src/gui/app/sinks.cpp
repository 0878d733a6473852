/*
 * Wraps each area's message in the window-wide Message and hands it to the Ui, moving it at every
 * step.
 */
#include "gui/app/sinks.h"

#include "gui/messages/message.h"
#include "gui/runtime/ui.h"

namespace tavro::gui {

// Kept out of line because only this source needs the full Message definition. The parameter type
// alone selects the overload, so a new area needs one here and in the header.
void emit(Ui& ui, WindowMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, PlaybackMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, QueueMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, PlaylistMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, MenuMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, LibraryMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, BrowseMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, EqMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, SettingsMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, LayoutMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, ServerMsg message) { ui.emit(Message(std::move(message))); }
void emit(Ui& ui, InfoMsg message) { ui.emit(Message(std::move(message))); }

}  // namespace tavro::gui
