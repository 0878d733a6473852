#include "gui/runtime/render_gl.h"

#include <imgui.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace tavro::gui {

namespace {

// The shaders of ImGui's own GL 3 backend, so that every pixel comes out as
// it did there.
constexpr const char* kVertexShader =
    "#version 330 core\n"
    "layout (location = 0) in vec2 Position;\n"
    "layout (location = 1) in vec2 UV;\n"
    "layout (location = 2) in vec4 Color;\n"
    "uniform mat4 ProjMtx;\n"
    "out vec2 Frag_UV;\n"
    "out vec4 Frag_Color;\n"
    "void main()\n"
    "{\n"
    "    Frag_UV = UV;\n"
    "    Frag_Color = Color;\n"
    "    gl_Position = ProjMtx * vec4(Position.xy,0,1);\n"
    "}\n";

constexpr const char* kFragmentShader =
    "#version 330 core\n"
    "in vec2 Frag_UV;\n"
    "in vec4 Frag_Color;\n"
    "uniform sampler2D Texture;\n"
    "layout (location = 0) out vec4 Out_Color;\n"
    "void main()\n"
    "{\n"
    "    Out_Color = Frag_Color * texture(Texture, Frag_UV.st);\n"
    "}\n";

// A triangle's pixels are those whose centres it covers; the driver snaps
// corners to 1/256 pixel, so this margin keeps every judgement below on the
// safe side.
constexpr float kMargin = 0.375f;

std::expected<GLuint, std::string> compile(GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  char log[512] = {};
  glGetShaderInfoLog(shader, sizeof log, nullptr, log);
  glDeleteShader(shader);
  return std::unexpected(std::string("cannot compile the window's shader: ") + log);
}

// Grows a buffer bound to `target` to hold `bytes`, by doubling: its storage
// is then kept, and each frame only writes into it.
void reserve(GLenum target, std::size_t bytes, std::size_t& capacity) {
  if (bytes <= capacity) return;
  capacity = std::max(bytes, capacity * 2);
  glBufferData(target, static_cast<GLsizeiptr>(capacity), nullptr, GL_STREAM_DRAW);
}

struct Region {
  float x0, y0, x1, y1;  // framebuffer pixels, top down
};

bool within(const float b[4], const Region& r) {
  return b[0] >= r.x0 - kMargin && b[1] >= r.y0 - kMargin && b[2] <= r.x1 + kMargin && b[3] <= r.y1 + kMargin;
}

// ImGui's rectangles, glyphs and images: triangles (a, b, c) and (a, c, d)
// with edges along the axes.
bool screen_aligned_quad(const ImDrawVert* vtx, const ImDrawIdx* idx) {
  if (idx[3] != idx[0] || idx[4] != idx[2]) return false;
  const ImVec2& a = vtx[idx[0]].pos;
  const ImVec2& b = vtx[idx[1]].pos;
  const ImVec2& c = vtx[idx[2]].pos;
  const ImVec2& d = vtx[idx[5]].pos;
  return (a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x) ||
         (a.x == b.x && b.y == c.y && c.x == d.x && d.y == a.y);
}

}  // namespace

// Three copies of a vertex: no area, so nothing drawn, and the next pair of
// triangles lands on an even place.
void GlRenderer::pad_triangle(const ImDrawVert& v) {
  const ImDrawVert copy = v;  // v may live in vertices_
  vertices_.insert(vertices_.end(), {copy, copy, copy});
}

GlRenderer::~GlRenderer() {
  if (vertex_buffer_) glDeleteBuffers(1, &vertex_buffer_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (program_) glDeleteProgram(program_);
}

std::expected<void, std::string> GlRenderer::init() {
  auto vs = compile(GL_VERTEX_SHADER, kVertexShader);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (!fs) {
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  program_ = glCreateProgram();
  glAttachShader(program_, *vs);
  glAttachShader(program_, *fs);
  glLinkProgram(program_);
  glDetachShader(program_, *vs);
  glDetachShader(program_, *fs);
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) return std::unexpected(std::string("cannot link the window's shaders"));
  projection_at_ = glGetUniformLocation(program_, "ProjMtx");
  texture_at_ = glGetUniformLocation(program_, "Texture");

  glGenVertexArrays(1, &vao_);
  glGenBuffers(1, &vertex_buffer_);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  const auto stride = static_cast<GLsizei>(sizeof(ImDrawVert));
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
  apply_state();
  if (glGetError() != GL_NO_ERROR) return std::unexpected(std::string("cannot set up the window's drawing"));
  // Draws honour each command's vertex offset, so ImGui may pass 64k vertices.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  return {};
}

// Nothing else on the window's context changes these; only texture uploads
// bind other textures, which draw() allows for.
void GlRenderer::apply_state() {
  glUseProgram(program_);
  glUniform1i(texture_at_, 0);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  glActiveTexture(GL_TEXTURE0);
  glBindSampler(0, 0);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_PRIMITIVE_RESTART);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glEnable(GL_SCISSOR_TEST);
  texture_known_ = false;
  scissor_ = Scissor{-1, -1, -1, -1};
}

