/*
 * Gives an open window its size limits, level and icon. apply_window_start turns the App's layout
 * and level into a chain of window operations, hands it to the runtime, then decodes the embedded
 * PNG and sets it through SDL. It reads the runtime's App, so attach comes before it.
 */
#include "gui/window/window_start.h"

#include "gui/window/runtime.h"

#include <SDL.h>
#include <png.h>

namespace tavro::gui {
namespace {

constexpr std::uint8_t kIconPng[] = {
#include "icon_png.inc"
};

}  // namespace

WindowLimits window_limits(bool compact) {
  if (compact) return {560.0f, 170.0f, kUnboundedLength, 200.0f};
  return {720.0f, 420.0f, std::nullopt, std::nullopt};
}

Task start_window_task(const App& app) {
  const auto limits = window_limits(app.compact);
  Task task(WindowOp{WindowOp::Kind::SetMinSize, limits.min_width, limits.min_height});
  // The compact layout sets both maxima, its width as kUnboundedLength; the full layout has
  // neither and gets no maximum operation.
  if (limits.max_width && limits.max_height) {
    task.then(Task(WindowOp{WindowOp::Kind::SetMaxSize, *limits.max_width, *limits.max_height}));
  }
  if (app.always_on_top) task.then(Task(WindowOp{WindowOp::Kind::SetAlwaysOnTop, 0.0f, 0.0f, true}));
  return task;
}

std::optional<Icon> decode_icon(const std::uint8_t* png, std::size_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png, size)) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  // The size follows from the format set above: four bytes a pixel, so 256 × 256 needs 262144
  // bytes.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

std::optional<Icon> program_icon() { return decode_icon(kIconPng, sizeof kIconPng); }

void apply_window_start(Runtime& runtime) {
  runtime.perform(start_window_task(runtime.app()));
  // Without an icon the window keeps the system's; nothing to report.
  auto icon = program_icon();
  if (!icon) return;
  // The surface borrows the icon's pixels without copying them, so icon must outlive it.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon->rgba.data(), icon->width, icon->height, 32,
                                                            icon->width * 4, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  SDL_SetWindowIcon(runtime.window(), surface);
  SDL_FreeSurface(surface);
}

}  // namespace tavro::gui
