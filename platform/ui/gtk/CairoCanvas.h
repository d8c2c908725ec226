#pragma once
// The canvas over cairo and pango: what GTK windows and PNG pictures show.
#include <cairo.h>

#include "platform/ui/Canvas.h"

namespace brix::ui::gtk {

class CairoCanvas final : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}
  void drawBitmap(const Bitmap& bitmap, Rect target) override;
  void fill(Rect area, std::uint32_t colour) override;
  void drawText(Rect box, std::u16string_view text, const Font& font, std::uint32_t colour,
                std::uint32_t flags) override;

 private:
  cairo_t* cr_;
};

}  // namespace brix::ui::gtk
