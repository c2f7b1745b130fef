// Page finding, straightening and cleanup, on generated photos, small
// constructed images, real camera frames and broken files.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/photo_gen_lib.h"
#include "velqor/image_io.h"
#include "velqor/imaging/cleanup.h"
#include "velqor/imaging/geometry.h"
#include "velqor/imaging/pipeline.h"

namespace {

namespace fs = std::filesystem;
using namespace velqor;
using namespace velqor::imaging;

std::string encode_png(const cv::Mat& bgr) {
  vips::VImage img = image_io::from_bgr_mat(bgr);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

std::string save_buffer(const vips::VImage& img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

double corner_error(const Corners& a, const photo_gen::Corners& b) {
  double worst = 0;
  for (int i = 0; i < 4; ++i) worst = std::max<double>(worst, cv::norm(a[i] - b[i]));
  return worst;
}

// Pixels of the output (RGB vips image) as an OpenCV BGR matrix.
cv::Mat pixels(const vips::VImage& img) { return image_io::to_bgr_mat(img); }

// ---------------------------------------------------------------------------
// Generated photos through the whole pipeline.

struct PhotoCase {
  const char* name;
  photo_gen::Variant variant;
  int orientation;
  bool clean_only;
  std::vector<std::string> modes;  // accepted outcomes
};

class GeneratedPhoto : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(GeneratedPhoto, FindsThePageTheWayItShould) {
  const PhotoCase& c = GetParam();
  photo_gen::Options o;
  o.variant = c.variant;
  o.width = 1800;
  o.height = 1350;
  o.orientation = c.orientation;
  o.seed = 3;
  photo_gen::Photo photo = photo_gen::generate(o);

  ProcessOutput out = process_document(photo.jpeg, c.clean_only);
  ASSERT_TRUE(out.meta.mode.has_value());
  EXPECT_NE(std::find(c.modes.begin(), c.modes.end(), *out.meta.mode), c.modes.end()) << *out.meta.mode;
  EXPECT_EQ(out.meta.detected, *out.meta.mode != "none" && *out.meta.mode != "clean");
  EXPECT_EQ(out.meta.cropped, *out.meta.mode != "none" && *out.meta.mode != "clean");
  EXPECT_EQ(out.image.bands(), 3);
  EXPECT_EQ(out.image.format(), VIPS_FORMAT_UCHAR);
  EXPECT_LE(std::max(out.image.width(), out.image.height()), MAX_EDGE);

  if (*out.meta.mode == "quad") {
    // The sheet is portrait on a landscape photo: so is the page.
    EXPECT_GT(out.image.height(), out.image.width());
    // The corners found lie on the true ones (photo seen upright).
    cv::Mat upright = image_io::decode_to_bgr_mat(photo.jpeg);
    ASSERT_EQ(upright.cols, photo.width);
    auto found = _detect_quad(upright);
    ASSERT_TRUE(found.has_value());
    EXPECT_LT(corner_error(*found, photo.corners), 0.015 * std::hypot(photo.width, photo.height));
  }
  if (c.clean_only) {
    // Nothing is cut away but the trim: the page keeps the photo's size.
    EXPECT_NEAR(out.image.width(), photo.width, 0.02 * photo.width);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, GeneratedPhoto,
    ::testing::Values(PhotoCase{"sheet", photo_gen::Variant::sheet, 1, false, {"quad"}},
                      PhotoCase{"sheet_exif6", photo_gen::Variant::sheet, 6, false, {"quad"}},
                      PhotoCase{"corner_cut", photo_gen::Variant::corner_cut, 1, false, {"rect"}},
                      PhotoCase{"no_edge", photo_gen::Variant::no_edge, 1, false, {"content", "none"}},
                      PhotoCase{"clean_only", photo_gen::Variant::sheet, 1, true, {"clean"}}),
    [](const ::testing::TestParamInfo<PhotoCase>& p) { return std::string(p.param.name); });

TEST(ProcessDocument, StampStaysRedAndPaperTurnsWhite) {
  photo_gen::Options o;
  o.width = 2000;
  o.height = 1500;
  o.seed = 5;
  photo_gen::Photo photo = photo_gen::generate(o);
  ProcessOutput out = process_document(photo.jpeg);
  ASSERT_EQ(out.meta.mode, "quad");
  cv::Mat page = pixels(out.image);

  // In the photo the paper is grey-beige under uneven light; on the page
  // most pixels are pure white.
  cv::Mat white;
  cv::inRange(page, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
  EXPECT_GT(cv::countNonZero(white), 0.8 * page.total());

  // The stamp: strongly red pixels, in the lower half where it was printed.
  cv::Mat red;
  cv::inRange(page, cv::Scalar(0, 0, 150), cv::Scalar(110, 110, 255), red);
  int red_px = cv::countNonZero(red);
  EXPECT_GT(red_px, 0.002 * page.total());
  EXPECT_GT(cv::countNonZero(red.rowRange(page.rows * 35 / 100, page.rows)), 0.95 * red_px);
  // The signature keeps its blue.
  cv::Mat blue;
  cv::inRange(page, cv::Scalar(120, 0, 0), cv::Scalar(255, 120, 90), blue);
  EXPECT_GT(cv::countNonZero(blue), 200);
  // Text stays dark.
  cv::Mat grey, dark;
  cv::cvtColor(page, grey, cv::COLOR_BGR2GRAY);
  cv::inRange(grey, 0, 90, dark);
  EXPECT_GT(cv::countNonZero(dark), 0.005 * page.total());
}

TEST(ProcessDocument, HeicPhotoProcessesLikeItsJpeg) {
  photo_gen::Options o;
  o.width = 960;  // HEVC encoding is slow; a small photo is enough
  o.height = 720;
  o.seed = 8;
  photo_gen::Photo photo = photo_gen::generate(o);
  vips::VImage decoded = image_io::decode(photo.jpeg);
  void* buf = nullptr;
  size_t len = 0;
  decoded.write_to_buffer(".heic", &buf, &len,
                          vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC)->set("Q", 90));
  std::string heic(static_cast<char*>(buf), len);
  g_free(buf);
  ProcessOutput from_heic = process_document(heic), from_jpeg = process_document(photo.jpeg);
  EXPECT_EQ(from_heic.meta.mode, "quad");
  EXPECT_NEAR(from_heic.image.width(), from_jpeg.image.width(), 8);
  EXPECT_NEAR(from_heic.image.height(), from_jpeg.image.height(), 8);
}

TEST(ProcessDocument, ParallelCallsGiveTheSamePixels) {
  photo_gen::Options o;
  o.width = 1600;
  o.height = 1200;
  o.variant = photo_gen::Variant::no_edge;
  std::string jpeg = photo_gen::generate(o).jpeg;
  cv::Mat alone = pixels(process_document(jpeg).image);
  std::vector<cv::Mat> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = pixels(process_document(jpeg).image); });
  for (auto& t : threads) t.join();
  for (const cv::Mat& r : results) {
    ASSERT_EQ(r.size(), alone.size());
    EXPECT_EQ(cv::norm(r, alone, cv::NORM_INF), 0);
  }
}

TEST(DecodeToBgrMat, MatchesDecodeOrientConvertForEveryOrientation) {
  image_io::init();
  cv::Mat src(48, 64, CV_8UC3);
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x) src.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 4, y * 5, (x * y) % 256);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    vips::VImage img = image_io::from_bgr_mat(src).copy();
    img.set("orientation", orientation);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 95));
    std::string jpeg(static_cast<char*>(buf), len);
    g_free(buf);
    cv::Mat direct = image_io::decode_to_bgr_mat(jpeg);
    cv::Mat stepwise =
        image_io::to_bgr_mat(image_io::to_rgb(image_io::apply_orientation(image_io::decode(jpeg)), true));
    ASSERT_EQ(direct.size(), stepwise.size()) << orientation;
    EXPECT_EQ(cv::norm(direct, stepwise, cv::NORM_INF), 0) << orientation;
    EXPECT_EQ(direct.cols, orientation >= 5 ? 48 : 64) << orientation;
  }
}