// Each glViewport makes a software driver fetch the window's geometry from
// the X server at the next draw: only a new size needs that.
void GlRenderer::set_viewport(int fw, int fh) {
  if (fw == viewport_w_ && fh == viewport_h_) return;
  glViewport(0, 0, fw, fh);
  viewport_w_ = fw;
  viewport_h_ = fh;
}

void GlRenderer::set_scissor(const Scissor& s) {
  if (s == scissor_) return;
  glScissor(s.x, s.y, s.w, s.h);
  scissor_ = s;
}

void GlRenderer::clear(int fw, int fh, float r, float g, float b, float a) {
  set_viewport(fw, fh);
  set_scissor(Scissor{0, 0, fw, fh});
  glClearColor(r, g, b, a);
  glClear(GL_COLOR_BUFFER_BIT);
}

void GlRenderer::flush(const Batch& b, int fw, int fh) {
  if (!texture_known_ || b.texture != bound_texture_) {
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(b.texture));
    bound_texture_ = b.texture;
    texture_known_ = true;
  }
  set_scissor(b.fixed ? b.scissor : Scissor{0, 0, fw, fh});
  glDrawArrays(GL_TRIANGLES, static_cast<GLint>(b.first), static_cast<GLsizei>(b.count));
  ++last_calls_;
}

