#include "velqor/qr_svg.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace velqor {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Pixels per module when the image is shown at its natural size; the page
// that shows it usually scales it anyway.
constexpr int kModulePixels = 8;

}  // namespace

std::string qr_svg(std::string_view text) {
  // QRcode_encodeString stops at a NUL, which would silently encode a
  // shorter text than the caller asked for.
  if (text.find('\0') != std::string_view::npos) {
    throw std::runtime_error("QR text contains a NUL byte");
  }
  const std::string owned(text);
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    throw std::runtime_error("QR code cannot hold this text");
  }

  const int width = code->width;
  const int side = width + 2 * QR_QUIET_ZONE;
  std::string path;
  path.reserve(static_cast<std::size_t>(width) * width);
  // One closed rectangle per horizontal run of dark modules keeps the path
  // short (a few kilobytes for a pairing address) and free of seams.
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * width;
    int x = 0;
    while (x < width) {
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int end = x;
      while (end < width && (row[end] & 1)) ++end;
      fmt::format_to(std::back_inserter(path), "M{},{}h{}v1h-{}z", x + QR_QUIET_ZONE,
                     y + QR_QUIET_ZONE, end - x, end - x);
      x = end;
    }
  }

  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" width=\"{1}\" "
      "height=\"{1}\" shape-rendering=\"crispEdges\" style=\"background-color:#fff\">"
      "<path fill=\"#000\" d=\"{2}\"/></svg>\n",
      side, side * kModulePixels, path);
}

}  // namespace velqor
