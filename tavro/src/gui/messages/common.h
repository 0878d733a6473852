#pragma once
// What every area of the window's messages shares: plain geometry, the boxed
// message (a message carried inside another), and the payload records of
// other areas, named here and defined by the areas that fill them in. Those
// travel as shared read-only pointers, so a message stays a few words long
// and a copy never copies a record.

#include <cstdint>
#include <memory>

namespace tavro_core::tags {
struct TrackTags;
}
namespace tavro_core::autoeq {
struct Suggestion;
}
namespace tavro_core::persist {
struct EqSettings;
}

namespace tavro::gui {

// Logical pixels (window pixels divided by the zoom).
struct Point {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  float width = 0.0f;
  float height = 0.0f;
  friend bool operator==(const Size&, const Size&) = default;
};

// What a list reports when it scrolls: offset from the top and the visible
// height, in pixels.
struct ScrollReport {
  float offset = 0.0f;
  float visible = 0.0f;
  friend bool operator==(const ScrollReport&, const ScrollReport&) = default;
};

// The window's native handle as the media controls need it (X11: display
// and window; Wayland: display and surface).
struct NativeHandle {
  std::uintptr_t display = 0;
  std::uintptr_t window = 0;
  bool wayland = false;
};

// Records of other areas, defined where they are filled in.
struct MediaControlEvent;
struct LibraryKey;
struct LibraryItem;
struct LibraryView;
struct LibraryScope;
struct StarTarget;
struct Picture;
struct ScanReport;
struct LibraryAnswer;
struct UploadProgressRecord;
struct UploadOutcome;
struct PathPrompt;
struct ServerEntry;
struct ServerSyncReport;
struct InfoAnswer;
struct Lyrics;
struct SoundProfileAnswer;
struct RadioAnswer;
struct FontBuild;
struct DecodedPicture;
struct LibraryStart;

// A picture's place in the texture cache: its source and generation.
struct TextureKey {
  std::uint64_t source = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const TextureKey&, const TextureKey&) = default;
};

struct Message;

// A message inside a message. Copying clones the inner message, so a copy
// outlives its original.
class BoxedMessage {
 public:
  BoxedMessage();  // holds Ignore
  BoxedMessage(Message message);
  BoxedMessage(const BoxedMessage& other);
  BoxedMessage(BoxedMessage&& other) noexcept;
  BoxedMessage& operator=(const BoxedMessage& other);
  BoxedMessage& operator=(BoxedMessage&& other) noexcept;
  ~BoxedMessage();

  const Message& get() const { return *inner_; }

 private:
  std::unique_ptr<Message> inner_;
};

// Which area variant holds a message struct; each area header fills it in.
template <typename T>
struct AreaOf;

}  // namespace tavro::gui
