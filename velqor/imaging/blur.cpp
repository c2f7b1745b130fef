/*
 * Quantises the Gaussian kernel into integer taps summing to 256. For each output row, the
 * weighted source rows are summed into 16-bit column sums, which are mirrored past the left and
 * right edges. Weighted column sums are then added horizontally into 32-bit accumulators and
 * rounded once. Rows are split into bands that run in parallel, each band with its own buffers.
 */
#include "velqor/imaging/blur.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core/softfloat.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace velqor::imaging {
namespace {

struct Tap {
  int offset;  // relative to the centre
  uint32_t weight;
};

// OpenCV's 8-bit kernel: the bit-exact double kernel scaled to 1/256 units
// with error diffusion from the tails inwards; the centre takes what is left.
std::vector<Tap> fixed_point_taps(double sigma, int& radius) {
  // Odd tap count of about six sigma plus one: sigma 2.5 gives cvRound(16) | 1 = 17 taps, radius
  // 8.
  int n = cvRound(sigma * 3 * 2 + 1) | 1;
  cv::Mat k = cv::getGaussianKernel(n, sigma, CV_64F);
  std::vector<int64_t> c(n);
  const cv::softdouble unit(256);
  cv::softdouble err = cv::softdouble::zero();
  int64_t sum = 0;
  for (int i = 0; i < n / 2; ++i) {
    cv::softdouble adj = cv::softdouble(k.at<double>(i)) * unit + err;
    int64_t v = cvRound(adj);
    err = adj - cv::softdouble(v);
    c[i] = c[n - 1 - i] = v;
    sum += v;
  }
  // The tails are mirrored, so the centre tap takes exactly what makes the total 256.
  c[n / 2] = 256 - 2 * sum;
  radius = n / 2;
  std::vector<Tap> taps;
  for (int i = 0; i < n; ++i)
    if (c[i] > 0) taps.push_back({i - radius, static_cast<uint32_t>(c[i])});
  return taps;
}

// No overflow in 16 bits: the weights sum to 256, so a sum is at most 255 * 256 = 65280.
__attribute__((target_clones("avx2", "default"))) void add_rows_u8(uint16_t* acc, const uchar* src,
                                                                   uint16_t weight, int n) {
  for (int i = 0; i < n; ++i) acc[i] = static_cast<uint16_t>(acc[i] + weight * src[i]);
}

// At most 65280 * 256, about 16.7 million, which fits in 32 bits.
__attribute__((target_clones("avx2", "default"))) void add_cols_u16(uint32_t* acc, const uint16_t* src,
                                                                    uint32_t weight, int n) {
  for (int i = 0; i < n; ++i) acc[i] += weight * src[i];
}

// Both passes scale by 256, so shifting right by 16 with 32768 added rounds half up once.
__attribute__((target_clones("avx2", "default"))) void round_out(const uint32_t* acc, uchar* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uchar>(std::min<uint32_t>(255, (acc[i] + 32768) >> 16));
}

}  // namespace

cv::Mat gaussian_blur_exact(const cv::Mat& grey, double sigma) {
  CV_Assert(grey.type() == CV_8UC1);
  int radius = 0;
  std::vector<Tap> taps = fixed_point_taps(sigma, radius);
  // Tiny images (the kernel wraps around the border more than once) and
  // views into larger images (OpenCV reads their outside pixels) take the
  // library path; pages never get there.
  if (grey.rows <= radius || grey.cols <= radius || grey.isSubmatrix() || sigma <= 0) {
    cv::Mat out;
    cv::GaussianBlur(grey, out, cv::Size(0, 0), sigma);
    return out;
  }
  const int w = grey.cols, h = grey.rows;
  cv::Mat out(grey.size(), CV_8UC1);
  // Each band gets at least 64 rows; fewer than 128 rows means one band.
  int bands = std::max(1, std::min(cv::getNumThreads(), h / 64));
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    std::vector<uint16_t> column_sums(static_cast<size_t>(w) + 2 * radius);
    std::vector<uint32_t> acc(w);
    for (int b = range.start; b < range.end; ++b) {
      int y0 = h * b / bands, y1 = h * (b + 1) / bands;
      for (int y = y0; y < y1; ++y) {
        // Offset by `radius` so that negative tap offsets read the mirrored padding in front of
        // column 0.
        uint16_t* vs = column_sums.data() + radius;
        std::fill(vs, vs + w, 0);
        for (const Tap& t : taps) {
          int row = cv::borderInterpolate(y + t.offset, h, cv::BORDER_REFLECT_101);
          add_rows_u8(vs, grey.ptr<uchar>(row), static_cast<uint16_t>(t.weight), w);
        }
        for (int i = 1; i <= radius; ++i) {
          vs[-i] = vs[cv::borderInterpolate(-i, w, cv::BORDER_REFLECT_101)];
          vs[w - 1 + i] = vs[cv::borderInterpolate(w - 1 + i, w, cv::BORDER_REFLECT_101)];
        }
        std::fill(acc.begin(), acc.end(), 0);
        for (const Tap& t : taps) add_cols_u16(acc.data(), vs + t.offset, t.weight, w);
        round_out(acc.data(), out.ptr<uchar>(y), w);
      }
    }
  });
  return out;
}

}  // namespace velqor::imaging