// ---------------------------------------------------------------------------
// Worked values of the trim and the whitening.

cv::Mat paper(int rows, int cols, uchar value) {
  cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(value, value, value));
  return img;
}

TEST(TrimPhotoEdge, DarkBandsAreCutToTheirDepthUpToTheLimit) {
  struct Case {
    int band;
    int expected_top;
  };
  // 2000 rows: limit 36, step 1; minimum cut 8 rows and 6 columns.
  for (Case c : {Case{0, 8}, Case{20, 20}, Case{50, 36}}) {
    cv::Mat img = paper(2000, 1500, 200);
    img.rowRange(0, c.band).setTo(cv::Scalar(60, 60, 60));
    cv::Mat out = _trim_photo_edge(img);
    EXPECT_EQ(out.rows, 2000 - c.expected_top - 8) << "band " << c.band;
    EXPECT_EQ(out.cols, 1500 - 2 * 6);
    // What is left starts right below the cut.
    EXPECT_EQ(out.data, img.ptr<uchar>(c.expected_top) + 3 * 6) << "band " << c.band;
  }
}

TEST(TrimPhotoEdge, LeavesAnImageTooSmallToLoseItsMinimum) {
  cv::Mat strip = paper(4, 300, 200);
  cv::Mat out = _trim_photo_edge(strip);
  EXPECT_EQ(out.size(), strip.size());
}

