// Synthetic phone photos of a Vietnamese administrative page, for tests and
// benchmarks: an A4 page rendered with real text (libvips/Pango, DejaVu
// Sans), a red round stamp and a blue signature, placed in perspective on a
// darker wooden desk under uneven light, with sensor noise and JPEG
// compression. The true page corners are returned with each photo.
//
// Header-only so that the generator tool, the tests and the benchmarks share
// it without a library of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips8>

#include "velqor/image_io.h"

namespace velqor::photo_gen {

enum class Variant {
  sheet,       // the whole sheet lies on the desk, inside the frame
  corner_cut,  // one corner of the sheet is outside the frame
  no_edge,     // the page fills a tilted frame: no sheet edge visible
};

inline const char* variant_name(Variant v) {
  switch (v) {
    case Variant::sheet: return "sheet";
    case Variant::corner_cut: return "corner_cut";
    case Variant::no_edge: return "no_edge";
  }
  return "?";
}

inline Variant variant_from_name(const std::string& name) {
  for (Variant v : {Variant::sheet, Variant::corner_cut, Variant::no_edge})
    if (name == variant_name(v)) return v;
  throw std::invalid_argument("unknown variant: " + name);
}

struct Options {
  Variant variant = Variant::sheet;
  int width = 4032;   // of the upright photo
  int height = 3024;
  uint64_t seed = 1;
  int orientation = 1;  // EXIF orientation tag to write (1: none; 6: stored turned, shown upright)
  int quality = 88;
};

using Corners = std::array<cv::Point2f, 4>;  // TL, TR, BR, BL of the page, upright photo pixels

struct Photo {
  std::string jpeg;
  Corners corners;
  int width = 0, height = 0;  // upright size
};

// The page in BGR: text, a red stamp, a blue signature; `width` pixels wide,
// A4 proportions.
inline cv::Mat render_page(int width, uint64_t seed = 1) {
  image_io::init();
  const int height = static_cast<int>(std::lround(width * 297.0 / 210.0));
  const double unit = width / 1240.0;  // layout designed at 150 dpi
  cv::Mat page(height, width, CV_8UC3, cv::Scalar(236, 240, 242));
  cv::RNG rng(seed);

  auto put_text = [&](const std::string& markup, int x, int y, int box_width, int pt, const char* align,
                      bool justify) {
    vips::VImage mask = vips::VImage::text(
        markup.c_str(), vips::VImage::option()
                            ->set("font", ("DejaVu Sans " + std::to_string(pt)).c_str())
                            ->set("width", box_width)
                            ->set("dpi", static_cast<int>(std::lround(150 * unit)))
                            ->set("align", std::string(align) == "centre" ? VIPS_ALIGN_CENTRE : VIPS_ALIGN_LOW)
                            ->set("justify", justify));
    size_t len = 0;
    void* mem = mask.write_to_memory(&len);
    cv::Mat cover(mask.height(), mask.width(), CV_8UC1, mem);
    int x0 = std::string(align) == "centre" ? x + (box_width - cover.cols) / 2 : x;
    for (int r = 0; r < cover.rows && y + r < height; ++r) {
      cv::Vec3b* dst = page.ptr<cv::Vec3b>(y + r);
      const uchar* a = cover.ptr<uchar>(r);
      for (int c = 0; c < cover.cols && x0 + c < width; ++c) {
        if (!a[c] || x0 + c < 0) continue;
        double t = a[c] / 255.0;
        for (int k = 0; k < 3; ++k) dst[x0 + c][k] = static_cast<uchar>(dst[x0 + c][k] * (1 - t) + 28 * t);
      }
    }
    int h = cover.rows;
    g_free(mem);
    return h;
  };

  const int margin = static_cast<int>(110 * unit), text_w = width - 2 * margin;
  int y = static_cast<int>(90 * unit);
  int left_w = text_w * 2 / 5;
  put_text("<b>ỦY BAN NHÂN DÂN\nPHƯỜNG BẾN NGHÉ</b>\nSố: 127/QĐ-UBND", margin, y, left_w, 10, "centre", false);
  y += put_text("<b>CỘNG HÒA XÃ HỘI CHỦ NGHĨA VIỆT NAM</b>\n<b>Độc lập - Tự do - Hạnh phúc</b>\n"
                "<i>Thành phố Hồ Chí Minh, ngày 14 tháng 3 năm 2024</i>",
                margin + left_w, y, text_w - left_w, 10, "centre", false);
  y += static_cast<int>(60 * unit);
  y += put_text("<b>QUYẾT ĐỊNH</b>\nVề việc phê duyệt danh sách hộ gia đình được hỗ trợ sửa chữa nhà ở",
                margin, y, text_w, 13, "centre", false);
  y += static_cast<int>(40 * unit);
  const std::string body =
      "Căn cứ Luật Tổ chức chính quyền địa phương ngày 19 tháng 6 năm 2015; căn cứ Nghị định số "
      "33/2023/NĐ-CP của Chính phủ quy định về cán bộ, công chức cấp xã; xét đề nghị của Trưởng ban "
      "Kinh tế - Xã hội phường và biên bản họp xét duyệt ngày 08 tháng 3 năm 2024.\n\n"
      "<b>Điều 1.</b> Phê duyệt danh sách gồm mười hai (12) hộ gia đình có hoàn cảnh khó khăn được "
      "hỗ trợ kinh phí sửa chữa nhà ở năm 2024, mức hỗ trợ mỗi hộ là 25.000.000 đồng (hai mươi lăm "
      "triệu đồng), theo danh sách đính kèm Quyết định này.\n\n"
      "<b>Điều 2.</b> Giao Ban Kinh tế - Xã hội phối hợp với Ban điều hành các khu phố tổ chức thực "
      "hiện, theo dõi tiến độ, nghiệm thu công trình và thanh quyết toán kinh phí đúng quy định; báo "
      "cáo kết quả về Ủy ban nhân dân phường trước ngày 30 tháng 11 năm 2024.\n\n"
      "<b>Điều 3.</b> Chánh Văn phòng Ủy ban nhân dân phường, Trưởng ban Kinh tế - Xã hội, Trưởng "
      "các khu phố và các hộ gia đình có tên tại Điều 1 chịu trách nhiệm thi hành Quyết định này. "
      "Quyết định có hiệu lực kể từ ngày ký.";
  y += put_text(body, margin, y, text_w, 11, "left", true);
  y += static_cast<int>(50 * unit);
  int sign_x = margin + text_w / 2;
  put_text("<i>Nơi nhận:</i>\n- Như Điều 3;\n- Lưu: VT.", margin, y, text_w / 3, 9, "left", false);
  int sign_h = put_text("<b>TM. ỦY BAN NHÂN DÂN\nCHỦ TỊCH</b>", sign_x, y, text_w / 2, 11, "centre", false);

  // Blue signature: a looping stroke under the title.
  std::vector<cv::Point> stroke;
  double sx = sign_x + text_w / 4.0 - 150 * unit, sy = y + sign_h + 70 * unit;
  const double loops = rng.uniform(15.0, 22.0);  // each seed signs a little differently
  for (int i = 0; i <= 160; ++i) {
    double t = i / 160.0;
    stroke.emplace_back(static_cast<int>(sx + 300 * unit * t + 28 * unit * std::sin(t * loops)),
                        static_cast<int>(sy + 32 * unit * std::sin(t * 9.5) - 30 * unit * t));
  }
  cv::polylines(page, stroke, false, cv::Scalar(170, 70, 25), std::max(2, static_cast<int>(3 * unit)),
                cv::LINE_AA);
  put_text("<b>Nguyễn Văn Bình</b>", sign_x, static_cast<int>(sy + 90 * unit), text_w / 2, 11, "centre", false);

  // Red round stamp over the left part of the signature.
  cv::Point centre(static_cast<int>(sign_x + text_w / 4.0 - 110 * unit), static_cast<int>(sy - 10 * unit));
  const cv::Scalar red(45, 40, 205);
  int radius = static_cast<int>(105 * unit);
  cv::circle(page, centre, radius, red, std::max(3, static_cast<int>(6 * unit)), cv::LINE_AA);
  cv::circle(page, centre, static_cast<int>(radius * 0.72), red, std::max(2, static_cast<int>(3 * unit)),
             cv::LINE_AA);
  std::vector<cv::Point> star;
  for (int i = 0; i < 10; ++i) {
    double r = (i % 2 ? 0.16 : 0.38) * radius, a = -CV_PI / 2 + i * CV_PI / 5;
    star.emplace_back(centre.x + static_cast<int>(r * std::cos(a)), centre.y + static_cast<int>(r * std::sin(a)));
  }
  cv::fillPoly(page, std::vector<std::vector<cv::Point>>{star}, red, cv::LINE_AA);
  for (int i = 0; i < 26; ++i) {  // the ring of lettering, as short dashes
    double a = i * 2 * CV_PI / 26;
    cv::Point p(centre.x + static_cast<int>(0.86 * radius * std::cos(a)),
                centre.y + static_cast<int>(0.86 * radius * std::sin(a)));
    cv::ellipse(page, p, cv::Size(static_cast<int>(7 * unit), static_cast<int>(3 * unit)), a * 180 / CV_PI + 90,
                0, 360, red, -1, cv::LINE_AA);
  }
  return page;
}

namespace detail {

inline cv::Mat desk(int w, int h, cv::RNG& rng) {
  cv::Mat grain(h, w, CV_32F);
  double f = rng.uniform(0.02, 0.05), phase = rng.uniform(0.0, 6.28);
  for (int y = 0; y < h; ++y) {
    float* p = grain.ptr<float>(y);
    for (int x = 0; x < w; ++x)
      p[x] = static_cast<float>(0.5 + 0.25 * std::sin(y * f + 3 * std::sin(x * 0.004 + phase)) +
                                0.1 * std::sin(y * f * 3.7 + x * 0.001));
  }
  cv::Mat noise(h / 4 + 1, w / 4 + 1, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0, 0.12);
  cv::resize(noise, noise, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  grain += noise;
  cv::Mat out(h, w, CV_8UC3);
  const cv::Vec3f dark(38, 58, 82), light(70, 100, 130);  // brown wood, BGR
  for (int y = 0; y < h; ++y) {
    const float* g = grain.ptr<float>(y);
    cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < w; ++x) {
      float t = std::clamp(g[x], 0.0f, 1.0f);
      for (int k = 0; k < 3; ++k) o[x][k] = cv::saturate_cast<uchar>(dark[k] + (light[k] - dark[k]) * t);
    }
  }
  return out;
}

inline Corners jitter_quad(cv::Point2f centre, double w, double h, double angle_deg, double persp, cv::RNG& rng) {
  double a = angle_deg * CV_PI / 180, c = std::cos(a), s = std::sin(a);
  const double ux[4] = {-0.5, 0.5, 0.5, -0.5}, uy[4] = {-0.5, -0.5, 0.5, 0.5};
  Corners q;
  for (int i = 0; i < 4; ++i) {
    // Far edge (top) narrower: the phone is held tilted towards the page.
    double shrink = uy[i] < 0 ? 1 - persp : 1;
    double x = ux[i] * w * shrink + rng.uniform(-0.015, 0.015) * w, y = uy[i] * h + rng.uniform(-0.015, 0.015) * h;
    q[i] = cv::Point2f(static_cast<float>(centre.x + x * c - y * s), static_cast<float>(centre.y + x * s + y * c));
  }
  return q;
}

}  // namespace detail

// Renders the upright photo (BGR) and its true corners.
inline cv::Mat render_photo(const Options& o, Corners& corners) {
  cv::RNG rng(o.seed * 7919 + static_cast<uint64_t>(o.variant));
  const int w = o.width, h = o.height;
  const double short_side = std::min(w, h);
  cv::Point2f centre(static_cast<float>(w / 2.0 + rng.uniform(-0.04, 0.04) * w),
                     static_cast<float>(h / 2.0 + rng.uniform(-0.04, 0.04) * h));
  double angle = rng.uniform(-7.0, 7.0);
  switch (o.variant) {
    case Variant::sheet: {
      double ph = 0.86 * short_side, pw = ph / 1.414;
      if (h > w) pw = 0.72 * w, ph = pw * 1.414;
      corners = detail::jitter_quad(centre, pw, ph, angle, 0.06, rng);
      break;
    }
    case Variant::corner_cut: {
      // Turned clockwise enough that the top-right corner reaches further
      // right than the bottom-right one, then pushed right until only that
      // corner leaves the frame.
      double ph = 0.8 * short_side, pw = ph / 1.414;
      if (h > w) pw = 0.62 * w, ph = pw * 1.414;
      corners = detail::jitter_quad(centre, pw, ph, rng.uniform(8.0, 11.0), 0.04, rng);
      float dx = static_cast<float>(w + 0.05 * pw) - corners[1].x;
      for (auto& p : corners) p.x += dx;
      break;
    }
    case Variant::no_edge: {
      // A page larger than the frame, turned a few degrees: text lines
      // slope, no edge of the sheet shows.
      double tilt = (rng.uniform(0, 2) ? 1 : -1) * rng.uniform(2.0, 4.0);
      double ph = 1.5 * std::max(w, h), pw = ph / 1.414;
      if (pw < 1.25 * w) pw = 1.25 * w, ph = pw * 1.414;
      corners = detail::jitter_quad(cv::Point2f(w / 2.0f, h / 2.0f), pw, ph, tilt, 0.0, rng);
      break;
    }
  }

  cv::Mat photo = detail::desk(w, h, rng);
  // The page is rendered near the size it will have in the photo, so text
  // stays crisp without wasting time.
  double page_edge = std::max<double>(cv::norm(corners[1] - corners[0]), cv::norm(corners[2] - corners[3]));
  int page_w = std::clamp(static_cast<int>(page_edge), 600, 2600);
  cv::Mat page = render_page(page_w, o.seed);
  cv::Point2f src[4] = {{0, 0},
                        {static_cast<float>(page.cols - 1), 0},
                        {static_cast<float>(page.cols - 1), static_cast<float>(page.rows - 1)},
                        {0, static_cast<float>(page.rows - 1)}};
  cv::Mat m = cv::getPerspectiveTransform(src, corners.data());
  cv::Mat warped, cover;
  cv::warpPerspective(page, warped, m, photo.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  cv::Mat ones(page.size(), CV_8U, cv::Scalar(255));
  cv::warpPerspective(ones, cover, m, photo.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  ones.release();
  page.release();

  // Page over desk, then uneven light: brighter towards one corner, darker
  // towards the opposite one, plus a soft vignette.
  cv::Point2f light(static_cast<float>(rng.uniform(0.0, 1.0) * w), static_cast<float>(rng.uniform(0.0, 1.0) * h));
  double diag = std::hypot(w, h);
  cv::Mat noise(h, w, CV_16SC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 4);
  for (int y = 0; y < h; ++y) {
    cv::Vec3b* d = photo.ptr<cv::Vec3b>(y);
    const cv::Vec3b* p = warped.ptr<cv::Vec3b>(y);
    const uchar* a = cover.ptr<uchar>(y);
    const cv::Vec3s* n = noise.ptr<cv::Vec3s>(y);
    for (int x = 0; x < w; ++x) {
      double t = a[x] / 255.0;
      double dist = std::hypot(x - light.x, y - light.y) / diag;
      double lum = 1.04 - 0.32 * dist;
      for (int k = 0; k < 3; ++k)
        d[x][k] = cv::saturate_cast<uchar>((d[x][k] * (1 - t) + p[x][k] * t) * lum + n[x][k]);
    }
  }
  return photo;
}

// The photo as JPEG bytes (with the EXIF orientation tag of `o`; the pixels
// are stored turned so that a viewer honouring the tag shows them upright).
inline Photo generate(const Options& o) {
  Photo out;
  cv::Mat upright = render_photo(o, out.corners);
  out.width = upright.cols;
  out.height = upright.rows;
  vips::VImage img = image_io::from_bgr_mat(upright);
  upright.release();
  // Stored = upright turned back by the tag's own turn.
  switch (o.orientation) {
    case 3: img = img.rot(VIPS_ANGLE_D180); break;
    case 6: img = img.rot(VIPS_ANGLE_D270); break;
    case 8: img = img.rot(VIPS_ANGLE_D90); break;
    default: break;
  }
  img = img.copy();
  if (o.orientation != 1) img.set("orientation", o.orientation);
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len,
                      vips::VImage::option()->set("Q", o.quality)->set("strip", o.orientation == 1));
  out.jpeg.assign(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

inline nlohmann::json corners_json(const Photo& p, const Options& o) {
  nlohmann::json c = nlohmann::json::array();
  for (const auto& q : p.corners) c.push_back({q.x, q.y});
  return {{"variant", variant_name(o.variant)}, {"width", p.width},   {"height", p.height},
          {"orientation", o.orientation},       {"seed", o.seed},     {"corners", c}};
}

}  // namespace velqor::photo_gen
