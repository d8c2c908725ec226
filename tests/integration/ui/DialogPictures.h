#pragma once
// What the GTK dialog tests share: a one-certificate list for the signing
// confirmation, and reading a dialog's saved picture.
#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/ZQDialogs.h"

namespace brix::test {

// One certificate, "CN=Carol", valid from 2025/01/01.
struct OneCertificate {
  const char16_t* names[1] = {u"CN=Carol"};
  const char16_t* dates[1] = {u"2025/01/01"};
  UI_CertList list{};
  OneCertificate() {
    list.count = 1;
    list.subjects = list.issuers = names;
    list.validFrom = list.validTo = dates;
    for (int k = 0; k < 6; ++k) list.kindTexts[k] = k % 3 == 0 ? names : dates;
  }
  OneCertificate(const OneCertificate&) = delete;
  OneCertificate& operator=(const OneCertificate&) = delete;
};

// A saved PNG: its size and the colour at a point (0xRRGGBB; 0xFF000000
// outside the picture or when it cannot be read).
struct Picture {
  int w = 0;
  int h = 0;
  std::uint32_t at(const std::string& png, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    std::uint32_t colour = 0xFF000000;
    w = cairo_image_surface_get_width(s);
    h = cairo_image_surface_get_height(s);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 && x < w && y < h) {
      const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
      colour = reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
    }
    cairo_surface_destroy(s);
    return colour;
  }
  // The colour at a point given in hundredths of the picture's size.
  std::uint32_t atPercent(const std::string& png, int px, int py) {
    at(png, 0, 0);
    return at(png, w * px / 100, h * py / 100);
  }
};

// The test's run folder (or the current one) joined with `name`.
inline std::string runFile(const char* name) {
  const char* dir = std::getenv("BRIX_TEST_RUN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

}  // namespace brix::test