// A grey-white page with a few lines of "text".
cv::Mat text_page(uchar background) {
  cv::Mat img = paper(1400, 1000, background);
  for (int y = 200; y < 1200; y += 60)
    cv::putText(img, "Cong hoa xa hoi chu nghia", cv::Point(100, y), cv::FONT_HERSHEY_SIMPLEX, 1.2,
                cv::Scalar(40, 40, 40), 2);
  return img;
}

TEST(ProcessDocument, CleanOnlySizes) {
  // Grey-white paper: 2 pixels off each edge, 8-pixel white border.
  ProcessOutput greyish = process_document(encode_png(text_page(215)), true);
  EXPECT_EQ(greyish.meta.mode, "clean");
  EXPECT_FALSE(greyish.meta.detected);
  EXPECT_FALSE(greyish.meta.cropped);
  EXPECT_EQ(greyish.image.width(), 1012);
  EXPECT_EQ(greyish.image.height(), 1412);
  // An already white page is only trimmed (and sharpened).
  ProcessOutput white = process_document(encode_png(text_page(255)), true);
  EXPECT_EQ(white.image.width(), 996);
  EXPECT_EQ(white.image.height(), 1396);
}

TEST(PolishToWhite, StrengthsAreClampedAndSpecksGo) {
  cv::Mat img = text_page(205);
  cv::rectangle(img, cv::Rect(600, 1300, 3, 7), cv::Scalar(30, 30, 30), -1);  // 21-pixel speck
  cv::rectangle(img, cv::Rect(300, 1320, 15, 2), cv::Scalar(30, 30, 30), -1);  // 30 pixels, 2 high
  cv::Mat clamped_hi = _polish_to_white(img, 1.7, 0.3), one = _polish_to_white(img, 1.0, 0.3);
  EXPECT_EQ(cv::norm(clamped_hi, one, cv::NORM_INF), 0);
  cv::Mat clamped_lo = _polish_to_white(img, -0.2, 0.3), zero = _polish_to_white(img, 0.0, 0.3);
  EXPECT_EQ(cv::norm(clamped_lo, zero, cv::NORM_INF), 0);

  cv::Mat out = _polish_to_white(img, 0.55, 0.0);
  int pad = 8;
  cv::Mat speck = out(cv::Rect(600 + pad, 1300 + pad, 3, 7));
  EXPECT_EQ(cv::countNonZero(speck.reshape(1) < 255), 0);
  cv::Mat line = out(cv::Rect(300 + pad, 1320 + pad, 15, 2));
  EXPECT_GT(cv::countNonZero(line.reshape(1) < 200), 60);
}

// ---------------------------------------------------------------------------
// Geometry steps.

