/*
 * Maps the window's session file onto `SessionState` and back. load_session lets read_session fill
 * a default model key by key, then runs `repair`, which replaces or drops single values that have
 * the right type but make no sense; a value of the wrong type fails the whole document instead.
 * save_session renders the complete text first and then has it written. Empty optional fields are
 * left out of the file, and the two window tables share one reader and one writer.
 */
#include "settings/session.h"

#include "base/toml_writer.h"
#include "settings/prefs.h"
#include "settings/toml_read.h"

#include <algorithm>
#include <cmath>

namespace tavro_core::persist {
namespace {

using config::read_bool;
using config::read_path;
using config::read_string;
using config::read_u64;
using config::store;

// A key's position is its case number in read_session, from `version` at 0 to `lyrics_split` at
// 32. The order differs from that of render_session, which has to put the window tables last.
constexpr std::array<std::string_view, 33> kSessionKeys = {
    "version",        "queue",          "current",           "position_secs",  "volume",
    "show_remaining", "shuffle",        "repeat",            "browser_dir",    "side_tab",
    "queue_name",     "queue_playlist", "shuffle_order",     "queue_play_order", "vis_height",
    "vis_mode",       "vis_spectrum_look", "vis_scope_look", "window",         "mini",
    "mini_window",    "always_on_top",  "lib_scope",         "card",           "card_layout",
    "card_split",     "radio_seed",     "lyrics",            "lyrics_height",  "card_vis_share",
    "card_info",      "info_pane",      "lyrics_split"};
constexpr std::array<std::string_view, 4> kWindowKeys = {"width", "height", "x", "y"};
// Width and height, as positions in kWindowKeys: a window table lacking one of them is refused,
// and the session with it; `x` and `y` may be missing.
constexpr std::array<std::size_t, 2> kWindowRequired = {0, 1};

// Far beyond any screen or play position, but small enough that the window
// layer and the player can turn the numbers into integers (pixels,
// nanoseconds) without overflow.
constexpr float kMaxWindowExtent = 1e5f;
// 1e9 seconds is 1e18 nanoseconds, which a signed 64-bit count holds, its limit being about
// 9.2e18.
constexpr double kMaxPositionSecs = 1e9;

Read<SessionState> read_session(const TomlValue& document) {
  return read_model(
      document, "struct SessionState", kSessionKeys, SessionState{},
      [](SessionState& s, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
        switch (index) {
          case 0: return store(s.version, config::read_u32(v));
          case 1: return store(s.queue, config::read_list<std::filesystem::path>(v, read_path));
          case 2: return store(s.current, read_u64(v));
          case 3: return store(s.position_secs, read_f64(v));
          case 4: return store(s.volume, read_f32(v));
          case 5: return store(s.show_remaining, read_bool(v));
          case 6: return store(s.shuffle, read_bool(v));
          case 7: return store(s.repeat, deserialize_repeat(v));
          case 8: return store(s.browser_dir, read_path(v));
          case 9: return store(s.side_tab, read_string(v));
          case 10: return store(s.queue_name, read_string(v));
          case 11: return store(s.queue_playlist, read_i64(v));
          case 12: return store(s.shuffle_order, config::read_list<std::size_t>(v, read_u64));
          case 13: return store(s.queue_play_order, read_bool(v));
          case 14: return store(s.vis_height, read_f32(v));
          case 15: return store(s.vis_mode, read_string(v));
          case 16: return store(s.vis_spectrum_look, read_string(v));
          case 17: return store(s.vis_scope_look, read_string(v));
          case 18: return store(s.window, deserialize_window_state(v));
          case 19: return store(s.mini, read_bool(v));
          case 20: return store(s.mini_window, deserialize_window_state(v));
          case 21: return store(s.always_on_top, read_bool(v));
          case 22: return store(s.lib_scope, read_string(v));
          case 23: return store(s.card, read_bool(v));
          case 24: return store(s.card_layout, read_string(v));
          case 25: return store(s.card_split, read_f32(v));
          case 26: return store(s.radio_seed, read_path(v));
          case 27: return store(s.lyrics, read_bool(v));
          case 28: return store(s.lyrics_height, read_f32(v));
          case 29: return store(s.card_vis_share, read_f32(v));
          case 30: return store(s.card_info, read_bool(v));
          case 31: return store(s.info_pane, read_bool(v));
          case 32: return store(s.lyrics_split, read_f32(v));
        }
        return std::nullopt;
      });
}

bool sane_extent(float v) { return std::isfinite(v) && v > 0.0f && v <= kMaxWindowExtent; }
// The sign is dropped before the comparison, so -1920 is as good as 1920; a window can lie left of
// or above the origin.
bool sane_coordinate(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxWindowExtent; }

void repair_window(std::optional<WindowState>& window) {
  if (!window) return;
  // A window without a usable size is dropped whole, position included; a bad coordinate below
  // costs only itself. With 800 by 600, x = NaN and y = 40, the size and y stay.
  if (!sane_extent(window->width) || !sane_extent(window->height)) {
    window.reset();
    return;
  }
  if (window->x && !sane_coordinate(*window->x)) window->x.reset();
  if (window->y && !sane_coordinate(*window->y)) window->y.reset();
}

void finite_or(float& value, float fallback) {
  if (!std::isfinite(value)) value = fallback;
}

void repair(SessionState& s) {
  // Fallbacks come from a fresh SessionState, so they follow the defaults of the model instead of
  // repeating the numbers.
  const SessionState defaults;
  // The index must lie inside the queue: with three tracks 0 to 2 stay and 3 is dropped, and an
  // empty queue keeps none.
  if (s.current && *s.current >= s.queue.size()) s.current.reset();
  // NaN would slip through both comparisons, as each is false for it, hence the separate test. A
  // position beyond the limit goes to the start, not to the limit.
  if (!std::isfinite(s.position_secs) || s.position_secs < 0.0 || s.position_secs > kMaxPositionSecs) {
    s.position_secs = 0.0;
  }
  // Infinity takes the default volume and not 1; finite values are clamped, so 1.5 becomes 1.
  s.volume = std::isfinite(s.volume) ? std::clamp(s.volume, 0.0f, 1.0f) : defaults.volume;
  if (!std::isfinite(s.vis_height) || s.vis_height < 0.0f) s.vis_height = defaults.vis_height;
  // Has to come before the clamp, which would return NaN unchanged.
  finite_or(s.card_split, defaults.card_split);
  s.card_split = std::clamp(s.card_split, 0.15f, 0.85f);
  // For this and the two values below only finiteness is ensured; a finite number of any size
  // passes as read.
  finite_or(s.lyrics_height, defaults.lyrics_height);
  finite_or(s.card_vis_share, defaults.card_vis_share);
  finite_or(s.lyrics_split, defaults.lyrics_split);
  repair_window(s.window);
  repair_window(s.mini_window);
}

void write_window(base::TomlWriter& out, std::string_view name, const WindowState& window) {
  out.table(name);
  out.float32("width", window.width);
  out.float32("height", window.height);
  // An absent coordinate is written as no key at all, so it loads back as absent. Each of the two
  // stands alone.
  if (window.x) out.float32("x", *window.x);
  if (window.y) out.float32("y", *window.y);
}

}  // namespace

std::expected<WindowState, DocumentError> deserialize_window_state(const TomlValue& value) {
  return read_model(
      value, "struct WindowState", kWindowKeys, WindowState{},
      [](WindowState& w, std::size_t index, const TomlValue& v) -> std::optional<DocumentError> {
        switch (index) {
          case 0: return store(w.width, read_f32(v));
          case 1: return store(w.height, read_f32(v));
          case 2: return store(w.x, read_f32(v));
          case 3: return store(w.y, read_f32(v));
        }
        return std::nullopt;
      },
      kWindowRequired);
}

std::expected<SessionState, std::string> deserialize_session(const TomlValue& document) {
  auto state = read_session(document);
  if (!state) return std::unexpected(reason_text(state.error()));
  return std::move(*state);
}

std::pair<SessionState, std::optional<ResetNotice>> load_session(const std::filesystem::path& path) {
  auto loaded = load_model<SessionState>(path, deserialize_session);
  repair(loaded.first);
  return loaded;
}

std::expected<std::string, std::error_code> render_session(const SessionState& s) {
  base::TomlWriter out(kSessionHeader);
  out.unsigned_integer("version", s.version);
  out.paths("queue", s.queue);
  if (s.current) out.unsigned_integer("current", *s.current);
  out.float64("position_secs", s.position_secs);
  out.float32("volume", s.volume);
  out.boolean("show_remaining", s.show_remaining);
  out.boolean("shuffle", s.shuffle);
  // Written as the word that deserialize_repeat accepts, since both sides go through the same
  // `word` function.
  out.string("repeat", word(s.repeat));
  if (s.browser_dir) out.path("browser_dir", *s.browser_dir);
  out.string("side_tab", s.side_tab);
  if (s.queue_name) out.string("queue_name", *s.queue_name);
  if (s.queue_playlist) out.integer("queue_playlist", *s.queue_playlist);
  out.unsigned_integers("shuffle_order", s.shuffle_order);
  out.boolean("queue_play_order", s.queue_play_order);
  out.float32("vis_height", s.vis_height);
  out.string("vis_mode", s.vis_mode);
  out.string("vis_spectrum_look", s.vis_spectrum_look);
  out.string("vis_scope_look", s.vis_scope_look);
  out.boolean("mini", s.mini);
  out.boolean("always_on_top", s.always_on_top);
  out.string("lib_scope", s.lib_scope);
  out.boolean("card", s.card);
  out.string("card_layout", s.card_layout);
  out.float32("card_split", s.card_split);
  if (s.radio_seed) out.path("radio_seed", *s.radio_seed);
  out.boolean("lyrics", s.lyrics);
  out.float32("lyrics_height", s.lyrics_height);
  out.float32("card_vis_share", s.card_vis_share);
  out.boolean("card_info", s.card_info);
  out.boolean("info_pane", s.info_pane);
  out.float32("lyrics_split", s.lyrics_split);
  // Tables last: every key after a header line belongs to that table.
  if (s.window) write_window(out, "window", *s.window);
  if (s.mini_window) write_window(out, "mini_window", *s.mini_window);
  // The write calls above are not checked one by one; an error, such as a queue path that is not
  // UTF-8, comes out here, and then no text is returned.
  return std::move(out).finish();
}

// An error from rendering and one from writing come back in the same result; the saver passes
// either to its callback.
std::expected<void, std::error_code> save_session(const std::filesystem::path& path, const SessionState& state) {
  return write_rendered(path, render_session(state));
}

}  // namespace tavro_core::persist
