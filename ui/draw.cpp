/*
 * Implements the immediate-mode drawing calls on the window's cairo context. Fill colour, stroke
 * colour and line width live in the window object, and each shape call turns them into a cairo
 * source just before it fills or strokes, so the settings last across calls. Clips nest as cairo
 * save/restore pairs, and polygons are built by a begin, point, end sequence. Every text passes
 * through draw_display_text before cairo sees it, and while a record list is installed, draw_text
 * also appends the visible ink box of each text it draws.
 */
#include "ui/draw.h"

#include <algorithm>

#include <glib.h>

#include "ui/window.h"

// The scale of the font sizes the program passes (points) to cairo's units.
static const float POINT_SCALE = 1.333f;

// This is process-wide, not per window, and stays null until draw_record_texts installs a
// caller-owned list.
static std::vector<drawn_text_s>* g_recorded_texts;

void draw_record_texts(std::vector<drawn_text_s>* list) { g_recorded_texts = list; }

// Intersects the ink box (origin plus bearings) with the current clip extents. Points are
// recovered from the font matrix's yy, e.g. 12 points set as 15.996 units gives back 12.
static void record_text(window_s* w, const char* text, const cairo_text_extents_t& e, float x,
                        float baseline) {
  double cx0, cy0, cx1, cy1;
  cairo_clip_extents(w->cr, &cx0, &cy0, &cx1, &cy1);
  double x0 = std::max<double>(x + e.x_bearing, cx0), y0 = std::max<double>(baseline + e.y_bearing, cy0);
  double x1 = std::min<double>(x + e.x_bearing + e.width, cx1);
  double y1 = std::min<double>(baseline + e.y_bearing + e.height, cy1);
  // An empty intersection means the clip hides the whole text, so nothing is recorded.
  if (x1 <= x0 || y1 <= y0) return;
  cairo_matrix_t m;
  cairo_get_font_matrix(w->cr, &m);
  const char* face = cairo_toy_font_face_get_family(cairo_get_font_face(w->cr));
  g_recorded_texts->push_back({(float)x0, (float)y0, (float)(x1 - x0), (float)(y1 - y0),
                               (float)(m.yy / POINT_SCALE), text, face ? face : "", (float)m.yy});
}

// Unpacks 0xAARRGGBB with alpha in the top byte, e.g. 0xff336699 gives rgba(0.2, 0.4, 0.6, 1.0).
static void draw_source(cairo_t* cr, unsigned argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                        (argb & 0xff) / 255.0, (argb >> 24) / 255.0);
}