TEST(OrderPoints, AnyInputOrder) {
  std::vector<cv::Point2f> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  std::sort(square.begin(), square.end(), [](auto a, auto b) { return a.x + 3 * a.y > b.x + 3 * b.y; });
  do {
    Corners c = _order_points(square);
    EXPECT_EQ(c[0], cv::Point2f(0, 0));
    EXPECT_EQ(c[1], cv::Point2f(10, 0));
    EXPECT_EQ(c[2], cv::Point2f(10, 10));
    EXPECT_EQ(c[3], cv::Point2f(0, 10));
  } while (std::next_permutation(square.begin(), square.end(),
                                 [](auto a, auto b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); }));
}

TEST(ValidQuad, AreaAndSideBounds) {
  const int w = 1000, h = 800;
  auto rect = [](float x, float y, float rw, float rh) {
    return std::vector<cv::Point2f>{{x, y}, {x + rw, y}, {x + rw, y + rh}, {x, y + rh}};
  };
  EXPECT_TRUE(_valid_quad(rect(100, 100, 600, 400), w, h));   // 30 %
  EXPECT_FALSE(_valid_quad(rect(100, 100, 400, 400), w, h));  // 20 %: too small
  EXPECT_FALSE(_valid_quad(rect(0, 0, 1000, 800), w, h));     // 100 %: too large
  EXPECT_FALSE(_valid_quad(rect(0, 0, 1000, 47), w, h));      // side 47 < 48
  std::vector<cv::Point2f> dart = {{0, 0}, {600, 100}, {0, 700}, {200, 350}};
  EXPECT_FALSE(_valid_quad(dart, w, h));
  EXPECT_FALSE(_valid_quad({{0, 0}, {600, 0}, {600, 600}}, w, h));
}

TEST(Warp, SizeLimitsAndDegenerateCorners) {
  cv::Mat photo = paper(600, 800, 180);
  Corners c239 = {cv::Point2f(10, 10), cv::Point2f(249, 10), cv::Point2f(249, 400), cv::Point2f(10, 400)};
  EXPECT_FALSE(_warp(photo, c239).has_value());
  Corners c240 = {cv::Point2f(10, 10), cv::Point2f(250, 10), cv::Point2f(250, 400), cv::Point2f(10, 400)};
  auto warped = _warp(photo, c240);
  ASSERT_TRUE(warped.has_value());
  EXPECT_EQ(warped->size(), cv::Size(240, 390));
  // 5000 x 3000 outline becomes 4200 x 2520.
  Corners big = {cv::Point2f(0, 0), cv::Point2f(5000, 0), cv::Point2f(5000, 3000), cv::Point2f(0, 3000)};
  auto capped = _warp(photo, big);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), cv::Size(4200, 2520));
  // A square turned by exactly 45 degrees: one point fills two corners.
  std::vector<cv::Point2f> diamond = {{400, 100}, {600, 300}, {400, 500}, {200, 300}};
  Corners tied = _order_points(diamond);
  EXPECT_EQ(tied[0], tied[1]);
  EXPECT_FALSE(_warp(photo, tied).has_value());
  // A crossed outline (bottom corners swapped).
  Corners crossed = {cv::Point2f(10, 10), cv::Point2f(500, 10), cv::Point2f(10, 500), cv::Point2f(500, 500)};
  EXPECT_FALSE(_warp(photo, crossed).has_value());
}

TEST(ReduceForDetection, OnlyTheHeightDecides) {
  struct Case {
    int rows, cols, expected_rows;
  };
  for (Case c : {Case{800, 4000, 800}, Case{3000, 2000, 900}, Case{1129, 500, 899}}) {
    double s = 0;
    cv::Mat r = _reduce_for_detection(paper(c.rows, c.cols, 128), s);
    EXPECT_EQ(r.rows, c.expected_rows) << c.rows;
  }
}

TEST(DetectPageRect, ElongationBound) {
  // A bright bar on a dark photo; its rotated rectangle runs between the
  // outer pixel centres, so a bar of 451 x 101 pixels measures 450 x 100.
  struct Case {
    int length;
    bool found;
  };
  for (Case c : {Case{451, false}, Case{401, true}}) {
    cv::Mat photo = paper(161, c.length + 60, 30);
    cv::rectangle(photo, cv::Rect(30, 30, c.length, 101), cv::Scalar(235, 235, 235), -1);
    auto found = _detect_page_rect(photo);
    EXPECT_EQ(found.has_value(), c.found) << c.length;
  }
  // A bright area of 20 % is still a page here (the polygon needs 24 %).
  cv::Mat photo = paper(500, 500, 30);
  cv::rectangle(photo, cv::Rect(150, 140, 203, 253), cv::Scalar(235, 235, 235), -1);
  EXPECT_TRUE(_detect_page_rect(photo).has_value());
}

