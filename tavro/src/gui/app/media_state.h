#pragma once
// What App hands the desktop's media controls: the state they show, built
// from App, and when it is published.

namespace tavro::gui {

struct App;
struct MediaState;

// Message::WindowReady: replaces the controls (none without a session bus,
// after printing "tavro: media controls unavailable: …" once per process)
// and publishes at once.
void attach_media_controls(App& app);

// What App shows now.
MediaState media_state(const App& app);

// The update's last step: publishes when what the controls show changed, or
// when the position jumped away from where it would have run to (a seek).
void publish_media_state(App& app);

}  // namespace tavro::gui
