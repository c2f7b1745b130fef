/*
 * Tests the PDF builder, from placement arithmetic to whole files. The placement functions compute
 * sheet size, fit box and integer position, and the compose functions draw images onto a white BGR
 * sheet with lanczos3. _encode_sheet makes a JPEG, and build_pdf runs these steps over every page
 * of a PageStore, embedding each JPEG as a page image. Whole builds are checked from outside with
 * qpdf, pdfinfo and pdftoppm, which must be on the PATH. cache_pdf and find_cached store finished
 * bytes and look them up by token; all sizes assume A4 at 300 dpi, 2480 x 3507 pixels.
 */
#include "velqor/pdf_builder.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
// Must come before the qpdf headers, which read it to decide how their PointerHolder transition is
// exposed.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "velqor/image_io.h"
#include "velqor/store.h"
#include "velqor/util/crypto.h"
#include "velqor/util/process.h"
#include "support.h"

namespace fs = std::filesystem;
namespace pb = velqor::pdf_builder;
namespace image_io = velqor::image_io;
using velqor::PageStore;
using Json = nlohmann::ordered_json;

using vqtest::slurp;
using vqtest::spit;
using vqtest::TempDir;

namespace {




// A w x h uniform sRGB image: black plus a per-band constant gives three bands of that colour,
// cast to 8-bit and tagged sRGB. image_io::init runs first so libvips is ready.
vips::VImage solid(int w, int h, std::vector<double> rgb) {
  image_io::init();
  return (vips::VImage::black(w, h) + rgb)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// JPEG bytes of a uniform image, as a page file would arrive.
std::string jpeg_of(int w, int h, std::vector<double> rgb) {
  return image_io::encode_jpeg(solid(w, h, std::move(rgb)), {.quality = 92});
}

// 40 on every band falls well below the 128 grey threshold in dark_box.
const std::vector<double> DARK = {40, 40, 40};

// Bounding box of the pixels darker than mid-grey inside `area`.
cv::Rect dark_box(const cv::Mat& bgr, cv::Rect area) {
  // Thresholds the grey crop at 128, takes the box around the non-zero mask pixels, then shifts it
  // from crop to sheet coordinates. With no dark pixel the box is empty at the area's corner.
  cv::Mat grey;
  cv::cvtColor(bgr(area), grey, cv::COLOR_BGR2GRAY);
  cv::Mat mask = grey < 128;
  cv::Rect box = cv::boundingRect(mask);
  box.x += area.x;
  box.y += area.y;
  return box;
}
cv::Rect dark_box(const cv::Mat& bgr) { return dark_box(bgr, cv::Rect(0, 0, bgr.cols, bgr.rows)); }

// Page `page` (1-based) of a PDF file rendered by poppler at `dpi`.
cv::Mat render(const fs::path& pdf, int page, int dpi) {
  // With -singlefile, pdftoppm writes out + ".png" with no page-number suffix, which is the name
  // read back below.
  fs::path out = pdf.parent_path() / ("render_" + std::to_string(page));
  auto r = velqor::util::run_process({"pdftoppm", "-png", "-r", std::to_string(dpi), "-f",
                                      std::to_string(page), "-l", std::to_string(page),
                                      "-singlefile", pdf.string(), out.string()},
                                     std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << r.err;
  // Decoded through the same image_io path as the code under test, ending as a BGR Mat for OpenCV.
  return image_io::to_bgr_mat(image_io::to_rgb(image_io::decode(slurp(out.string() + ".png"))));
}

// "Page    1 size: 595.2 x 841.68 pts (A4)" lines of pdfinfo.
std::vector<std::string> page_sizes(const fs::path& pdf, int pages) {
  // pdfinfo with -f/-l prints one size line per page; the regex keeps only "W x H" in points.
  auto r = velqor::util::run_process(
      {"pdfinfo", "-f", "1", "-l", std::to_string(pages), pdf.string()}, std::chrono::seconds(30));
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> sizes;
  std::regex line(R"(Page\s+\d+ size:\s+([0-9.]+ x [0-9.]+) pts)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    sizes.push_back((*it)[1]);
  return sizes;
}

// 595.2 x 841.68 pt is 2480 x 3507 px at 300 dpi, since 2480 / 300 x 72 = 595.2 and 3507 / 300 x
// 72 = 841.68.
const std::string PORTRAIT = "595.2 x 841.68";
const std::string LANDSCAPE = "841.68 x 595.2";

// The raw (still JPEG-encoded) image stream of every page, in order.
std::vector<std::string> page_images(const std::string& pdf_bytes) {
  // Parses the bytes in memory. Each page must carry exactly one DCT-encoded image XObject, and
  // its raw stream data is the embedded JPEG, not decoded again.
  QPDF pdf;
  pdf.processMemoryFile("built.pdf", pdf_bytes.data(), pdf_bytes.size());
  std::vector<std::string> out;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    auto xobjects = page.getObjectHandle().getKey("/Resources").getKey("/XObject");
    EXPECT_EQ(xobjects.getKeys().size(), 1u);
    auto image = xobjects.getKey(*xobjects.getKeys().begin());
    EXPECT_EQ(image.getDict().getKey("/Filter").getName(), "/DCTDecode");
    auto raw = image.getRawStreamData();
    out.emplace_back(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  }
  return out;
}

// Each test gets a fresh temporary folder with a PageStore in its session subfolder. add stores a
// JPEG page with the given layout and returns its id, and write_pdf saves built bytes for the
// command-line tools.
class StoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  PageStore store{dir.path() / "session"};

  std::string add(int w, int h, std::vector<double> rgb = DARK, const std::string& layout = "full") {
    return store.add(jpeg_of(w, h, std::move(rgb)), "desktop", "", false, false, layout)["id"];
  }
  fs::path write_pdf(const pb::BuiltPdf& built, const std::string& name = "out.pdf") {
    fs::path p = dir.path() / name;
    spit(p, built.bytes);
    return p;
  }
};

// ------------------------------------------------------------ placements

TEST(Placement, WorkedTableWithTenMillimetreMargin) {
  // Every row uses a 10 mm margin: 10 / 25.4 x 300 = 118.11 px, giving a portrait box of 2480 -
  // 236.22 = 2243.78 by 3507 - 236.22 = 3270.78. A 1000 x 1400 page scales by min(2.2438, 2.3363),
  // truncating to 2243 x 3141. The wide landscape page is 2991 wide in a 3270.78 box, so spare
  // width is split evenly: x = 118.11 + 139.89 = 258, while y stays at the top margin.
  struct Case {
    const char* what;
    int iw, ih;
    const char* layout;
    bool landscape;
    int sw, sh;
    double bw, bh;
    int w, h, x, y;
  } cases[] = {
      {"full portrait", 1000, 1400, "full", true, 2480, 3507, 2243.78, 3270.78, 2243, 3141, 118, 118},
      {"full wide, landscape", 1800, 1350, "full", true, 3507, 2480, 3270.78, 2243.78, 2991, 2243, 258, 118},
      {"full wide, portrait", 1800, 1350, "full", false, 2480, 3507, 2243.78, 3270.78, 2243, 1682, 118, 118},
      {"half", 1286, 1800, "half", true, 2480, 3507, 2243.78, 1635.39, 1168, 1635, 656, 118},
      {"quarter alone", 1286, 1800, "quarter", true, 2480, 3507, 1121.89, 1635.39, 1121, 1570, 118, 118},
      {"wide half stays portrait", 1800, 1300, "half", true, 2480, 3507, 2243.78, 1635.39, 2243, 1620, 118, 118},
      {"unknown layout is full", 1000, 1400, "double", true, 2480, 3507, 2243.78, 3270.78, 2243, 3141, 118, 118},
      {"square never landscape", 1500, 1500, "full", true, 2480, 3507, 2243.78, 3270.78, 2243, 2243, 118, 118},
  };
  // Half halves the box height to 1635.39 and centres 1168 px across: x = 118.11 + (2243.78 -
  // 1168) / 2 = 656. Quarter also halves the width. Landscape needs the switch, a full layout and
  // a wider-than-tall image, so the wide half and the square stay portrait, and an unknown layout
  // acts as full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Arguments after the layout are the margin in millimetres and the landscape switch.
    pb::Placement p = pb::_page_placement(c.iw, c.ih, c.layout, 10, c.landscape);
    EXPECT_EQ(p.sheet_width, c.sw);
    EXPECT_EQ(p.sheet_height, c.sh);
    EXPECT_NEAR(p.box_width, c.bw, 0.005);
    EXPECT_NEAR(p.box_height, c.bh, 0.005);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

TEST(Placement, CardPairSideBySide) {
  auto pair = pb::_card_pair_placement(856, 540, 856, 540, 10);
  const int xs[2] = {118, 1358};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pair[i].sheet_width, 2480);
    EXPECT_EQ(pair[i].sheet_height, 3507);
    EXPECT_NEAR(pair[i].box_width, 1003.78, 0.005);
    EXPECT_NEAR(pair[i].box_height, 1635.39, 0.005);
    EXPECT_EQ(pair[i].width, 1003);
    EXPECT_EQ(pair[i].height, 633);
    EXPECT_EQ(pair[i].x, xs[i]);
    EXPECT_EQ(pair[i].y, 118);
  }
}

// A page already the sheet's size fits 1:1 with margin 0, so it covers every pixel.
TEST(Placement, ZeroMarginTouchesTheEdges) {
  pb::Placement p = pb::_page_placement(2480, 3507, "full", 0, true);
  EXPECT_EQ(p.width, 2480);
  EXPECT_EQ(p.height, 3507);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
}

// ------------------------------------------------------------ composition

TEST(Compose, PageLandsWhereItsPlacementSays) {
  // Reuses placement-table cases and checks that the dark pixels land exactly in the placed
  // rectangle on a sheet of the placed size.
  struct Case {
    int iw, ih;
    const char* layout;
    bool landscape;
    cv::Rect expect;
    cv::Size sheet;
  } cases[] = {
      {1000, 1400, "full", true, {118, 118, 2243, 3141}, {2480, 3507}},
      {1800, 1350, "full", true, {258, 118, 2991, 2243}, {3507, 2480}},
      {1286, 1800, "half", true, {656, 118, 1168, 1635}, {2480, 3507}},
      // A small page is enlarged to fill its box.
      {600, 800, "full", true, {118, 118, 2243, 2991}, {2480, 3507}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + std::string(" ") + std::to_string(c.iw));
    // A uniform DARK image makes the whole placed rectangle dark, so dark_box measures the
    // placement directly.
    cv::Mat sheet = pb::_compose_page(solid(c.iw, c.ih, DARK), c.layout, 10, c.landscape);
    EXPECT_EQ(sheet.size(), c.sheet);
    EXPECT_EQ(dark_box(sheet), c.expect);
    // The rest of the canvas is pure white.
    EXPECT_EQ(sheet.at<cv::Vec3b>(sheet.rows - 1, sheet.cols - 1), cv::Vec3b(255, 255, 255));
  }
}

// The front is the first argument and is drawn on the left. Each half is measured on its own so
// the two boxes do not merge.
TEST(Compose, CardPairFrontLeftBackRight) {
  cv::Mat sheet = pb::_compose_card_pair(solid(856, 540, {200, 30, 30}), solid(856, 540, {30, 30, 200}), 10);
  ASSERT_EQ(sheet.size(), cv::Size(2480, 3507));
  EXPECT_EQ(dark_box(sheet, {0, 0, 1240, 3507}), cv::Rect(118, 118, 1003, 633));
  EXPECT_EQ(dark_box(sheet, {1240, 0, 1240, 3507}), cv::Rect(1358, 118, 1003, 633));
  // BGR: the front (red) is on the left, the back (blue) on the right.
  cv::Vec3b left = sheet.at<cv::Vec3b>(400, 600), right = sheet.at<cv::Vec3b>(400, 1800);
  // Index 2 is red and index 0 blue in BGR.
  EXPECT_GT(left[2], 150);
  EXPECT_LT(left[0], 80);
  EXPECT_GT(right[0], 150);
  EXPECT_LT(right[2], 80);
}

// ------------------------------------------------------------ resampling

TEST(Lanczos, FlatStaysFlatAtEverySize) {
  // Pairs of source and target sizes, including 1 x 1 and large, odd upscales. A uniform input
  // must come out exactly uniform, which needs each output pixel's filter weights to be
  // normalised.
  const cv::Size sizes[][2] = {{{1, 1}, {5, 3}}, {{2, 2}, {7, 7}}, {{13, 9}, {31, 20}},
                               {{80, 100}, {224, 317}}, {{300, 200}, {301, 900}}};
  for (const auto& sz : sizes) {
    cv::Mat src(sz[0], CV_8UC3, cv::Scalar(17, 128, 250)), dst(sz[1], CV_8UC3);
    image_io::lanczos3(src, dst);
    cv::Mat diff;
    cv::absdiff(dst, cv::Scalar(17, 128, 250), diff);
    // reshape(1) spreads the channels into columns so countNonZero sees every channel.
    EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0) << sz[0] << " -> " << sz[1];
  }
}

TEST(Lanczos, AgreesWithOpenCvOnSmoothContent) {
  // A smooth image: any two good interpolators agree closely on it.
  cv::Mat src(90, 120, CV_8UC3);
  for (int y = 0; y < src.rows; ++y)
    for (int x = 0; x < src.cols; ++x)
      src.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(128 + 100 * std::sin(x / 9.0)),
                                          cv::saturate_cast<uchar>(2 * y),
                                          cv::saturate_cast<uchar>(128 + 90 * std::cos((x + y) / 13.0)));
  // ours fixes the target size, and OpenCV resizes to the same size with its own Lanczos filter
  // for comparison.
  cv::Mat ours(217, 289, CV_8UC3), theirs;
  image_io::lanczos3(src, ours);
  cv::resize(src, theirs, ours.size(), 0, 0, cv::INTER_LANCZOS4);
  cv::Mat diff;
  cv::absdiff(ours, theirs, diff);
  double worst = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  // At most 3 levels apart anywhere and under 0.6 on average, since the two filters differ in
  // width.
  EXPECT_LE(worst, 3);
  EXPECT_LT(cv::mean(diff)[0], 0.6);
}

