/*
 * Saves the default screen of an X display as an 8-bit RGB PNG. savePng grabs the root window with
 * XGetImage under the capture's mutex and converts each pixel through its channel masks with
 * rgbOf. It then encodes the picture with libpng into a pending file in the target's folder. That
 * file is published under the target name only when writing and flushing both succeed.
 */
#include "LumacrestMonitor/X11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/core/Publish.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

struct ImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Counts the trailing zero bits of a mask, and a zero mask gives 0. Example: 0xF800 gives 11.
int shiftOf(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// 8-bit RGB rows of the image.
std::vector<unsigned char> rgbOf(XImage* image) {
  const int w = image->width;
  const int h = image->height;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  int shifts[3];
  unsigned long maxima[3];
  for (int c = 0; c < 3; ++c) {
    shifts[c] = shiftOf(masks[c]);
    // Each channel is scaled to 0–255 from its own width: with a red mask of 0xF800 the maximum is
    // 31, so a value of 16 becomes 16 * 255 / 31 = 131. A channel whose mask is zero always gives
    // 0.
    maxima[c] = masks[c] >> shifts[c];
  }
  unsigned char* out = rgb.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      for (int c = 0; c < 3; ++c) {
        const unsigned long v = (pixel & masks[c]) >> shifts[c];
        *out++ = static_cast<unsigned char>(maxima[c] == 0 ? 0 : v * 255 / maxima[c]);
      }
    }
  }
  return rgb;
}

// libpng reports errors by longjmp; nothing with a destructor lives in
// this frame.
bool writePng(std::FILE* file, const unsigned char* rgb, int width, int height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns nonzero when libpng jumps back on an error in any later call; that path frees
  // both structures and reports failure.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // Rows are width * 3 bytes, packed top to bottom as rgbOf laid them out.
    png_write_row(png, rgb + static_cast<std::size_t>(y) * width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(Display* display) : display_(display) {}
  ~X11ScreenCapture() override { XCloseDisplay(display_); }

  // The lock covers only the grab and the conversion; encoding and file work run without it.
  bool savePng(const std::string& path) override {
    std::vector<unsigned char> rgb;
    int width = 0;
    int height = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      const int screen = DefaultScreen(display_);
      width = DisplayWidth(display_, screen);
      height = DisplayHeight(display_, screen);
      ImagePtr image(XGetImage(display_, RootWindow(display_, screen), 0, 0,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                               ZPixmap));
      if (!image) return false;
      rgb = rgbOf(image.get());
    }
    // Written unnamed beside the target and published whole, so no
    // half-written picture is ever left under a name.
    const std::size_t slash = path.rfind('/');
    // A path without a slash has no folder and is refused; "/shot.png" uses the root folder.
    if (slash == std::string::npos) return false;
    publish::PendingFile out;
    if (out.begin(slash == 0 ? std::string("/") : path.substr(0, slash), 0600) != 0) return false;
    bool written = false;
    {
      // The duplicate descriptor is owned by the FILE, so fclose closes only that copy and the
      // pending file keeps its own.
      const int fd = ::dup(out.fd());
      if (fd < 0) return false;
      std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "wb"));
      if (!file) {
        ::close(fd);
        return false;
      }
      written = writePng(file.get(), rgb.data(), width, height);
      // A failed flush fails the save even when encoding succeeded.
      written = std::fflush(file.get()) == 0 && written;
    }
    if (!written || out.publishReplace(path.substr(slash + 1)) != 0) return false;
    return true;
  }

 private:
  std::mutex lock_;
  Display* display_;
};

}  // namespace

// Null when XOpenDisplay cannot reach the display named by $DISPLAY.
std::unique_ptr<ScreenCapture> openX11ScreenCapture() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  return std::make_unique<X11ScreenCapture>(display);
}

}  // namespace brix::monitor
