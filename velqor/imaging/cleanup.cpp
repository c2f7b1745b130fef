#include "velqor/imaging/cleanup.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "velqor/imaging/blur.h"
#include "velqor/imaging/closing.h"
#include "velqor/imaging/geometry.h"

namespace velqor::imaging {
namespace {

using Histogram = std::array<long long, 256>;

Histogram histogram_of(const cv::Mat& grey) {
  Histogram hist{};
  for (int r = 0; r < grey.rows; ++r) {
    const uchar* p = grey.ptr<uchar>(r);
    for (int c = 0; c < grey.cols; ++c) ++hist[p[c]];
  }
  return hist;
}

// Sorted-order access to values given as a histogram of 8-bit codes mapped
// through a non-decreasing function `value` (identity for plain pixels).
template <typename F>
struct SortedView {
  const Histogram& hist;
  F value;
  double at(long long rank) const {
    long long seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += hist[v];
      if (seen > rank) return value(v);
    }
    return value(255);
  }
  // Linear interpolation at position q/100 * (n - 1).
  double percentile(double q, long long n) const {
    double pos = q / 100.0 * static_cast<double>(n - 1);
    long long lo = static_cast<long long>(std::floor(pos));
    double frac = pos - static_cast<double>(lo);
    double a = at(lo);
    if (frac == 0 || lo + 1 >= n) return a;
    double b = at(lo + 1);
    return a + (b - a) * frac;
  }
  double median(long long n) const { return n % 2 ? at(n / 2) : (at(n / 2 - 1) + at(n / 2)) / 2.0; }
};

template <typename F>
SortedView<F> sorted_view(const Histogram& hist, F value) {
  return SortedView<F>{hist, value};
}

double clamp01(double v) { return v >= 0 ? std::min(v, 1.0) : 0.0; }  // NaN counts as 0

cv::Mat sharpened(const cv::Mat& image, double k) {
  cv::Mat blurred, out;
  cv::GaussianBlur(image, blurred, cv::Size(0, 0), 1.1);
  cv::addWeighted(image, 1 + k, blurred, -k, 0, out);
  return out;
}

}  // namespace

cv::Mat _trim_photo_edge(const cv::Mat& image, double frac, double max_frac) {
  const int h = image.rows, w = image.cols;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  int r0 = static_cast<int>(0.15 * h), r1 = static_cast<int>(0.85 * h);
  int c0 = static_cast<int>(0.15 * w), c1 = static_cast<int>(0.85 * w);
  if (r1 <= r0 || c1 <= c0) return image;
  const double dark = median_u8(grey(cv::Range(r0, r1), cv::Range(c0, c1))) - 32;

  // Depth of the dark band along one edge; line(pos) is the row or column
  // at distance pos from that edge.
  auto band = [&](int d, auto line) {
    int limit = static_cast<int>(d * max_frac);
    int step = std::max(1, limit / 24);
    int reached = 0;
    for (int pos = 0; pos < limit; pos += step) {
      if (!(median_u8(line(pos)) < dark)) break;
      reached = pos + step;
    }
    return reached;
  };
  int top = band(h, [&](int p) { return grey.row(p); });
  int bottom = band(h, [&](int p) { return grey.row(h - 1 - p); });
  int left = band(w, [&](int p) { return grey.col(p); });
  int right = band(w, [&](int p) { return grey.col(w - 1 - p); });

  int min_x = std::max(2, static_cast<int>(w * frac)), min_y = std::max(2, static_cast<int>(h * frac));
  top = std::max(top, min_y);
  bottom = std::max(bottom, min_y);
  left = std::max(left, min_x);
  right = std::max(right, min_x);
  if (h - top - bottom < 0.6 * h || w - left - right < 0.6 * w) return image;
  return image(cv::Range(top, h - bottom), cv::Range(left, w - right));
}