// lanczos3 writes through an ROI into the sheet. Only the 30 x 20 rectangle at (10, 5) may turn
// dark, so dst must be filled in place, not reallocated.
TEST(Lanczos, WritesIntoAViewOnly) {
  cv::Mat sheet(50, 60, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat view = sheet(cv::Rect(10, 5, 30, 20));
  image_io::lanczos3(cv::Mat(4, 6, CV_8UC3, cv::Scalar(0, 0, 0)), view);
  EXPECT_EQ(dark_box(sheet), cv::Rect(10, 5, 30, 20));
}

// ------------------------------------------------------------ encoding

TEST(Encode, BaselineJpegWithJfifDensityOf300Dpi) {
  // A white A4 sheet with one black block, encoded at quality 80.
  cv::Mat sheet(3507, 2480, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(sheet, {100, 100, 500, 800}, cv::Scalar(0, 0, 0), cv::FILLED);
  pb::EncodedSheet e = pb::_encode_sheet(sheet, 80);
  const auto* b = reinterpret_cast<const unsigned char*>(e.jpeg.data());
  ASSERT_GT(e.jpeg.size(), 20u);
  // SOI, then the JFIF APP0 segment: units 1 (dpi), X and Y density 300.
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xD8);
  EXPECT_EQ(b[2], 0xFF);
  EXPECT_EQ(b[3], 0xE0);
  // Bytes 4-5 hold the segment length, so the identifier starts at offset 6 and the version sits
  // at 11-12.
  EXPECT_EQ(std::string(e.jpeg.data() + 6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(b[13], 1);
  EXPECT_EQ((b[14] << 8) | b[15], 300);
  EXPECT_EQ((b[16] << 8) | b[17], 300);
  // Baseline frame (SOF0), no progressive (SOF2) one.
  bool sof0 = false, sof2 = false;
  // Checks markers only up to start of scan, where the frame headers have all appeared.
  for (std::size_t i = 0; i + 1 < e.jpeg.size(); ++i) {
    if (b[i] != 0xFF) continue;
    sof0 |= b[i + 1] == 0xC0;
    sof2 |= b[i + 1] == 0xC2;
    if (b[i + 1] == 0xDA) break;  // start of scan: headers are over
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
  // libvips reads the same resolution back (pixels per millimetre).
  vips::VImage back = image_io::decode(e.jpeg);
  EXPECT_EQ(back.width(), 2480);
  EXPECT_EQ(back.height(), 3507);
  // 300 dpi is 11.81 pixels per millimetre; times 25.4 gives back 300.
  EXPECT_NEAR(back.xres() * 25.4, 300, 0.01);
  EXPECT_NEAR(back.yres() * 25.4, 300, 0.01);
}

// Sets TZ and calls tzset so local-time conversion uses each zone. The UTC instant is 25200 s (7
// h) after the Ho Chi Minh one, and the New York one is 18000 s (5 h) after UTC, so all three give
// the same local digits. The +07'00' suffix is the same in every zone, so it is fixed text, not
// the real offset.
TEST(Encode, CreationDateIsLocalTimeWithFixedSuffix) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    std::time_t when;
  } cases[] = {{"America/New_York", 1740942309}, {"Asia/Ho_Chi_Minh", 1740899109}, {"UTC", 1740924309}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(pb::_creation_date(c.when), "D:20250302140509+07'00'") << c.tz;
  }
  // TZ is restored or unset afterwards so later tests see the original zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// ------------------------------------------------------------ whole builds

TEST_F(StoreFixture, EmptySessionFails) {
  // build_pdf must throw std::runtime_error on an empty store; reaching FAIL means it returned.
  try {
    pb::build_pdf(store);
    FAIL() << "built a PDF of nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Chưa có trang nào để tạo PDF");
  }
}

// Three full pages of distinct colours, checked by structure, page size, metadata, embedded bytes
// and rendering.
TEST_F(StoreFixture, ThreeFullPagesReadBackByQpdfAndPoppler) {
  add(1000, 1400, {200, 30, 30});
  add(1000, 1400, {30, 160, 30});
  add(1000, 1400, {30, 30, 200});
  // Taken before the build so the day in CreationDate can be compared with it.
  const std::time_t before = std::time(nullptr);
  pb::BuiltPdf built = pb::build_pdf(store);
  EXPECT_EQ(built.pages, 3);
  fs::path pdf = write_pdf(built);

  // qpdf --check must exit cleanly and print its no-errors line.
  auto check = velqor::util::run_process({"qpdf", "--check", pdf.string()}, std::chrono::seconds(30));
  EXPECT_TRUE(check.ok()) << check.out << check.err;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;

  EXPECT_EQ(page_sizes(pdf, 3), std::vector<std::string>(3, PORTRAIT));

  // Document information: exactly four entries.
  auto json = velqor::util::run_process({"qpdf", "--json", "--json-key=qpdf", pdf.string()},
                                        std::chrono::seconds(30));
  ASSERT_TRUE(json.ok()) << json.err;
  // In this qpdf JSON form, "qpdf" is an array whose second element maps "obj:<ref>" keys to
  // objects. The trailer's /Info value is the reference of the information dictionary, and string
  // values carry a "u:" prefix.
  auto objects = nlohmann::json::parse(json.out)["qpdf"][1];
  std::string info_ref = objects["trailer"]["value"]["/Info"];
  auto info = objects["obj:" + info_ref]["value"];
  ASSERT_TRUE(info.is_object()) << info_ref;
  // Exactly four keys: the three names checked next and the creation date, nothing else.
  EXPECT_EQ(info.size(), 4u) << info.dump();
  EXPECT_EQ(info["/Title"], "u:Quorlin PC");
  EXPECT_EQ(info["/Producer"], "u:Quorlin PC");
  EXPECT_EQ(info["/Creator"], "u:Quorlin PC");
  std::string date = info["/CreationDate"];
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(u:D:\d{14}\+07'00')"))) << date;
  // With "u:" stripped, the first ten characters are "D:" and the date, compared with the local
  // date of before.
  date = date.substr(2);
  std::tm local{};
  localtime_r(&before, &local);
  char day[16];
  std::strftime(day, sizeof day, "D:%Y%m%d", &local);
  EXPECT_EQ(date.substr(0, 10), day);

  // The page images are the encoded sheets, byte for byte, in page order.
  auto images = page_images(built.bytes);
  ASSERT_EQ(images.size(), 3u);
  auto pages = store.pages();
  for (std::size_t i = 0; i < 3; ++i) {
    // Repeats the per-page steps by hand: prepare with 0 and 1800, full layout, 10 mm, landscape
    // switch on, then quality 80. Byte equality shows a default build produces exactly these
    // sheets and embeds each JPEG unchanged.
    auto prepared = pb::prepare(store.root() / pages[i]["file"].get<std::string>(), 0, 1800);
    auto sheet = pb::_encode_sheet(pb::_compose_page(prepared, "full", 10, true), 80);
    EXPECT_EQ(images[i], sheet.jpeg) << "page " << i + 1;
  }

  // Rendered: the page sits at (118, 118), 2243 x 3141, in its own colour.
  cv::Mat page2 = render(pdf, 2, 300);
  // poppler rounds 841.68 pt at 300 dpi (3507.0000...) up to 3508 rows.
  ASSERT_EQ(page2.cols, 2480);
  ASSERT_NEAR(page2.rows, 3507, 1);
  cv::Rect box = dark_box(page2);
  EXPECT_NEAR(box.x, 118, 1);
  EXPECT_NEAR(box.y, 118, 1);
  EXPECT_NEAR(box.width, 2243, 2);
  EXPECT_NEAR(box.height, 3141, 2);
  // The centre of the green page: green high, red low in BGR.
  cv::Vec3b centre = page2.at<cv::Vec3b>(1700, 1240);
  EXPECT_GT(centre[1], 130);
  EXPECT_LT(centre[2], 80);
}

// Landscape needs both the switch and a wider prepared image. The first page is 1800 x 1350. The
// second is stored wide but rotated 90, so it is prepared as 2000 x 3000, and the third is tall.
// With the switch off every sheet is portrait.
TEST_F(StoreFixture, LandscapeFollowsThePreparedImageAndTheSwitch) {
  add(1800, 1350);
  std::string turned = add(3000, 2000);
  store.rotate(turned, 90);  // prepared 2000 x 3000: portrait
  add(1350, 1800);
  fs::path on = write_pdf(pb::build_pdf(store, "balanced", 10, true), "on.pdf");
  EXPECT_EQ(page_sizes(on, 3), (std::vector<std::string>{LANDSCAPE, PORTRAIT, PORTRAIT}));
  fs::path off = write_pdf(pb::build_pdf(store, "balanced", 10, false), "off.pdf");
  EXPECT_EQ(page_sizes(off, 3), (std::vector<std::string>(3, PORTRAIT)));

  // The landscape sheet renders at 3507 x 2480, and the page lands at 258, 118 with size 2991 x
  // 2243, as in the placement table.
  cv::Mat wide = render(on, 1, 300);
  ASSERT_NEAR(wide.cols, 3507, 1);
  ASSERT_EQ(wide.rows, 2480);
  cv::Rect box = dark_box(wide);
  EXPECT_NEAR(box.x, 258, 1);
  EXPECT_NEAR(box.y, 118, 1);
  EXPECT_NEAR(box.width, 2991, 2);
  EXPECT_NEAR(box.height, 2243, 2);
}

// Quarter pages pair in order: the first two share a sheet, and the third has no quarter partner
// because the next page is full, so it sits alone. The full page takes the third sheet.
TEST_F(StoreFixture, QuarterPagesPairGreedily) {
  add(856, 540, {200, 30, 30}, "quarter");
  add(856, 540, {30, 30, 200}, "quarter");
  add(856, 540, DARK, "quarter");
  add(1000, 1400, DARK, "full");
  pb::BuiltPdf built = pb::build_pdf(store);
  EXPECT_EQ(built.pages, 3);
  fs::path pdf = write_pdf(built);
  EXPECT_EQ(page_sizes(pdf, 3), std::vector<std::string>(3, PORTRAIT));

  // Sheet 1: the two cards at x 118 and 1358, front red, back blue.
  cv::Mat pair = render(pdf, 1, 300);
  cv::Rect front = dark_box(pair, {0, 0, 1240, 3507}), back = dark_box(pair, {1240, 0, 1240, 3507});
  EXPECT_NEAR(front.x, 118, 1);
  EXPECT_NEAR(back.x, 1358, 1);
  for (cv::Rect r : {front, back}) {
    EXPECT_NEAR(r.y, 118, 1);
    EXPECT_NEAR(r.width, 1003, 2);
    EXPECT_NEAR(r.height, 633, 2);
  }
  // Front red on the left, back blue on the right, as in the compose test.
  EXPECT_GT(pair.at<cv::Vec3b>(400, 600)[2], 150);
  EXPECT_GT(pair.at<cv::Vec3b>(400, 1800)[0], 150);
  // Sheet 2: the third quarter page alone in the upper-left quarter.
  cv::Rect single = dark_box(render(pdf, 2, 300));
  EXPECT_NEAR(single.x, 118, 1);
  EXPECT_NEAR(single.width, 1121, 2);
  EXPECT_NEAR(single.height, 707, 2);  // 540 * 1121.89 / 856
}

// Unknown quality names fall back to balanced, while small differs from it. Margins are clamped to
// 0 through 30 mm and cut to whole millimetres: 45 acts as 30, -5 as 0 and 12.7 as 12, while 12
// and 13 differ.
TEST_F(StoreFixture, UnknownQualityUsesBalancedAndMarginIsClamped) {
  add(1000, 1400);
  // Compares only the embedded page JPEGs, which leaves the creation date and other document bytes
  // out of the comparison.
  auto images = [&](const std::string& q, double margin) {
    return page_images(pb::build_pdf(store, q, margin).bytes);
  };
  EXPECT_EQ(images("ultra", 10), images("balanced", 10));
  EXPECT_NE(images("small", 10), images("balanced", 10));
  EXPECT_EQ(images("balanced", 45), images("balanced", 30));
  EXPECT_EQ(images("balanced", -5), images("balanced", 0));
  EXPECT_EQ(images("balanced", 12.7), images("balanced", 12));
  EXPECT_NE(images("balanced", 12), images("balanced", 13));

  // Margin 0: the full page reaches the sheet's edges.
  fs::path pdf = write_pdf(pb::build_pdf(store, "balanced", 0));
  // With margin 0 the dark box reaches the left, top and right edges to within a pixel.
  cv::Rect box = dark_box(render(pdf, 1, 300));
  EXPECT_LE(box.x, 1);
  EXPECT_LE(box.y, 1);
  EXPECT_GE(box.x + box.width, 2479);
}

// One page file removed from disk fails the whole build, and the error text must name the missing
// page_<id>.jpg.
TEST_F(StoreFixture, MissingPageImageFailsTheWholeBuild) {
  add(1000, 1400);
  std::string gone = add(1000, 1400);
  add(1000, 1400);
  fs::remove(*store.image_path(gone));
  try {
    pb::build_pdf(store);
    FAIL() << "a page without its image was built";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("page_" + gone + ".jpg"), std::string::npos) << e.what();
  }
}

// Seven pages, with red rising by 30 and blue falling by 30 from page to page. Every page is 840 x
// 900, because colours.size() is already 7 when the widths are set. Each sheet's centre must carry
// its own page's colour, so sheets come out in store order.
TEST_F(StoreFixture, ManyPagesKeepTheirOrderAcrossThreads) {
  std::vector<std::vector<double>> colours;
  for (int i = 0; i < 7; ++i) colours.push_back({double(20 + 30 * i), 60, double(230 - 30 * i)});
  for (auto& c : colours) add(700 + 20 * static_cast<int>(colours.size()), 900, c);
  auto images = page_images(pb::build_pdf(store).bytes);
  ASSERT_EQ(images.size(), colours.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    cv::Mat sheet = image_io::to_bgr_mat(image_io::decode(images[i]));
    // Row 1000, column 1240 lies inside the full-layout page box on every sheet: 900 rows scale to
    // about 2404, from y 118.
    cv::Vec3b centre = sheet.at<cv::Vec3b>(1000, 1240);
    // A tolerance of 6 allows for the colour passing through JPEG encoding twice.
    EXPECT_NEAR(centre[2], colours[i][0], 6) << "sheet " << i;
    EXPECT_NEAR(centre[0], colours[i][2], 6) << "sheet " << i;
  }
}

// ------------------------------------------------------------ cache

TEST(Cache, TokenNamesTheStoredFile) {
  // cache_pdf creates the folder on demand and writes the bytes as pdf_<token>.pdf. The token is
  // ten digits, a dash and the first ten hex digits of the SHA-1 of the bytes.
  TempDir dir;
  fs::path build = dir.path() / "a" / "build";  // created on demand
  std::string bytes = "%PDF-1.3 test bytes";
  pb::CachedPdf first = pb::cache_pdf(build, bytes);
  EXPECT_TRUE(std::regex_match(first.token, std::regex(R"(\d{10}-[0-9a-f]{10})"))) << first.token;
  EXPECT_EQ(first.token.substr(11), velqor::util::sha1_hex(bytes).substr(0, 10));
  EXPECT_EQ(first.path, build / ("pdf_" + first.token + ".pdf"));
  EXPECT_EQ(slurp(first.path), bytes);
  pb::CachedPdf again = pb::cache_pdf(build, bytes);
  // Same bytes give the same hash part, but the digits may differ between calls, so paths are
  // compared only when the whole tokens match.
  EXPECT_EQ(again.token.substr(11), first.token.substr(11));
  if (again.token == first.token) {
    EXPECT_EQ(again.path, first.path);
  }
  // Nothing but finished PDFs is left in the folder.
  for (auto& e : fs::directory_iterator(build))
    EXPECT_EQ(e.path().extension(), ".pdf") << e.path();
}

// find_cached accepts only a token naming an existing file pdf_<token>.pdf directly in the folder.
// It refuses empty tokens, dots, path separators, an embedded NUL, a missing file and a folder
// named like a PDF, even where a matching file exists outside the folder or in a subfolder.
TEST(Cache, FindCachedRefusesPathsAndMissingFiles) {
  TempDir dir;
  pb::CachedPdf cached = pb::cache_pdf(dir.path(), "%PDF");
  fs::create_directories(dir.path() / "pdf_folder.pdf");
  spit(dir.path().parent_path() / "pdf_x.pdf", "outside");
  fs::create_directories(dir.path() / "pdf_sub");
  spit(dir.path() / "pdf_sub" / "x.pdf", "inside a sub-folder");
  const std::string refused[] = {"",
                                 "../x",
                                 "..",
                                 "a..b",
                                 "sub/x",
                                 "sub\\x",
                                 std::string("x\0y", 3),
                                 "1700000000-0123456789",  // well-formed, no file
                                 "folder"};
  for (const auto& token : refused) EXPECT_FALSE(pb::find_cached(dir.path(), token)) << token;
  EXPECT_EQ(pb::find_cached(dir.path(), cached.token), cached.path);
  fs::remove(cached.path);
  // Once the file is deleted the same token is refused, so each lookup checks the disk.
  EXPECT_FALSE(pb::find_cached(dir.path(), cached.token));
}

}  // namespace
