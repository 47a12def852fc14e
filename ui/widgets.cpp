/*
 * Paints a button, a horizontal strip of items with arrow buttons, and a vertically scrolling pane
 * from draw calls and input regions. Each widget registers its region during the paint and uses
 * the returned hover state to choose its colours. The scroll widgets keep their offset in the
 * caller's scroll_state and clamp it on every paint. The items callback gets a shifted origin and
 * a click function that respects the visible view.
 */
#include "ui/widgets.h"

#include <algorithm>

#include "ui/draw.h"
#include "ui/regions.h"
#include "ui/window.h"

// A disabled button registers no region, so it is never hovered or clicked. Text is centred by ink
// width and placed at (ht - font_size - 8) / 2, e.g. ht 30 with size 10 puts it at y + 6.
void paint_button(window_s* w, const char* text, bool enabled, int x, int y, int wd, int ht,
                  float font_size, std::function<void()> on_click) {
  const bool hovered = enabled && ui_region_click(w, x, y, wd, ht, std::move(on_click));
  unsigned fill = 0xffcccccc, outline = 0xffadadad;
  if (hovered) {
    fill = 0xffe5f1fb;
    outline = 0xff0078d7;
  } else if (enabled) {
    fill = 0xffe1e1e1;
  }
  draw_set_fill(w, fill);
  draw_set_stroke(w, outline);
  draw_rect(w, x, y, wd, ht);
  draw_set_fill(w, enabled ? 0xff000000 : 0xff7e859c);
  draw_set_font(w, "Microsoft Sans Serif", font_size);
  const int tw = (int)draw_text_width(w, text);
  const int tx = x + (wd - tw) / 2;
  const float ty = y + (ht - font_size - 8) * 0.5f;
  draw_text(w, text, tx, ty);
}

// One of the strip's arrow buttons; its action moves the items by 100
// pixels within [min_offset, 0], the limits of the frame that drew it.
static void paint_arrow(window_s* w, scroll_state* s, float min_offset, int x, int y, int aw,
                        int ah, bool left) {
  // For example, offset -50 with min -300 and a left click gives 50, which is clamped to 0.
  const bool hovered = ui_region_click(w, x, y, aw, ah, [w, s, min_offset, left] {
    s->scroll_offset += left ? 100.0f : -100.0f;
    s->scroll_offset = std::min(s->scroll_offset, 0.0f);
    s->scroll_offset = std::max(s->scroll_offset, min_offset);
    window_redraw(w);
  });
  // d is a sixth of the arrow's width; negating it mirrors the triangle so its tip points right.
  float d = aw / 6.0f;
  if (!left) d = -d;
  if (hovered) {
    draw_set_fill(w, 0xff117dbb);
    draw_no_stroke(w);
  } else {
    draw_no_fill(w);
    draw_set_stroke(w, 0xff707070);
  }
  draw_set_line_width(w, 1.0f);
  const float cx = (float)(x + aw / 2), cy = (float)(y + ah / 2);
  draw_path_begin(w);
  draw_path_point(w, cx - d, cy);
  draw_path_point(w, cx + d, cy - d);
  draw_path_point(w, cx + d, cy + d);
  draw_path_point(w, cx - d, cy);
  draw_path_end(w);
}

// The view is the window width minus an arrow and an 8-pixel margin on each side, e.g. 800 wide
// with ht 40 gives 800 - 56 = 744.
int scroll_horz_view(window_s* w, int ht) { return window_width(w) - 2 * (ht / 2 + 8); }

void paint_scroll_horz(window_s* w, scroll_state* s, int, int y, int wd, int ht,
                       ui_item_painter items) {
  const int b = ht / 2;
  const int x0 = b + 8, x1 = window_width(w) - b - 8;
  const int view = scroll_horz_view(w, ht);
  // For example, content 1000 in a view of 744 gives -256. The clamp below pulls a stale offset
  // back after content shrinks or the window widens.
  const float min_offset = (float)view - s->content;
  s->scroll_offset = std::min(std::max(s->scroll_offset, min_offset), 0.0f);
  // When everything fits, items are drawn unclipped at x0 with plain click regions, and no arrows
  // or fades appear.
  if (!(s->content > view)) {
    items(x0, y, [w](int ix, int iy, int iw, int ih, std::function<void()> on_click) {
      return ui_region_click(w, ix, iy, iw, ih, std::move(on_click));
    });
    return;
  }
  draw_clip_push(w, x0, y, view, ht);
  items(x0 + (int)s->scroll_offset, y,
        [w, x0, x1](int ix, int iy, int iw, int ih, std::function<void()> on_click) {
          // A partly hidden item is clickable only on its visible part.
          const int left = std::max(ix, x0);
          const int width = std::min(x1, ix + iw) - left;
          if (width <= 0) return false;
          return ui_region_click(w, left, iy, width, ih, std::move(on_click));
        });
  draw_clip_pop(w);
  // An arrow and a fade appear only on a side whose content is hidden.
  if (s->scroll_offset < 0) {
    draw_gradient_h(w, x0 - 1, y + 4, SCROLL_FADE, ht, 0xffffffff, 0x00ffffff);
    paint_arrow(w, s, min_offset, 0, y, b, ht, true);
  }
  if (s->scroll_offset > min_offset) {
    draw_gradient_h(w, x1 - SCROLL_FADE + 1, y + 4, SCROLL_FADE, ht, 0x00ffffff, 0xffffffff);
    paint_arrow(w, s, min_offset, wd - b, y, b, ht, false);
  }
}

void paint_scroll_vert(window_s* w, scroll_state* s, int x, int y, int wd, int ht,
                       ui_item_painter items) {
  // The limit leaves 32 pixels below the last item, e.g. ht 400 with content 500 gives -132.
  ui_region_scroll(w, x, y, wd, ht, [w, s, ht](int, int dy) {
    const int limit = std::min(0, ht - (int)(s->content + 32));
    s->scroll_offset = std::max((float)limit, std::min(0.0f, s->scroll_offset + dy));
    window_redraw(w);
  });
  draw_clip_push(w, x, y, wd, ht);
  // Items inside the pane get a click function that always refuses, so they register no regions.
  items(x, y + (int)s->scroll_offset,
        [](int, int, int, int, std::function<void()>) { return false; });
  draw_clip_pop(w);
  if (s->scroll_offset != 0) draw_gradient_v(w, x, y, wd, 32, 0xffffffff, 0x00ffffff);
  if (s->content + 32 > ht) draw_gradient_v(w, x, y + ht - 32, wd, 32, 0x00ffffff, 0xffffffff);
}