void GlRenderer::draw(const ImDrawData& data, int fw, int fh) {
  last_calls_ = 0;
  last_triangles_ = 0;
  vertices_.clear();
  batches_.clear();
  if (fw <= 0 || fh <= 0 || data.DisplaySize.x <= 0.0f || data.DisplaySize.y <= 0.0f) return;
  set_viewport(fw, fh);
  glUseProgram(program_);
  glBindVertexArray(vao_);

  const ImVec2 off = data.DisplayPos;
  const ImVec2 clip_scale = data.FramebufferScale;
  // Where GL puts a vertex, in framebuffer pixels.
  const float to_x = static_cast<float>(fw) / data.DisplaySize.x;
  const float to_y = static_cast<float>(fh) / data.DisplaySize.y;

  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // The views add no callbacks; a reset would need nothing, as the state is ours.
      assert(!cmd.UserCallback);
      if (cmd.UserCallback || cmd.ElemCount < 3) continue;
      // The clip rectangle as ImGui's backend turns it into a scissor.
      const float cx0 = (cmd.ClipRect.x - off.x) * clip_scale.x;
      const float cy0 = (cmd.ClipRect.y - off.y) * clip_scale.y;
      const float cx1 = (cmd.ClipRect.z - off.x) * clip_scale.x;
      const float cy1 = (cmd.ClipRect.w - off.y) * clip_scale.y;
      if (cx1 <= cx0 || cy1 <= cy0) continue;
      const Scissor s{static_cast<int>(cx0), static_cast<int>(static_cast<float>(fh) - cy1),
                      static_cast<int>(cx1 - cx0), static_cast<int>(cy1 - cy0)};
      if (s.w <= 0 || s.h <= 0) continue;
      // The pixels it lets through, top down.
      const Region r{static_cast<float>(std::max(s.x, 0)), static_cast<float>(std::max(fh - s.y - s.h, 0)),
                     static_cast<float>(std::min(s.x + s.w, fw)), static_cast<float>(std::min(fh - s.y, fh))};
      if (r.x1 <= r.x0 || r.y1 <= r.y0) continue;

      // Every command starts on an even triangle, so that the rectangles
      // below stay paired however commands are joined.
      const std::size_t first = vertices_.size();
      if ((first / 3) % 2 != 0) pad_triangle(list.VtxBuffer.Data[cmd.VtxOffset + list.IdxBuffer.Data[cmd.IdxOffset]]);
      const std::size_t start = vertices_.size();
      const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      float bounds[4] = {1e30f, 1e30f, -1e30f, -1e30f};
      bool inside = true;
      // Whether the triangle at `e` draws anything; its box joins the command's.
      auto keep = [&](unsigned e) {
        const ImVec2& a = vtx[idx[e]].pos;
        const ImVec2& b = vtx[idx[e + 1]].pos;
        const ImVec2& c = vtx[idx[e + 2]].pos;
        const float t[4] = {(std::min({a.x, b.x, c.x}) - off.x) * to_x, (std::min({a.y, b.y, c.y}) - off.y) * to_y,
                            (std::max({a.x, b.x, c.x}) - off.x) * to_x, (std::max({a.y, b.y, c.y}) - off.y) * to_y};
        // No pixel centre of the scissor lies in its box: it draws nothing.
        if (t[2] < r.x0 + 0.5f - kMargin || t[0] > r.x1 - 0.5f + kMargin || t[3] < r.y0 + 0.5f - kMargin ||
            t[1] > r.y1 - 0.5f + kMargin) {
          return false;
        }
        if (!within(t, r)) inside = false;
        bounds[0] = std::min(bounds[0], t[0]);
        bounds[1] = std::min(bounds[1], t[1]);
        bounds[2] = std::max(bounds[2], t[2]);
        bounds[3] = std::max(bounds[3], t[3]);
        return true;
      };
      auto push = [&](unsigned e) {
        vertices_.push_back(vtx[idx[e]]);
        vertices_.push_back(vtx[idx[e + 1]]);
        vertices_.push_back(vtx[idx[e + 2]]);
      };
      for (unsigned e = 0; e + 2 < cmd.ElemCount;) {
        if (e + 5 < cmd.ElemCount && screen_aligned_quad(vtx, idx + e)) {
          const bool first_kept = keep(e);
          const bool second_kept = keep(e + 3);
          if (first_kept && second_kept) {
            if ((vertices_.size() / 3) % 2 != 0) pad_triangle(vertices_.back());
            push(e);
            push(e + 3);
          } else if (first_kept) {
            push(e);
          } else if (second_kept) {
            push(e + 3);
          }
          e += 6;
          continue;
        }
        if (keep(e)) push(e);
        e += 3;
      }
      if (vertices_.size() == start) {
        vertices_.resize(first);
        continue;
      }
      const std::size_t count = vertices_.size() - first;

      // Joins the previous draw when the same texture and one scissor serve
      // both: a command whose triangles lie inside its scissor draws the
      // same under any scissor holding them.
      const auto texture = reinterpret_cast<std::uintptr_t>(cmd.GetTexID());
      if (!batches_.empty() && batches_.back().texture == texture) {
        Batch& last = batches_.back();
        bool joined = false;
        if (last.fixed) {
          const Region lr{static_cast<float>(std::max(last.scissor.x, 0)),
                          static_cast<float>(std::max(fh - last.scissor.y - last.scissor.h, 0)),
                          static_cast<float>(std::min(last.scissor.x + last.scissor.w, fw)),
                          static_cast<float>(std::min(fh - last.scissor.y, fh))};
          joined = s == last.scissor || (inside && within(bounds, lr));
        } else if (inside) {
          joined = true;
          last.bounds[0] = std::min(last.bounds[0], bounds[0]);
          last.bounds[1] = std::min(last.bounds[1], bounds[1]);
          last.bounds[2] = std::max(last.bounds[2], bounds[2]);
          last.bounds[3] = std::max(last.bounds[3], bounds[3]);
        } else if (within(last.bounds, r)) {
          joined = true;
          last.fixed = true;
          last.scissor = s;
        }
        if (joined) {
          last.count += count;
          continue;
        }
      }
      Batch next;
      next.texture = texture;
      next.first = first;
      next.count = count;
      next.fixed = !inside;
      next.scissor = s;
      std::copy(bounds, bounds + 4, next.bounds);
      batches_.push_back(next);
    }
  }
  if (vertices_.empty()) return;
  if ((vertices_.size() / 3) % 2 != 0) {
    pad_triangle(vertices_.back());
    batches_.back().count += 3;
  }

  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  reserve(GL_ARRAY_BUFFER, vertices_.size() * sizeof(ImDrawVert), vertex_capacity_);
  glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(vertices_.size() * sizeof(ImDrawVert)),
                  vertices_.data());

  // ImGui's orthographic projection of the display rectangle.
  const float view[4] = {off.x, off.y, data.DisplaySize.x, data.DisplaySize.y};
  if (!std::equal(view, view + 4, projection_of_)) {
    const float L = off.x, R = off.x + data.DisplaySize.x, T = off.y, B = off.y + data.DisplaySize.y;
    const float m[4][4] = {
        {2.0f / (R - L), 0.0f, 0.0f, 0.0f},
        {0.0f, 2.0f / (T - B), 0.0f, 0.0f},
        {0.0f, 0.0f, -1.0f, 0.0f},
        {(R + L) / (L - R), (T + B) / (B - T), 0.0f, 1.0f},
    };
    glUniformMatrix4fv(projection_at_, 1, GL_FALSE, &m[0][0]);
    std::copy(view, view + 4, projection_of_);
  }
  // Texture uploads between frames may have bound another texture.
  texture_known_ = false;
  for (const Batch& b : batches_) flush(b, fw, fh);
  last_triangles_ = vertices_.size() / 3;
}

}  // namespace tavro::gui