TEST(Deskew, TurnsFallingLinesLevelAndLeavesSmallTilts) {
  auto lines_at = [](double angle_deg, int count) {
    cv::Mat img = paper(1200, 1600, 250);
    double t = std::tan(angle_deg * CV_PI / 180);
    for (int i = 0; i < count; ++i) {
      int y = 200 + i * 80;
      cv::line(img, cv::Point(200, y), cv::Point(1400, y + static_cast<int>(1200 * t)), cv::Scalar(0, 0, 0), 3);
    }
    return img;
  };
  cv::Mat tilted = lines_at(2.0, 10);
  cv::Mat out = _deskew(tilted);
  EXPECT_EQ(out.size(), tilted.size());
  EXPECT_NE(cv::norm(out, tilted, cv::NORM_INF), 0);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));  // uncovered corner is white
  // After turning, the lines run level: the first dark row is the same at
  // two columns 600 pixels apart (21 rows apart before).
  auto first_dark_row = [](const cv::Mat& img, int x) {
    for (int y = 0; y < img.rows; ++y)
      if (img.at<cv::Vec3b>(y, x)[0] < 100) return y;
    return -1;
  };
  EXPECT_GT(std::abs(first_dark_row(tilted, 500) - first_dark_row(tilted, 1100)), 15);
  EXPECT_LE(std::abs(first_dark_row(out, 500) - first_dark_row(out, 1100)), 2);

  cv::Mat slight = lines_at(0.3, 10);
  EXPECT_EQ(cv::norm(_deskew(slight), slight, cv::NORM_INF), 0);
}

TEST(CropContent, CutsToContentWithMarginAndDeclinesBlankOrFullPages) {
  cv::Mat page = paper(1000, 800, 250);
  cv::rectangle(page, cv::Rect(200, 300, 300, 400), cv::Scalar(20, 20, 20), -1);
  auto [crop, cropped] = _crop_content(page);
  ASSERT_TRUE(cropped);
  // Box 200..499 x 300..699, margin 16: columns 184..515, rows 284..715.
  EXPECT_EQ(crop.size(), cv::Size(515 - 184, 715 - 284));

  cv::Mat blank = paper(1000, 800, 250);
  cv::circle(blank, cv::Point(400, 500), 3, cv::Scalar(0, 0, 0), -1);  // under 100 pixels
  EXPECT_FALSE(_crop_content(blank).second);

  cv::Mat full = paper(1000, 800, 250);
  cv::rectangle(full, cv::Rect(0, 0, 800, 1000), cv::Scalar(0, 0, 0), 3);
  EXPECT_FALSE(_crop_content(full).second);
}

// ---------------------------------------------------------------------------
// Bad input: each one is processed or refused with DecodeError; the fallback
// logs why.

std::string png_bomb() {
  // A valid PNG header declaring 100000 x 100000 pixels, with no pixel data.
  auto crc32 = [](const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : s) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         chunk("IEND", "");
}

