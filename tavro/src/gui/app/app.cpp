/*
 * Builds, moves and destroys App member by member, adding no steps.
 */
#include "gui/app/app.h"

namespace tavro::gui {

App::App() = default;
App::App(App&& other) = default;
App& App::operator=(App&& other) = default;
App::~App() = default;

}  // namespace tavro::gui
