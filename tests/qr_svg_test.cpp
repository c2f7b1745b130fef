// The pairing QR code: the SVG must carry exactly the symbol libqrencode
// computes, inside a 2-module quiet zone, and must render that way.
#include <qrencode.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "velqor/image_io.h"
#include "velqor/qr_svg.h"

using velqor::qr_svg;
using velqor::QR_QUIET_ZONE;

namespace {

struct Drawn {
  int side = 0;                         // viewBox edge in modules
  std::vector<std::vector<bool>> dark;  // [y][x], quiet zone included
  int paths = 0;
};

// Reads the symbol back from the markup: the viewBox and every run of the
// single path.
Drawn parse(const std::string& svg) {
  Drawn d;
  std::smatch m;
  const std::regex view(R"re(viewBox="0 0 (\d+) (\d+)")re");
  if (!std::regex_search(svg, m, view) || m[1] != m[2]) {
    throw std::runtime_error("no square viewBox");
  }
  d.side = std::stoi(m[1]);
  d.dark.assign(d.side, std::vector<bool>(d.side, false));
  const std::regex path_tag("<path ");
  d.paths = static_cast<int>(
      std::distance(std::sregex_iterator(svg.begin(), svg.end(), path_tag), std::sregex_iterator()));
  const std::regex d_attr(R"re( d="([^"]*)")re");
  if (!std::regex_search(svg, m, d_attr)) throw std::runtime_error("no path data");
  const std::string data = m[1];
  const std::regex run(R"(M(\d+),(\d+)h(\d+)v1h-(\d+)z)");
  std::size_t covered = 0;
  for (auto it = std::sregex_iterator(data.begin(), data.end(), run); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    EXPECT_EQ(n, std::stoi((*it)[4]));
    for (int i = 0; i < n; ++i) d.dark.at(y).at(x + i) = true;
    covered += it->length();
  }
  EXPECT_EQ(covered, data.size()) << "path holds something other than module runs";
  return d;
}

const char* const kTexts[] = {
    "http://192.168.1.23:8777/sohoa/chup/ABCDEFGHJK/",
    "http://127.0.0.1:8786/sohoa/chup/Z2345678WX/",
    "http://172.20.10.2:8777/sohoa/chup/QRSTUVWXYZ/?a=very-long-query-to-force-a-larger-version-"
    "of-the-symbol-0123456789-0123456789-0123456789",
};

TEST(QrSvg, DrawsExactlyTheEncodedSymbolInsideTheQuietZone) {
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const std::string svg = qr_svg(text);
    const Drawn d = parse(svg);
    EXPECT_EQ(d.paths, 1);

    QRcode* ref = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(d.side, ref->width + 2 * QR_QUIET_ZONE);
    int mismatches = 0;
    for (int y = 0; y < d.side; ++y) {
      for (int x = 0; x < d.side; ++x) {
        const int sx = x - QR_QUIET_ZONE, sy = y - QR_QUIET_ZONE;
        const bool inside = sx >= 0 && sy >= 0 && sx < ref->width && sy < ref->width;
        const bool want = inside && (ref->data[sy * ref->width + sx] & 1);
        mismatches += d.dark[y][x] != want;
      }
    }
    QRcode_free(ref);
    EXPECT_EQ(mismatches, 0);
  }
}

// Debian's OpenCV is built without its QR decoder, so the rendered image is
// checked module by module against the encoder's matrix, and OpenCV's
// detector must still find the three finder patterns in it.
TEST(QrSvg, RendersAsTheSymbolOnWhite) {
  velqor::image_io::init();
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    const std::string svg = qr_svg(text);
    // Rendered as a browser shows it: anything transparent over white.
    const cv::Mat bgr = velqor::image_io::to_bgr_mat(
        velqor::image_io::to_rgb(velqor::image_io::decode(svg), /*alpha_onto_white=*/true));
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);

    QRcode* ref = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    ASSERT_NE(ref, nullptr);
    const int side = ref->width + 2 * QR_QUIET_ZONE;
    ASSERT_EQ(grey.cols, grey.rows);
    ASSERT_EQ(grey.cols % side, 0);
    const int px = grey.cols / side;
    int mismatches = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const int sx = x - QR_QUIET_ZONE, sy = y - QR_QUIET_ZONE;
        const bool inside = sx >= 0 && sy >= 0 && sx < ref->width && sy < ref->width;
        const bool want_dark = inside && (ref->data[sy * ref->width + sx] & 1);
        const int v = grey.at<unsigned char>(y * px + px / 2, x * px + px / 2);
        mismatches += want_dark ? v > 64 : v < 192;
      }
    }
    QRcode_free(ref);
    EXPECT_EQ(mismatches, 0);

    std::vector<cv::Point2f> corners;
    EXPECT_TRUE(cv::QRCodeDetector().detect(grey, corners));
  }
}

TEST(QrSvg, RefusesTextItCannotEncodeFaithfully) {
  EXPECT_THROW(qr_svg(std::string("http://a/\0b", 11)), std::runtime_error);
  EXPECT_THROW(qr_svg(std::string(5000, 'x')), std::runtime_error);
}

}  // namespace
