#pragma once
// Draws a frame's ImGui draw data with GL objects and state kept from frame
// to frame, on the window's one GL context.
//
// Under a software GL driver the window thread itself shades and bins every
// triangle, and each glViewport makes the driver ask the X server for the
// window's size again; so the buffers here keep their size, the viewport is
// set only when the framebuffer's size changes, triangles wholly outside
// their clip rectangle are left out, and neighbouring commands that can
// share a scissor go out as one draw. Triangles go out unindexed, each
// rectangle's two on an even place of its draw: a software driver then sets
// the pair up and bins it as one rectangle, which it does not for indexed
// draws. Leaving out and joining change no pixel; the driver's rectangles
// may shade an anti-aliased edge a shade apart from its triangles.
//
// Window thread only, with the context current.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct ImDrawData;
struct ImDrawVert;

namespace tavro::gui {

class GlRenderer {
 public:
  GlRenderer() = default;
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;
  ~GlRenderer();  // frees its GL objects: the context must still be current

  // Makes the program, the vertex array and the buffers, and sets the state
  // every draw uses; the reason when the driver refuses.
  std::expected<void, std::string> init();

  // Clears the framebuffer of fw × fh pixels to the colour.
  void clear(int fw, int fh, float r, float g, float b, float a);

  // Draws the data into the framebuffer of fw × fh pixels.
  void draw(const ImDrawData& data, int fw, int fh);

  // What the last draw sent: draw calls and triangles.
  int last_draw_calls() const { return last_calls_; }
  std::size_t last_triangles() const { return last_triangles_; }

 private:
  struct Scissor {
    int x = 0, y = 0, w = 0, h = 0;  // GL's: from the bottom left
    bool operator==(const Scissor&) const = default;
  };
  struct Batch {
    std::uintptr_t texture = 0;
    std::size_t first = 0;  // into vertices_
    std::size_t count = 0;
    bool fixed = false;  // needs `scissor`; else every triangle lies inside `bounds`
    Scissor scissor;
    float bounds[4] = {0, 0, 0, 0};  // framebuffer pixels, top down: x0, y0, x1, y1
  };

  void apply_state();
  void set_viewport(int fw, int fh);
  void set_scissor(const Scissor& s);
  void flush(const Batch& b, int fw, int fh);
  void pad_triangle(const ImDrawVert& v);

  unsigned program_ = 0;
  unsigned vao_ = 0;
  unsigned vertex_buffer_ = 0;
  int projection_at_ = -1;
  int texture_at_ = -1;
  std::size_t vertex_capacity_ = 0;  // bytes
  int viewport_w_ = -1, viewport_h_ = -1;
  float projection_of_[4] = {0, 0, -1, -1};  // display x, y, w, h the uniform holds
  Scissor scissor_{-1, -1, -1, -1};          // what GL holds
  std::uintptr_t bound_texture_ = 0;
  bool texture_known_ = false;  // bound_texture_ is what GL holds
  std::vector<ImDrawVert> vertices_;  // each triangle's own three
  std::vector<Batch> batches_;
  int last_calls_ = 0;
  std::size_t last_triangles_ = 0;
};

}  // namespace tavro::gui