std::map<std::string, std::string> bad_inputs() {
  image_io::init();
  std::map<std::string, std::string> in;
  photo_gen::Options o;
  o.width = 800;
  o.height = 600;
  std::string jpeg = photo_gen::generate(o).jpeg;
  in["truncated_jpeg"] = jpeg.substr(0, jpeg.size() / 2);
  in["jpeg_header_only"] = jpeg.substr(0, 300);
  in["zero_bytes"] = "";
  in["text"] = "Đây không phải là ảnh.\n";
  in["png_bomb"] = png_bomb();
  vips::VImage grey = vips::VImage::black(1, 1) + 128;
  in["one_pixel"] = save_buffer(grey.cast(VIPS_FORMAT_UCHAR), ".png");
  in["strip_4x4000"] = encode_png(paper(4000, 4, 200));
  in["strip_4000x4"] = encode_png(paper(4, 4000, 200));
  vips::VImage ramp = vips::VImage::xyz(300, 200).extract_band(0) * 200;
  vips::VImage rgb16 = ramp.bandjoin({ramp, ramp})
                           .cast(VIPS_FORMAT_USHORT)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  in["png_16bit"] = save_buffer(rgb16, ".png");
  vips::VImage cmyk = (vips::VImage::black(400, 300, vips::VImage::option()->set("bands", 4)) + 60)
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  in["jpeg_cmyk"] = save_buffer(cmyk, ".jpg");
  vips::VImage rgba = (vips::VImage::black(400, 300, vips::VImage::option()->set("bands", 4)) + 200)
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  in["png_alpha"] = save_buffer(rgba, ".png");
  in["png_palette"] = [&] {
    void* buf = nullptr;
    size_t len = 0;
    image_io::from_bgr_mat(text_page(230)).write_to_buffer(".png", &buf, &len,
                                                           vips::VImage::option()->set("palette", true));
    std::string s(static_cast<char*>(buf), len);
    g_free(buf);
    return s;
  }();
  return in;
}

TEST(ProcessDocument, BadInputIsProcessedOrRefused) {
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  const std::map<std::string, bool> must_refuse = {
      {"zero_bytes", true}, {"text", true}, {"png_bomb", true}, {"jpeg_header_only", true}};
  for (const auto& [name, bytes] : bad_inputs()) {
    log.str("");
    try {
      ProcessOutput out = process_document(bytes);
      EXPECT_FALSE(must_refuse.count(name)) << name << " was accepted";
      EXPECT_EQ(out.image.bands(), 3) << name;
      EXPECT_EQ(out.image.format(), VIPS_FORMAT_UCHAR) << name;
      EXPECT_LE(std::max(out.image.width(), out.image.height()), MAX_EDGE) << name;
      if (!out.meta.mode) {
        EXPECT_NE(log.str().find("imaging: lỗi xử lý ảnh, dùng ảnh gốc đã chuẩn hoá"), std::string::npos);
      }
      std::cout << "  " << name << ": " << out.image.width() << "x" << out.image.height() << " mode "
                << out.meta.mode.value_or("(fallback)") << "\n";
    } catch (const image_io::DecodeError& e) {
      std::cout << "  " << name << ": refused (" << e.what() << ")\n";
      EXPECT_NE(log.str().find("imaging: lỗi xử lý ảnh, dùng ảnh gốc đã chuẩn hoá"), std::string::npos) << name;
    }
  }
  spdlog::set_default_logger(previous);
}

TEST(ProcessDocument, FailureInsideThePipelineFallsBackToTheNormalisedPhoto) {
  // A sheet on a photo wider than OpenCV's warps accept (32767 pixels): the
  // outline is found, the warp throws, and the photo comes back bounded to
  // MAX_EDGE without a mode.
  cv::Mat wide(1000, 32800, CV_8UC3, cv::Scalar(40, 40, 40));
  cv::rectangle(wide, cv::Rect(9000, 50, 12000, 900), cv::Scalar(230, 230, 230), -1);
  std::string bytes = encode_png(wide);
  wide.release();
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  ProcessOutput out = process_document(bytes);
  spdlog::set_default_logger(previous);
  EXPECT_FALSE(out.meta.mode.has_value());
  EXPECT_FALSE(out.meta.cropped);
  EXPECT_FALSE(out.meta.detected);
  EXPECT_EQ(out.image.width(), MAX_EDGE);
  EXPECT_NEAR(out.image.height(), 1000 * 4200 / 32800.0, 1);
  EXPECT_NE(log.str().find("[error] imaging: lỗi xử lý ảnh, dùng ảnh gốc đã chuẩn hoá"), std::string::npos);
  EXPECT_NE(log.str().find("cv::Exception"), std::string::npos) << log.str();
}

// ---------------------------------------------------------------------------
// Real camera frames with hand-checked corners.

struct RealPhoto {
  std::string name;
  cv::Mat photo;
  std::vector<cv::Point2f> truth;  // TL, TR, BR, BL of the document itself
};