// Takes 0xRRGGBB and ignores any top byte, so the clear is always opaque and covers the whole
// current clip.
void draw_clear(window_s* w, unsigned rgb) {
  cairo_set_source_rgb(w->cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
  cairo_paint(w->cr);
}

// Only the value 0 turns filling off; a transparent colour such as 0x00ffffff still fills,
// invisibly.
void draw_set_fill(window_s* w, unsigned argb) { w->fill = argb; }
void draw_no_fill(window_s* w) { w->fill = 0; }
void draw_set_stroke(window_s* w, unsigned argb) { w->stroke = argb; }
void draw_no_stroke(window_s* w) { w->stroke = 0; }

// The width is also kept in the window because the shape calls set it again before stroking, and a
// draw_clip_pop restore rolls back cairo's own width.
void draw_set_line_width(window_s* w, float width) {
  w->line_width = width;
  cairo_set_line_width(w->cr, width);
}

// Each push needs a matching draw_clip_pop. The save also captures source, font and line width,
// which the pop restores, and the new clip intersects any enclosing one.
void draw_clip_push(window_s* w, int x, int y, int wd, int ht) {
  cairo_save(w->cr);
  cairo_rectangle(w->cr, x, y, wd, ht);
  cairo_clip(w->cr);
}

void draw_clip_pop(window_s* w) { cairo_restore(w->cr); }

// The fill comes first so that the outline lies on top of the fill's edge.
void draw_rect(window_s* w, float x, float y, float wd, float ht) {
  if (w->fill != 0) {
    draw_source(w->cr, w->fill);
    cairo_rectangle(w->cr, x, y, wd, ht);
    cairo_fill(w->cr);
  }
  if (w->stroke != 0) {
    draw_source(w->cr, w->stroke);
    cairo_rectangle(w->cr, x, y, wd, ht);
    cairo_set_line_width(w->cr, w->line_width);
    cairo_stroke(w->cr);
  }
}

void draw_rect_rounded(window_s* w, float x, float y, float wd, float ht, float) {
  draw_rect(w, x, y, wd, ht);
}

// This takes the stroke colour without checking for 0, so a zero stroke draws with a fully
// transparent source.
void draw_line(window_s* w, float x1, float y1, float x2, float y2) {
  draw_source(w->cr, w->stroke);
  cairo_set_line_width(w->cr, w->line_width);
  cairo_move_to(w->cr, x1, y1);
  cairo_line_to(w->cr, x2, y2);
  cairo_stroke(w->cr);
}

// The flag makes the next point a move_to rather than a line_to, starting a fresh subpath.
void draw_path_begin(window_s* w) { w->path_start = true; }

void draw_path_point(window_s* w, float x, float y) {
  if (w->path_start) {
    cairo_move_to(w->cr, x, y);
    w->path_start = false;
  } else {
    cairo_line_to(w->cr, x, y);
  }
}

// The preserve variants keep the same closed path for the stroke after the fill.
void draw_path_end(window_s* w) {
  cairo_close_path(w->cr);
  if (w->fill != 0) {
    draw_source(w->cr, w->fill);
    cairo_fill_preserve(w->cr);
  }
  if (w->stroke != 0) {
    cairo_set_line_width(w->cr, w->line_width);
    draw_source(w->cr, w->stroke);
    cairo_stroke_preserve(w->cr);
  }
  // The polygon is done; a path left behind would join the next shape.
  cairo_new_path(w->cr);
}

// Stop 0 sits at the rectangle's top or left edge and stop 1 at its far edge. The pattern can be
// released after the fill, since cairo holds its own reference while the pattern is the source.
void draw_gradient(window_s* w, int x, int y, int wd, int ht, unsigned argb_from,
                   unsigned argb_to, bool vertical) {
  cairo_pattern_t* p = vertical ? cairo_pattern_create_linear(0, y, 0, y + ht)
                                : cairo_pattern_create_linear(x, 0, x + wd, 0);
  cairo_pattern_add_color_stop_rgba(p, 0, ((argb_from >> 16) & 0xff) / 255.0,
                                    ((argb_from >> 8) & 0xff) / 255.0,
                                    (argb_from & 0xff) / 255.0, (argb_from >> 24) / 255.0);
  cairo_pattern_add_color_stop_rgba(p, 1, ((argb_to >> 16) & 0xff) / 255.0,
                                    ((argb_to >> 8) & 0xff) / 255.0, (argb_to & 0xff) / 255.0,
                                    (argb_to >> 24) / 255.0);
  cairo_rectangle(w->cr, x, y, wd, ht);
  cairo_set_source(w->cr, p);
  cairo_fill(w->cr);
  cairo_pattern_destroy(p);
}

void draw_gradient_h(window_s* w, int x, int y, int wd, int ht, unsigned argb_from,
                     unsigned argb_to) {
  draw_gradient(w, x, y, wd, ht, argb_from, argb_to, false);
}

void draw_gradient_v(window_s* w, int x, int y, int wd, int ht, unsigned argb_from,
                     unsigned argb_to) {
  draw_gradient(w, x, y, wd, ht, argb_from, argb_to, true);
}

// Sizes arrive in points and become cairo units, e.g. 12 becomes 15.996; record_text divides by
// the same factor.
void draw_set_font(window_s* w, const char* face, float size) {
  cairo_select_font_face(w->cr, face, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  const float scaled = size * POINT_SCALE;
  cairo_set_font_size(w->cr, scaled);
}

// The whole NUL-terminated string is validated. A null result from GLib becomes an empty string.
std::string draw_display_text(const char* text) {
  if (g_utf8_validate(text, -1, nullptr)) return text;
  gchar* shown = g_filename_display_name(text);
  std::string out = shown ? shown : "";
  g_free(shown);
  return out;
}

// The baseline goes e.height below y, e.g. y 20 with ink height 11 puts it at 31. Text takes the
// fill colour, and a text with zero ink width is not recorded.
void draw_text(window_s* w, const char* raw, float x, float y) {
  const std::string shown = draw_display_text(raw);
  const char* text = shown.c_str();
  cairo_text_extents_t e;
  cairo_text_extents(w->cr, text, &e);
  draw_source(w->cr, w->fill);
  cairo_move_to(w->cr, x, y + e.height);
  cairo_show_text(w->cr, text);
  if (g_recorded_texts && e.width > 0) record_text(w, text, e, x, (float)(y + e.height));
}

// Measuring the converted text keeps widths equal to what draw_text shows; these are ink extents,
// not advances.
float draw_text_width(window_s* w, const char* text) {
  cairo_text_extents_t e;
  cairo_text_extents(w->cr, draw_display_text(text).c_str(), &e);
  return (float)e.width;
}

void draw_text_size(window_s* w, const char* text, float* width, float* height) {
  cairo_text_extents_t e;
  cairo_text_extents(w->cr, draw_display_text(text).c_str(), &e);
  *width = (float)e.width;
  *height = (float)e.height;
}
