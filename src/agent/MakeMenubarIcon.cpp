// Build-time tool: draws the tray icon "menubar.png", a monochrome display with a stand, as a
// template image (black on transparent, 44x44 for sharpness when scaled to the tray).
#include <cairo.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const int size = 44;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  // Screen: a rounded outline.
  const double x = 4, y = 7, w = 36, h = 24, r = 3, line = 3.5;
  cairo_set_line_width(cr, line);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -1.5707963267948966, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, 1.5707963267948966);
  cairo_arc(cr, x + r, y + h - r, r, 1.5707963267948966, 2 * 1.5707963267948966);
  cairo_arc(cr, x + r, y + r, r, 2 * 1.5707963267948966, 3 * 1.5707963267948966);
  cairo_close_path(cr);
  cairo_stroke(cr);
  // Neck and foot.
  cairo_rectangle(cr, 19.5, y + h + line / 2, 5, 5);
  cairo_fill(cr);
  cairo_rectangle(cr, 12, 36.5, 20, 3.5);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  return status == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