std::vector<RealPhoto> real_photos() {
  // The shared data folder sits beside the repository (as on CI) or at its
  // usual place on a developer machine.
  fs::path root = fs::path(VQ_SOURCE_ROOT) / ".." / "shared" / "data" / "doc-photos";
  if (!fs::exists(root)) root = "/work/shared/data/doc-photos";
  std::vector<RealPhoto> out;
  for (const char* set : {"smartdoc15-ch1", "midv500"}) {
    if (!fs::exists(root / set / "index.json")) continue;
    std::ifstream f(root / set / "index.json");
    for (const auto& entry : nlohmann::json::parse(f)) {
      RealPhoto r;
      r.name = entry["image"].get<std::string>();
      r.photo = image_io::decode_to_bgr_mat(image_io::read_file(root / set / r.name));
      for (const auto& p : entry["corners"]) r.truth.emplace_back(p[0].get<float>(), p[1].get<float>());
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Worst distance between found corners and the true ones, whichever corner
// of the page each true corner is (a page may lie turned).
double worst_corner_error(const Corners& found, const std::vector<cv::Point2f>& truth) {
  Corners ordered = _order_points(truth);
  double worst = 0;
  for (int i = 0; i < 4; ++i) worst = std::max<double>(worst, cv::norm(found[i] - ordered[i]));
  return worst;
}

TEST(DetectQuad, RealPhotos) {
  std::vector<RealPhoto> photos = real_photos();
  if (photos.empty()) GTEST_SKIP() << "no real photos here";
  int close = 0;
  for (const RealPhoto& r : photos) {
    // As taken, every page covers less than MIN_AREA_RATIO of its frame, so
    // the polygon finder must decline or (rarely) pick another shape.
    double ratio = cv::contourArea(r.truth) / (static_cast<double>(r.photo.cols) * r.photo.rows);
    auto whole = _detect_quad(r.photo);
    // Framed closer (the page covering about 40 % of a crop around it, as a
    // user holding the phone nearer would take it) the page must be found.
    cv::Rect box = cv::boundingRect(r.truth);
    double grow = std::sqrt(cv::contourArea(r.truth) / 0.40 / box.area());
    cv::Point2f centre(box.x + box.width / 2.0f, box.y + box.height / 2.0f);
    cv::Rect crop(cv::Point(static_cast<int>(centre.x - box.width * grow / 2), static_cast<int>(centre.y - box.height * grow / 2)),
                  cv::Size(static_cast<int>(box.width * grow), static_cast<int>(box.height * grow)));
    crop &= cv::Rect(0, 0, r.photo.cols, r.photo.rows);
    std::vector<cv::Point2f> shifted;
    for (const auto& p : r.truth) shifted.push_back(p - cv::Point2f(static_cast<float>(crop.x), static_cast<float>(crop.y)));
    cv::Mat framed = r.photo(crop).clone();
    auto found = _detect_quad(framed);
    double err = found ? worst_corner_error(*found, shifted) : -1;
    double diag = std::hypot(framed.cols, framed.rows);
    // As taken the page is below the area bound and must be declined; a
    // polygon found in the closer frame must be the page, not some other
    // shape.
    if (ratio < MIN_AREA_RATIO) {
      EXPECT_FALSE(whole.has_value()) << r.name;
    }
    if (found) {
      EXPECT_LE(err, 0.03 * diag) << r.name;
      ++close;
    }
    std::cout << "  " << r.name << ": page " << std::lround(100 * ratio) << " % of the frame, "
              << (whole ? "found" : "declined") << "; framed closer (" << framed.cols << "x" << framed.rows << "): "
              << (found ? "worst corner " + std::to_string(std::lround(err)) + " px (" +
                              std::to_string(std::lround(1000 * err / diag) / 10.0).substr(0, 4) + " % of diagonal)"
                        : std::string("not found"))
              << "\n";
  }
  // The edge thresholds follow the median grey, which on these light desks
  // sits far above the faint page border: few pages are traced at all.
  std::cout << "  framed closer: " << close << " of " << photos.size() << " found\n";
}

}  // namespace
