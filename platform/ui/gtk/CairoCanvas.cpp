/*
 * Implements the canvas with cairo for shapes and pango for text. It turns the 0x00BBGGRR colours
 * into cairo's 0 to 1 fractions. Each call wraps its changes in cairo_save and cairo_restore, so a
 * clip, source or rotation never leaks into the next call. A bitmap is drawn as a rounded,
 * gradient-filled frame, and its optional glyph goes through drawText.
 */
#include "platform/ui/gtk/CairoCanvas.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/core/Utf16.h"

namespace brix::ui::gtk {

namespace {

// Red sits in the low byte: 0x0000FF gives red 1.0, green 0 and blue 0.
void setColour(cairo_t* cr, std::uint32_t c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// The radius is clamped to half the shorter side: a 40x20 box with r=15 gets r=10, so its ends are
// fully round. r of 0 or less gives a plain rectangle. The four arcs run clockwise from the top
// right.
void addRoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

void CairoCanvas::drawBitmap(const Bitmap& b, Rect t) {
  cairo_save(cr_);
  // The radius is given for the natural size; it scales with the target.
  const double scale = b.width > 0 ? static_cast<double>(t.w) / b.width : 1.0;
  // The half-pixel inset and the 1-pixel shrink put the 1-pixel stroke on pixel centres inside the
  // target. Scale example: natural width 32, target width 64 and radius 4 give radius 8. A natural
  // width of 0 leaves the radius unscaled.
  addRoundedRect(cr_, t.x + 0.5, t.y + 0.5, t.w - 1.0, t.h - 1.0, b.radius * scale);
  // The gradient runs down the target's own y range, from top at 0 to bottom at 1.
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, t.y, 0, t.y + t.h);
  auto stop = [&](double at, std::uint32_t c) {
    cairo_pattern_add_color_stop_rgb(gradient, at, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                      ((c >> 16) & 0xFF) / 255.0);
  };
  stop(0, b.top);
  stop(1, b.bottom);
  cairo_set_source(cr_, gradient);
  // fill_preserve keeps the path so the same outline can be stroked in the edge colour.
  cairo_fill_preserve(cr_);
  cairo_pattern_destroy(gradient);
  setColour(cr_, b.edge);
  cairo_set_line_width(cr_, 1.0);
  cairo_stroke(cr_);
  cairo_restore(cr_);
  // The state is restored before the glyph, so drawText starts from the caller's state.
  if (!b.glyph.empty()) {
    // The glyph size comes from the shorter side, two thirds of it and at least 8: a 30x24 target
    // gives 16.
    const Font font{u"DejaVu Sans", std::max(8, std::min(t.w, t.h) * 2 / 3), 700, 0, 0};
    drawText(t, b.glyph, font, b.glyphColour, kTextCenter | kTextVCenter | kTextSingleLine);
  }
}

void CairoCanvas::fill(Rect a, std::uint32_t colour) {
  cairo_save(cr_);
  setColour(cr_, colour);
  cairo_rectangle(cr_, a.x, a.y, a.w, a.h);
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::drawText(Rect box, std::u16string_view text, const Font& font, std::uint32_t colour,
                           std::uint32_t flags) {
  const std::string utf8 = utf16ToUtf8(text);
  const std::string face = utf16ToUtf8(font.face);
  cairo_save(cr_);
  PangoLayout* layout = pango_cairo_create_layout(cr_);
  // With the em rule below, a font height of 20 px gives pango an absolute size of 16 px.
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, face.c_str());
  // A font height counts the whole cell; the em is about four fifths of it.
  pango_font_description_set_absolute_size(desc, font.height * 0.8 * PANGO_SCALE);
  // Font weights pass straight through, since pango's weight scale uses the same numbers (400
  // normal, 700 bold).
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  if ((flags & kTextSingleLine) != 0) pango_layout_set_single_paragraph_mode(layout, TRUE);
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // Centring uses the laid-out pixel size. Text wider than the box gets a negative offset and is
  // cut by the clip on both sides.
  const double x = (flags & kTextCenter) != 0 ? box.x + (box.w - w) / 2.0 : box.x;
  const double y = (flags & kTextVCenter) != 0 ? box.y + (box.h - h) / 2.0 : box.y;
  cairo_rectangle(cr_, box.x, box.y, box.w, box.h);
  // Only unrotated text is clipped to its box.
  if (font.escapement == 0) cairo_clip(cr_);
  // Clears the box rectangle, which stays as the current path when no clip was taken.
  cairo_new_path(cr_);
  if (font.escapement != 0) {
    cairo_translate(cr_, x + w / 2.0, y + h / 2.0);
    // The escapement is in tenths of a degree, counterclockwise, turned about the text's centre:
    // 900 turns it 90 degrees. The sign flips because cairo's y axis points down.
    cairo_rotate(cr_, -font.escapement * M_PI / 1800.0);
    cairo_translate(cr_, -(x + w / 2.0), -(y + h / 2.0));
  }
  setColour(cr_, colour);
  cairo_move_to(cr_, x, y);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  cairo_restore(cr_);
}

}  // namespace brix::ui::gtk
