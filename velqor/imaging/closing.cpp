#include "velqor/imaging/closing.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace velqor::imaging {
namespace {

// One row of the element: source row offset dy (relative to the anchor),
// first column offset dx, run length len, and the table level that answers it.
struct Chord {
  int dy;
  int dx;
  int len;
  int level;  // floor(log2(len))
};

struct Plan {
  std::vector<Chord> chords;
  int pad_left = 0, pad_right = 0;  // neutral columns added on each side
  int levels = 1;                   // tables per source row
  int span_rows = 1;                // rows of the element
};

Plan make_plan(const cv::Mat& element) {
  CV_Assert(element.type() == CV_8UC1 && !element.empty());
  Plan plan;
  int ax = element.cols / 2, ay = element.rows / 2;
  plan.span_rows = element.rows;
  int max_len = 1;
  for (int i = 0; i < element.rows; ++i) {
    const uchar* row = element.ptr<uchar>(i);
    int j1 = -1, j2 = -1;
    for (int j = 0; j < element.cols; ++j) {
      if (!row[j]) continue;
      if (j1 < 0) j1 = j;
      CV_Assert(j2 < 0 || j2 == j);  // one contiguous run per row
      j2 = j + 1;
    }
    if (j1 < 0) continue;
    int len = j2 - j1;
    Chord c{i - ay, j1 - ax, len, static_cast<int>(std::bit_width(static_cast<unsigned>(len))) - 1};
    plan.chords.push_back(c);
    plan.pad_left = std::max(plan.pad_left, -c.dx);
    plan.pad_right = std::max(plan.pad_right, c.dx + len - 1);
    max_len = std::max(max_len, len);
  }
  plan.levels = static_cast<int>(std::bit_width(static_cast<unsigned>(max_len)));
  return plan;
}

template <bool kMax>
inline uchar pick(uchar a, uchar b) {
  return kMax ? std::max(a, b) : std::min(a, b);
}

// The hot loops are compiled twice, for AVX2 and for the baseline, and the
// loader picks one for the machine.
template <bool kMax>
__attribute__((target_clones("avx2", "default"))) void combine_level(const uchar* src, int shift,
                                                                     int n, uchar* dst) {
  for (int p = 0; p < n; ++p) dst[p] = pick<kMax>(src[p], src[p + shift]);
}

template <bool kMax>
__attribute__((target_clones("avx2", "default"))) void accumulate(uchar* acc, const uchar* a,
                                                                  const uchar* b, int n) {
  for (int x = 0; x < n; ++x) acc[x] = pick<kMax>(acc[x], pick<kMax>(a[x], b[x]));
}

// Dilation (kMax) or erosion of rows [y0, y1) of src into dst. Rows outside
// the image and the padded columns hold the neutral value, which is how
// OpenCV's default morphology border behaves.
template <bool kMax>
void morph_rows(const cv::Mat& src, cv::Mat& dst, const Plan& plan, int y0, int y1) {
  const uchar neutral = kMax ? 0 : 255;
  const int w = src.cols, h = src.rows;
  const int wp = w + plan.pad_left + plan.pad_right;
  const int slots = plan.span_rows;
  const size_t slot_size = static_cast<size_t>(wp) * plan.levels;
  std::vector<uchar> ring(slot_size * slots);
  std::vector<int> slot_row(slots, -1);

  auto tables_of = [&](int s) -> const uchar* {
    int slot = s % slots;
    uchar* base = ring.data() + slot_size * slot;
    if (slot_row[slot] != s) {
      slot_row[slot] = s;
      std::fill(base, base + plan.pad_left, neutral);
      std::copy(src.ptr<uchar>(s), src.ptr<uchar>(s) + w, base + plan.pad_left);
      std::fill(base + plan.pad_left + w, base + wp, neutral);
      // Level k holds, at p, the extreme of row[p, p + 2^k).
      for (int k = 1; k < plan.levels; ++k) {
        int half = 1 << (k - 1);
        combine_level<kMax>(base + (k - 1) * wp, half, wp - (1 << k) + 1, base + k * wp);
      }
    }
    return base;
  };

  for (int y = y0; y < y1; ++y) {
    uchar* acc = dst.ptr<uchar>(y);
    std::fill(acc, acc + w, neutral);
    for (const Chord& c : plan.chords) {
      int s = y + c.dy;
      if (s < 0 || s >= h) continue;
      const uchar* level = tables_of(s) + static_cast<size_t>(c.level) * wp;
      const uchar* a = level + plan.pad_left + c.dx;
      const uchar* b = a + (c.len - (1 << c.level));
      accumulate<kMax>(acc, a, b, w);
    }
  }
}

template <bool kMax>
cv::Mat morph(const cv::Mat& src, const Plan& plan) {
  cv::Mat dst(src.size(), CV_8UC1);
  // Bands of rows in parallel; each band rebuilds the tables of the rows it
  // shares with its neighbour, a small cost next to the accumulation.
  int bands = std::max(1, std::min(cv::getNumThreads(), src.rows / std::max(1, 2 * plan.span_rows)));
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& r) {
    for (int b = r.start; b < r.end; ++b) {
      int y0 = static_cast<int>(static_cast<long long>(src.rows) * b / bands);
      int y1 = static_cast<int>(static_cast<long long>(src.rows) * (b + 1) / bands);
      morph_rows<kMax>(src, dst, plan, y0, y1);
    }
  });
  return dst;
}

}  // namespace

cv::Mat fast_close(const cv::Mat& grey, const cv::Mat& element) {
  CV_Assert(grey.type() == CV_8UC1);
  if (grey.empty()) return grey.clone();
  Plan plan = make_plan(element);
  if (plan.chords.empty()) return grey.clone();
  cv::Mat dilated = morph<true>(grey, plan);
  return morph<false>(dilated, plan);
}

cv::Mat fast_close_ellipse(const cv::Mat& grey, int ksize) {
  return fast_close(grey, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(ksize, ksize)));
}

}  // namespace velqor::imaging
