#pragma once
// Dialog units to pixels for the templates' font (10 points at 96 dpi: an
// average character 7 pixels wide and 13 high). A horizontal unit is a
// quarter of the character width, a vertical one an eighth of its height,
// so the 164 x 127 PIN pad is 287 x 206 pixels, the size of its artwork.
#include "platform/ui/Resources.h"

namespace brix::ui {

inline constexpr int kBaseUnitX = 7;
inline constexpr int kBaseUnitY = 13;

constexpr int duToPxX(int du) { return du * kBaseUnitX / 4; }
constexpr int duToPxY(int du) { return du * kBaseUnitY / 8; }

constexpr Rect controlRect(const ControlTemplate& c) {
  return Rect{duToPxX(c.x), duToPxY(c.y), duToPxX(c.w), duToPxY(c.h)};
}

constexpr Rect templateClientRect(const DialogTemplate& t) { return Rect{0, 0, duToPxX(t.w), duToPxY(t.h)}; }

}  // namespace brix::ui
