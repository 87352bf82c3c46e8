#include "Capture/TestPatternRenderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdio>

#include "TDCore/Log.h"

namespace td {

namespace {

constexpr double kWidth = TestPatternRenderer::width;
constexpr double kHeight = TestPatternRenderer::height;
// A monospace font that Linux systems ship (fonts-dejavu-core).
constexpr const char* kFontFamily = "DejaVu Sans Mono";

PangoLayout* makeLayout(PangoContext* context, double pixels) {
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, kFontFamily);
  // Sizes are in pixels of the picture (one unit is one pixel), not in points at some resolution.
  pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  return layout;
}

std::string format(const char* fmt, double a, double b) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

}  // namespace

TestPatternRenderer::TestPatternRenderer() {
  fontMap_ = pango_cairo_font_map_new();
  context_ = pango_font_map_create_context(fontMap_);
  titleLayout_ = makeLayout(context_, 40);
  lineLayout_ = makeLayout(context_, 30);
}

TestPatternRenderer::~TestPatternRenderer() {
  g_object_unref(lineLayout_);
  g_object_unref(titleLayout_);
  g_object_unref(context_);
  g_object_unref(fontMap_);
}

std::array<std::string, 5> TestPatternRenderer::lines() const {
  char clock[16];
  std::string pointer = pointer_ ? format("%.3f, %.3f", pointer_->x, pointer_->y) : "-";
  std::string buttons, held;
  for (int64_t b : buttons_) buttons += (buttons.empty() ? "" : ",") + std::to_string(b);
  for (const auto& k : keysDown_) held += (held.empty() ? "" : " ") + k;
  return {
      "tdhost test pattern",
      "frame " + std::to_string(frame_) + "   " + std::string(formatClock(clock)),
      "pointer " + pointer + "   buttons " + (buttons.empty() ? "-" : buttons),
      "last key " + lastKey_ + "   held " + (held.empty() ? "-" : held),
      format("scroll %.0f, %.0f", scroll_.x, scroll_.y),
  };
}

bool TestPatternRenderer::render(rtc::PixelBuffer& buffer) {
  if (buffer.format() != rtc::PixelFormat::BGRA || buffer.width() != width || buffer.height() != height) return false;
  // cairo's ARGB32 is premultiplied B, G, R, A in memory on little-endian machines: draw straight
  // into the buffer, no copy.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(buffer.data(0), CAIRO_FORMAT_ARGB32, width, height, buffer.stride(0));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_t* cr = cairo_create(surface);
  ++frame_;

  // Background.
  cairo_set_source_rgb(cr, 0.08, 0.10, 0.14);
  cairo_paint(cr);

  // Grid: nine vertical and nine horizontal hairlines, each a zero-width rectangle stroked 1 wide.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
  cairo_set_line_width(cr, 1);
  for (int i = 1; i <= 9; ++i) {
    cairo_rectangle(cr, kWidth * i / 10, 0, 0, kHeight);
    cairo_stroke(cr);
    cairo_rectangle(cr, 0, kHeight * i / 10, kWidth, 0);
    cairo_stroke(cr);
  }

  // Moving bar: 8 pixels per frame, wrapping every 160 frames, clipped at the right edge.
  cairo_set_source_rgba(cr, 0.33, 0.62, 1.0, 0.85);
  cairo_rectangle(cr, double((frame_ * 8) % width), 0, 24, kHeight);
  cairo_fill(cr);

  // Text: baselines 80, 132, 184, 236 and 288 pixels below the top, starting at x = 48.
  auto text = lines();
  cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
  for (int i = 0; i < 5; ++i) {
    PangoLayout* layout = i == 0 ? titleLayout_ : lineLayout_;
    pango_cairo_update_layout(cr, layout);
    pango_layout_set_text(layout, text[size_t(i)].c_str(), -1);
    double baseline = 80.0 + 52.0 * i;
    cairo_move_to(cr, 48, baseline - double(pango_layout_get_baseline(layout)) / PANGO_SCALE);
    pango_cairo_show_layout(cr, layout);
  }

  // Pointer: a green disc while a button is held, a smaller red one otherwise.
  if (pointer_) {
    bool pressed = !buttons_.empty();
    double r = pressed ? 18 : 10;
    if (pressed)
      cairo_set_source_rgb(cr, 0.3, 1.0, 0.5);
    else
      cairo_set_source_rgb(cr, 1.0, 0.3, 0.3);
    cairo_new_path(cr);
    cairo_arc(cr, pointer_->x * kWidth, pointer_->y * kHeight, r, 0, 2 * G_PI);
    cairo_fill(cr);
  }

  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return true;
}

void TestPatternRenderer::apply(const InputEvent& e) {
  if (e.x && e.y) pointer_ = Point{*e.x, *e.y};
  if (e.t == "md") {
    if (e.b) buttons_.insert(*e.b);
  } else if (e.t == "mu") {
    if (e.b) buttons_.erase(*e.b);
  } else if (e.t == "wh") {
    scroll_.x += e.dx.value_or(0);
    scroll_.y += e.dy.value_or(0);
  } else if (e.t == "kd") {
    if (e.code) {
      keysDown_.insert(*e.code);
      // A key that typed a character shows it after its name.
      lastKey_ = e.key ? *e.code + " " + *e.key : *e.code;
    }
  } else if (e.t == "tx") {
    if (e.text) lastKey_ = "\"" + *e.text + "\"";
  } else if (e.t == "ku") {
    if (e.code) keysDown_.erase(*e.code);
  }
}

}  // namespace td
