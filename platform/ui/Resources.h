#pragma once
// A module's user-interface resources as C++ data: dialog templates, the
// string table (UTF-16), bitmaps and the module's version text. A component
// hands a pointer to its table to the dialog library; the pointer is the
// module's "handle" for everything the dialogs load.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::ui {

// Pixels, origin at the top left of the dialog's client area.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

enum class ControlKind : std::uint8_t {
  Button,       // push button with its text
  OwnerButton,  // push button the dialog draws itself (DrawItem)
  Edit,         // one-line text field
  Static,       // label
  Group,        // frame with a caption
  List,         // report-view list with column headers
  Combo,        // drop-down list
  TextView,     // multi-line read-only text
};

// Control styles.
inline constexpr std::uint32_t kStylePassword = 0x1;     // shows the password character
inline constexpr std::uint32_t kStyleReadOnly = 0x2;     // no typing; the dialog may still set text
inline constexpr std::uint32_t kStyleDefault = 0x4;      // Enter presses it
inline constexpr std::uint32_t kStyleHidden = 0x8;
inline constexpr std::uint32_t kStyleDisabled = 0x10;
inline constexpr std::uint32_t kStyleClientEdge = 0x20;  // sunken border
inline constexpr std::uint32_t kStyleAutoHScroll = 0x40; // text scrolls sideways
inline constexpr std::uint32_t kStyleSorted = 0x80;      // drop-down keeps its entries sorted
inline constexpr std::uint32_t kStyleGridLines = 0x100;  // list draws grid lines

// Position and size in dialog units (see DialogUnits.h).
struct ControlTemplate {
  int id;
  ControlKind kind;
  int x, y, w, h;
  std::uint32_t style;
  std::u16string_view text;  // placeholder or initial text
};

struct DialogTemplate {
  int id;
  int w, h;  // dialog units
  std::u16string_view caption;
  std::u16string_view font;
  int pointSize;
  std::span<const ControlTemplate> controls;
  bool sizable = false;  // a sizing border: the user may resize the window
};

struct StringEntry {
  int id;
  std::u16string_view text;
};

// Colours are 0x00BBGGRR.
constexpr std::uint32_t rgbColour(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(b) << 16;
}

// A bitmap we paint ourselves: a vertical gradient from `top` to `bottom`
// inside a frame of colour `edge`, rounded when `radius` is above 0, with
// an optional symbol in its middle. Its natural size is width x height
// pixels; it is always stretched over its target.
struct Bitmap {
  int id;
  int width, height;
  std::uint32_t top, bottom, edge;
  int radius;
  std::u16string_view glyph;
  std::uint32_t glyphColour;
};

struct ResourceModule {
  std::span<const DialogTemplate> templates;
  std::span<const StringEntry> strings;
  std::span<const Bitmap> bitmaps;
  std::string_view fileVersion;

  BRIX_API const DialogTemplate* findTemplate(int id) const noexcept;
  BRIX_API const Bitmap* findBitmap(int id) const noexcept;
  // False (and `out` untouched) when the table has no such entry.
  BRIX_API bool loadString(int id, std::u16string& out) const;
};

// The resources of the process's main module: what the dialogs use when no
// module was named. None by default.
BRIX_API void setMainResources(const ResourceModule* module) noexcept;
BRIX_API const ResourceModule* mainResources() noexcept;

}  // namespace brix::ui
