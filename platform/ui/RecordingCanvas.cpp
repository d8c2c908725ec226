/*
 * Records canvas calls instead of drawing them. Each call becomes a DrawOp of matching kind,
 * appended to ops in call order, so a caller can later read what was painted.
 */
#include "platform/ui/Canvas.h"

namespace brix::ui {

// A bitmap is recorded by its id only, not by its colours or size.
void RecordingCanvas::drawBitmap(const Bitmap& bitmap, Rect target) {
  DrawOp op;
  op.kind = DrawOp::Kind::Bitmap;
  op.rect = target;
  op.bitmapId = bitmap.id;
  ops.push_back(std::move(op));
}

void RecordingCanvas::fill(Rect area, std::uint32_t colour) {
  DrawOp op;
  op.kind = DrawOp::Kind::Fill;
  op.rect = area;
  op.colour = colour;
  ops.push_back(std::move(op));
}

// The font is stored field by field in the op, next to the text, colour and layout flags.
void RecordingCanvas::drawText(Rect box, std::u16string_view text, const Font& font,
                               std::uint32_t colour, std::uint32_t flags) {
  DrawOp op;
  op.kind = DrawOp::Kind::Text;
  op.rect = box;
  op.text.assign(text);
  op.face.assign(font.face);
  op.height = font.height;
  op.weight = font.weight;
  op.escapement = font.escapement;
  op.charset = font.charset;
  op.colour = colour;
  op.flags = flags;
  ops.push_back(std::move(op));
}

}  // namespace brix::ui
