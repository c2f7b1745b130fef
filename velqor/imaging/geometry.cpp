/*
 * Finds a sheet of paper in a photo and turns it into a flat, upright, cropped image. The two
 * detectors work on a copy reduced to DETECT_HEIGHT and divide their corner points by the returned
 * scale to get back to full-size coordinates; both then order the corners with _order_points.
 * _warp consumes those corners, while _deskew and _crop_content work on whatever image they are
 * given. The functions share no state, so they may be called in any order.
 */
#include "velqor/imaging/geometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace velqor::imaging {
namespace {

// Expects a sorted, non-empty vector; for {1, 2, 3, 4} it averages 2 and 3 to give 2.5.
double median_of_sorted(const std::vector<double>& v) {
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The value at rank k (0-based) of a 256-bin histogram.
int rank_in_histogram(const std::array<long long, 256>& hist, long long k) {
  // Returns the first value whose running count exceeds k. With hist[10] = 2, hist[20] = 3 and k =
  // 2, the count after 10 is 2 (not above 2) and after 20 is 5, so the result is 20. A k past the
  // total falls through to 255.
  long long seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += hist[v];
    if (seen > k) return v;
  }
  return 255;
}

cv::Mat to_grey(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// Divides each point by the scale; with scale 0.25, the point (100, 50) becomes (400, 200).
std::vector<cv::Point2f> scaled_back(const std::vector<cv::Point>& pts, double scale) {
  std::vector<cv::Point2f> out;
  out.reserve(pts.size());
  // Division in single precision, as the corner arrays are 32-bit floats.
  float s = static_cast<float>(scale);
  for (const auto& p : pts) out.emplace_back(static_cast<float>(p.x) / s, static_cast<float>(p.y) / s);
  return out;
}

}  // namespace

// Counts values into 256 bins instead of sorting, and reads row by row so non-continuous views
// work. For {10, 20, 20, 30}, ranks 1 and 2 are both 20, giving 20. An empty matrix gives 0.
double median_u8(const cv::Mat& values) {
  CV_Assert(values.depth() == CV_8U && values.channels() == 1);
  std::array<long long, 256> hist{};
  for (int r = 0; r < values.rows; ++r) {
    const uchar* p = values.ptr<uchar>(r);
    for (int c = 0; c < values.cols; ++c) ++hist[p[c]];
  }
  long long n = static_cast<long long>(values.total());
  if (n == 0) return 0;
  if (n % 2) return rank_in_histogram(hist, n / 2);
  return (rank_in_histogram(hist, n / 2 - 1) + rank_in_histogram(hist, n / 2)) / 2.0;
}

cv::Mat _reduce_for_detection(const cv::Mat& photo, double& scale) {
  int h = photo.rows, w = photo.cols;
  // A 2700 x 3600 photo gets scale 0.25 and becomes 675 x 900; sizes are truncated, never below 1.
  scale = h > DETECT_HEIGHT ? static_cast<double>(DETECT_HEIGHT) / h : 1.0;
  // Copies so that the caller always gets a buffer separate from the photo.
  if (scale == 1.0) return photo.clone();
  int rw = std::max(1, static_cast<int>(w * scale));
  int rh = std::max(1, static_cast<int>(h * scale));
  cv::Mat reduced;
  cv::resize(photo, reduced, cv::Size(rw, rh), 0, 0, cv::INTER_AREA);
  return reduced;
}

Corners _order_points(const std::vector<cv::Point2f>& pts) {
  CV_Assert(pts.size() == 4);
  int tl = 0, br = 0, tr = 0, bl = 0;
  for (int i = 1; i < 4; ++i) {
    float sum = pts[i].x + pts[i].y, diff = pts[i].y - pts[i].x;
    // Strict comparisons keep the earlier index on ties, which is why one point can win two
    // corners.
    if (sum < pts[tl].x + pts[tl].y) tl = i;
    if (sum > pts[br].x + pts[br].y) br = i;
    if (diff < pts[tr].y - pts[tr].x) tr = i;
    if (diff > pts[bl].y - pts[bl].x) bl = i;
  }
  return {pts[tl], pts[tr], pts[br], pts[bl]};
}

bool _valid_quad(const std::vector<cv::Point2f>& pts, int width, int height) {
  if (pts.size() != 4) return false;
  std::vector<cv::Point> whole;
  // Convexity is judged on truncated integer coordinates, while the area below uses the float
  // points.
  for (const auto& p : pts) whole.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  if (!cv::isContourConvex(whole)) return false;
  // contourArea is unsigned by default, so clockwise and counter-clockwise polygons both pass.
  double ratio = cv::contourArea(pts) / (static_cast<double>(width) * height);
  if (ratio < MIN_AREA_RATIO || ratio > MAX_AREA_RATIO) return false;
  // For a 3000 x 4000 photo each side must be at least 180 pixels; the side from the last point
  // back to the first is included through % 4.
  double min_side = 0.06 * std::min(width, height);
  for (size_t i = 0; i < 4; ++i) {
    cv::Point2f d = pts[(i + 1) % 4] - pts[i];
    if (std::hypot(static_cast<double>(d.x), static_cast<double>(d.y)) < min_side) return false;
  }
  return true;
}

std::optional<Corners> _detect_quad(const cv::Mat& photo) {
  double scale = 1;
  cv::Mat grey = to_grey(_reduce_for_detection(photo, scale));
  cv::Mat smooth;
  cv::bilateralFilter(grey, smooth, 7, 45, 45);
  double m = median_u8(smooth);
  // Canny thresholds follow the median brightness, clamped to 0..255; a median of 150 gives 99 and
  // 199.
  double lo = std::floor(std::max(0.0, 0.66 * m)), hi = std::floor(std::min(255.0, 1.33 * m));
  cv::Mat edges;
  cv::Canny(smooth, edges, lo, hi);
  // Closing bridges small gaps in the edge lines so that the sheet outline becomes one closed
  // outer contour.
  cv::morphologyEx(edges, edges, cv::MORPH_CLOSE, cv::Mat::ones(5, 5, CV_8U));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(edges, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

  std::vector<double> areas(contours.size());
  for (size_t i = 0; i < contours.size(); ++i) areas[i] = cv::contourArea(contours[i]);
  std::vector<size_t> order(contours.size());
  std::iota(order.begin(), order.end(), 0);
  // Largest first; contours with equal areas keep their findContours order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return areas[a] > areas[b]; });

  // Only the eight largest contours are tried, each needing 12 % of the reduced image. The first
  // one that simplifies, at 2 % of its perimeter, to exactly four vertices and passes _valid_quad
  // at full size wins.
  double min_area = 0.12 * (static_cast<double>(smooth.cols) * smooth.rows);
  for (size_t n = 0; n < std::min<size_t>(8, order.size()); ++n) {
    const auto& c = contours[order[n]];
    if (areas[order[n]] < min_area) continue;
    std::vector<cv::Point> poly;
    cv::approxPolyDP(c, poly, 0.02 * cv::arcLength(c, true), true);
    if (poly.size() != 4) continue;
    // Scaled back before validation, because _valid_quad measures against the full photo's size.
    std::vector<cv::Point2f> full = scaled_back(poly, scale);
    if (_valid_quad(full, photo.cols, photo.rows)) return _order_points(full);
  }
  return std::nullopt;
}

std::optional<Corners> _detect_page_rect(const cv::Mat& photo) {
  double scale = 1;
  cv::Mat grey = to_grey(_reduce_for_detection(photo, scale));
  cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0);
  cv::Mat paper;
  // Otsu separates bright paper from the darker background; the 9 x 9 closing fills small dark
  // gaps such as text inside the paper.
  cv::threshold(grey, paper, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::morphologyEx(paper, paper, cv::MORPH_CLOSE, cv::Mat::ones(9, 9, CV_8U));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(paper, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (contours.empty()) return std::nullopt;

  size_t best = 0;
  double best_area = cv::contourArea(contours[0]);
  for (size_t i = 1; i < contours.size(); ++i) {
    double a = cv::contourArea(contours[i]);
    if (a > best_area) best = i, best_area = a;
  }
  double ratio = best_area / (static_cast<double>(paper.cols) * paper.rows);
  // The ratio is measured on the reduced image; a region filling nearly the whole frame has no
  // outline to find.
  if (ratio < 0.2 || ratio > 0.985) return std::nullopt;

  cv::RotatedRect box = cv::minAreaRect(contours[best]);
  double a = box.size.width, b = box.size.height;
  if (a < 30 || b < 30) return std::nullopt;
  // Rejects boxes under 30 reduced pixels on a side or longer than 4:1; the max with 1 keeps the
  // division finite.
  if (std::max(a, b) / std::max(std::min(a, b), 1.0) > 4.0) return std::nullopt;
  cv::Point2f pts[4];
  box.points(pts);
  std::vector<cv::Point2f> full;
  float s = static_cast<float>(scale);
  for (const auto& p : pts) full.emplace_back(p.x / s, p.y / s);
  return _order_points(full);
}

std::optional<cv::Mat> _warp(const cv::Mat& photo, const Corners& corners) {
  const auto& [tl, tr, br, bl] = corners;
  // The four corners must turn the same way (clockwise on screen) at every
  // vertex, strictly: otherwise two corners coincide, three lie on a line or
  // the outline crosses itself, and the transform is degenerate.
  for (int i = 0; i < 4; ++i) {
    // With y pointing down, a positive cross product is a clockwise turn on screen. For TL (0,0),
    // TR (10,0) and BR (10,10) it is 10 * 10 - 0 = 100. Written as !(cross > 0) so that NaN is
    // rejected too.
    cv::Point2d a = corners[i], b = corners[(i + 1) % 4], c = corners[(i + 2) % 4];
    double cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    if (!(cross > 0)) return std::nullopt;
  }
  auto dist = [](cv::Point2f p, cv::Point2f q) {
    return std::hypot(static_cast<double>(p.x) - q.x, static_cast<double>(p.y) - q.y);
  };
  // Each output side takes the longer of its two opposite edges. A 4800 x 3000 outline exceeds
  // MAX_EDGE and is scaled by 0.875 to 4200 x 2625.
  int width = static_cast<int>(std::floor(std::max(dist(br, bl), dist(tr, tl))));
  int height = static_cast<int>(std::floor(std::max(dist(tr, br), dist(tl, bl))));
  if (width < 240 || height < 240) return std::nullopt;
  int longer = std::max(width, height);
  if (longer > MAX_EDGE) {
    double f = static_cast<double>(MAX_EDGE) / longer;
    width = std::max(1, static_cast<int>(width * f));
    height = std::max(1, static_cast<int>(height * f));
  }
  cv::Point2f src[4] = {tl, tr, br, bl};
  // Corners map to the last pixel (width - 1, height - 1); areas outside the photo come out black.
  cv::Point2f dst[4] = {{0, 0},
                        {static_cast<float>(width - 1), 0},
                        {static_cast<float>(width - 1), static_cast<float>(height - 1)},
                        {0, static_cast<float>(height - 1)}};
  cv::Mat m = cv::getPerspectiveTransform(src, dst);
  cv::Mat out;
  cv::warpPerspective(photo, out, m, cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar(0, 0, 0));
  return out;
}

cv::Mat _deskew(const cv::Mat& image) {
  int w = image.cols, h = image.rows;
  cv::Mat edges;
  cv::Canny(to_grey(image), edges, 50, 150);
  std::vector<cv::Vec4i> lines;
  // Needs max(50, 8 % of width) votes and segments of at least a quarter of the width, allowing
  // gaps of 20; a width of 2000 gives 160 votes and 500 pixels.
  cv::HoughLinesP(edges, lines, 1, CV_PI / 180, std::max(50, static_cast<int>(0.08 * w)),
                  static_cast<int>(0.25 * w), 20);
  if (lines.empty()) return image;
  std::vector<double> angles;
  for (const auto& l : lines) {
    double dx = l[2] - l[0], dy = l[3] - l[1];
    // Skips near-vertical segments, keeps those within 15 degrees of level, and takes the median
    // of at least three.
    if (std::abs(dx) < 1) continue;
    double a = std::atan2(dy, dx) * 180.0 / CV_PI;
    if (std::abs(a) <= 15.0) angles.push_back(a);
  }
  if (angles.size() < 3) return image;
  std::sort(angles.begin(), angles.end());
  double tilt = median_of_sorted(angles);
  if (std::abs(tilt) < 0.35) return image;
  // A positive OpenCV angle turns counter-clockwise on screen, which levels lines that slope down
  // to the right (positive tilt).
  cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(w / 2.0f, h / 2.0f), tilt, 1.0);
  cv::Mat out;
  cv::warpAffine(image, out, rot, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                 cv::Scalar(255, 255, 255));
  return out;
}

std::pair<cv::Mat, bool> _crop_content(const cv::Mat& image) {
  int w = image.cols, h = image.rows;
  cv::Mat grey = to_grey(image);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
  cv::Mat ink;
  // The inverted Otsu threshold marks dark pixels; the 2 x 2 opening drops single specks, and
  // fewer than 100 marked pixels means a blank page.
  cv::threshold(grey, ink, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  cv::morphologyEx(ink, ink, cv::MORPH_OPEN, cv::Mat::ones(2, 2, CV_8U));
  if (cv::countNonZero(ink) < 100) return {image, false};
  cv::Rect box = cv::boundingRect(ink);
  // x1 and y1 are inclusive, so the fill ratio uses a box one pixel smaller in each direction.
  int x0 = box.x, y0 = box.y, x1 = box.x + box.width - 1, y1 = box.y + box.height - 1;
  double fill = static_cast<double>(x1 - x0) * (y1 - y0) / (static_cast<double>(w) * h);
  if (fill < 0.12 || fill > 0.995) return {image, false};
  // The margin is max(6, 2 % of the shorter side), for example 40 for a 2000 x 3000 image. The
  // ends are clamped to w and h and used as exclusive range ends.
  int margin = std::max(6, static_cast<int>(0.02 * std::min(w, h)));
  x0 = std::max(0, x0 - margin);
  y0 = std::max(0, y0 - margin);
  x1 = std::min(w, x1 + margin);
  y1 = std::min(h, y1 + margin);
  if (x1 - x0 < 0.2 * w || y1 - y0 < 0.2 * h) return {image, false};
  // Returns a view that shares the input's pixels rather than a copy.
  return {image(cv::Range(y0, y1), cv::Range(x0, x1)), true};
}

}  // namespace velqor::imaging