cv::Mat _polish_to_white(const cv::Mat& image, double whiten, double sharpen) {
  const int h = image.rows, w = image.cols, shorter = std::min(h, w);
  cv::Mat g;
  cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
  cv::medianBlur(g, g, 3);
  whiten = clamp01(whiten);
  sharpen = clamp01(sharpen);
  const double k = std::min(0.6, 0.8 * sharpen);
  const long long n_px = static_cast<long long>(g.total());

  // A page that is already white keeps its pixels.
  {
    Histogram hist = histogram_of(g);
    auto plain = sorted_view(hist, [](int v) { return static_cast<double>(v); });
    long long blown = 0;
    for (int v = 252; v < 256; ++v) blown += hist[v];
    if (whiten >= 0.5 && plain.percentile(50, n_px) >= 245 && static_cast<double>(blown) / n_px >= 0.3)
      return sharpen > 0.02 ? sharpened(image, k) : image.clone();
  }

  // Background: closing removes the (darker) ink, the blur smooths the rest.
  int ksize = std::max(31, static_cast<int>(0.09 * shorter) | 1);
  cv::Mat n;
  {
    cv::Mat background = gaussian_blur_exact(fast_close_ellipse(g, ksize), std::max(9.0, 0.02 * shorter));
    cv::divide(g, background, n, 255.0);
  }
  g.release();

  // From here each pixel's value is a function of its 8-bit flattened value
  // n and of its tile's gain, so the fractional steps run as 256-entry tables
  // computed in double precision.
  Histogram all = histogram_of(n);
  double p78 = sorted_view(all, [](int v) { return static_cast<double>(v); }).percentile(78, n_px);
  double gain = p78 < 200 ? 1 + whiten * (255.0 / std::max(p78, 1.0) - 1) : 1.0;
  const double cut = 255 - (1 - whiten) * 32;
  std::array<double, 256> lifted{};  // after the global gain and the cut to white
  for (int v = 0; v < 256; ++v) {
    double x = std::clamp(v * gain, 0.0, 255.0);
    lifted[v] = x >= cut ? 255.0 : x;
  }
  const double level_sub = 8 * whiten, level_mul = 1 + 0.12 * whiten;
  auto to_grey = [&](double x) {
    return static_cast<uchar>(std::clamp((x - level_sub) * level_mul, 0.0, 255.0));
  };
  cv::Mat plain_lut(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) plain_lut.at<uchar>(v) = to_grey(lifted[v]);

  // Tile pass: evenly lit patches of paper get their own gain.
  cv::Mat o(h, w, CV_8U);
  const double tile_gain_cap = 1 + 1.05 * whiten;
  cv::Mat tile_lut(1, 256, CV_8U);
  for (int ty = 0; ty < h; ty += 40) {
    for (int tx = 0; tx < w; tx += 40) {
      cv::Rect r(tx, ty, std::min(40, w - tx), std::min(40, h - ty));
      cv::Mat src = n(r), dst = o(r);
      long long count = static_cast<long long>(r.area());
      if (count >= 400) {
        Histogram hist = histogram_of(src);
        auto view = sorted_view(hist, [&](int v) { return lifted[v]; });
        double med = view.median(count);
        double spread = view.percentile(90, count) - view.percentile(10, count);
        if (med >= 150 && med <= 252 && spread < 26) {
          double t = std::min(tile_gain_cap, 255.0 / std::max(med, 1.0));
          for (int v = 0; v < 256; ++v) tile_lut.at<uchar>(v) = to_grey(std::min(lifted[v] * t, 255.0));
          cv::LUT(src, tile_lut, dst);
          continue;
        }
      }
      cv::LUT(src, plain_lut, dst);
    }
  }
  n.release();

  if (k > 0) o = sharpened(o, k);

  // Specks: dark groups that are both small and thin go; so does everything
  // lighter than 200.
  {
    cv::Mat marked, labels, stats, centroids;
    cv::threshold(o, marked, 200, 255, cv::THRESH_BINARY_INV);
    int count = cv::connectedComponentsWithStats(marked, labels, stats, centroids, 8, CV_32S);
    marked.release();
    std::vector<uchar> keep(count, 0);
    for (int i = 1; i < count; ++i) {
      const int* s = stats.ptr<int>(i);
      keep[i] = s[cv::CC_STAT_AREA] >= 26 || (s[cv::CC_STAT_WIDTH] >= 4 && s[cv::CC_STAT_HEIGHT] >= 4);
    }
    for (int y = 0; y < h; ++y) {
      uchar* p = o.ptr<uchar>(y);
      const int* l = labels.ptr<int>(y);
      for (int x = 0; x < w; ++x)
        if (!keep[l[x]]) p[x] = 255;
    }
  }

  // Grey to colour, inside the white border, with strong colour of the input
  // blended back through a soft mask.
  const int pad = std::max(8, static_cast<int>(0.006 * shorter));
  cv::Mat out(h + 2 * pad, w + 2 * pad, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat inner = out(cv::Rect(pad, pad, w, h));
  cv::cvtColor(o, inner, cv::COLOR_GRAY2BGR);

  cv::Mat colour(h, w, CV_8U);
  const int strip = 256;
  for (int y = 0; y < h; y += strip) {
    cv::Range rows(y, std::min(h, y + strip));
    cv::Mat hsv, planes[3];
    cv::cvtColor(image.rowRange(rows), hsv, cv::COLOR_BGR2HSV);
    cv::split(hsv, planes);
    cv::Mat strong = (planes[1] > 95) & (planes[2] < 235);
    strong.copyTo(colour.rowRange(rows));
  }
  if (cv::countNonZero(colour) > 0) {
    cv::dilate(colour, colour, cv::Mat::ones(3, 3, CV_8U));
    cv::GaussianBlur(colour, colour, cv::Size(3, 3), 0);
    for (int y = 0; y < h; ++y) {
      const uchar* m = colour.ptr<uchar>(y);
      const uchar* in = image.ptr<uchar>(y);
      uchar* dst = inner.ptr<uchar>(y);
      for (int x = 0; x < w; ++x) {
        if (!m[x]) continue;
        double wgt = m[x] / 255.0;
        for (int c = 0; c < 3; ++c) {
          double v = in[3 * x + c] * wgt + dst[3 * x + c] * (1 - wgt);
          dst[3 * x + c] = static_cast<uchar>(v);
        }
      }
    }
  }
  return out;
}

}  // namespace velqor::imaging
