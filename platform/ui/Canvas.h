#pragma once
// What dialog procedures paint with. Colours are 0x00BBGGRR. Back ends: the
// recording canvas (tests read what was drawn) and cairo (GTK windows and
// PNG pictures).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Export.h"
#include "platform/ui/Resources.h"

namespace brix::ui {

struct Font {
  std::u16string_view face;
  int height = 0;  // pixels
  int weight = 400;
  int escapement = 0;  // tenths of a degree, counter-clockwise
  int charset = 0;
};

// Text placement flags.
inline constexpr std::uint32_t kTextCenter = 0x1;
inline constexpr std::uint32_t kTextVCenter = 0x4;
inline constexpr std::uint32_t kTextSingleLine = 0x20;

class Canvas {
 public:
  virtual ~Canvas() = default;
  // Stretches the bitmap over `target`.
  virtual void drawBitmap(const Bitmap& bitmap, Rect target) = 0;
  virtual void fill(Rect area, std::uint32_t colour) = 0;
  // Transparent text inside `box`.
  virtual void drawText(Rect box, std::u16string_view text, const Font& font,
                        std::uint32_t colour, std::uint32_t flags) = 0;
};

struct DrawOp {
  enum class Kind { Bitmap, Fill, Text };
  Kind kind = Kind::Fill;
  Rect rect{};
  int bitmapId = 0;
  std::u16string text;
  std::u16string face;
  int height = 0;
  int weight = 0;
  int escapement = 0;
  int charset = 0;
  std::uint32_t colour = 0;
  std::uint32_t flags = 0;
};

// Keeps every call, in order.
class BRIX_API RecordingCanvas final : public Canvas {
 public:
  void drawBitmap(const Bitmap& bitmap, Rect target) override;
  void fill(Rect area, std::uint32_t colour) override;
  void drawText(Rect box, std::u16string_view text, const Font& font, std::uint32_t colour,
                std::uint32_t flags) override;
  std::vector<DrawOp> ops;
};

}  // namespace brix::ui
