// The fast closing and blur must equal their OpenCV counterparts bit for bit.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "velqor/imaging/blur.h"
#include "velqor/imaging/closing.h"

namespace {

using velqor::imaging::fast_close;
using velqor::imaging::fast_close_ellipse;

// The reference uses cv::morphologyEx with the default anchor and border, which the fast versions
// must reproduce exactly.
cv::Mat reference_close(const cv::Mat& grey, const cv::Mat& element) {
  cv::Mat out;
  cv::morphologyEx(grey, out, cv::MORPH_CLOSE, element);
  return out;
}

// Uniform noise tests every chord; a page-like image (light paper, dark
// strokes, a dark rim) tests the flat areas and the borders.
cv::Mat make_image(int rows, int cols, int kind, uint64_t seed) {
  // A cv::RNG seeded from the argument, so each image can be reproduced from its seed.
  cv::RNG rng(seed);
  cv::Mat img(rows, cols, CV_8UC1);
  if (kind == 0) {
    // Kind 0 is uniform values from 0 to 255, with the upper bound 256 excluded.
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
  }
  img.setTo(210);
  cv::Mat noise(rows, cols, CV_8UC1);
  // Normal noise with mean 0 and deviation 12, added to the 210 background with 8-bit saturation.
  rng.fill(noise, cv::RNG::NORMAL, 0, 12);
  img += noise;
  for (int i = 0; i < 40; ++i) {
    cv::Point a(rng.uniform(0, cols), rng.uniform(0, rows)), b(rng.uniform(0, cols), rng.uniform(0, rows));
    cv::line(img, a, b, cv::Scalar(rng.uniform(0, 120)), rng.uniform(1, 4));
  }
  // A dark frame two pixels thick along the image edge.
  cv::rectangle(img, cv::Rect(0, 0, cols, rows), cv::Scalar(30), 2);
  return img;
}

// ksize is both the width and the height of the ellipse element.
struct Case {
  int rows, cols, ksize;
};

class ClosingMatches : public ::testing::TestWithParam<Case> {};

TEST_P(ClosingMatches, EllipseBitIdenticalToOpenCV) {
  const Case c = GetParam();
  cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(c.ksize, c.ksize));
  for (int kind = 0; kind < 2; ++kind) {
    // The seed mixes kernel, width and kind; for example, Case{40, 41, 3} with kind 1 gives 3000 +
    // 41 + 1 = 3042.
    cv::Mat img = make_image(c.rows, c.cols, kind, 1000u * c.ksize + c.cols + kind);
    cv::Mat expected = reference_close(img, element);
    cv::Mat got = fast_close_ellipse(img, c.ksize);
    ASSERT_EQ(got.size(), expected.size());
    // An infinity-norm distance of 0 means no pixel differs at all.
    ASSERT_EQ(cv::norm(got, expected, cv::NORM_INF), 0)
        << c.rows << "x" << c.cols << " k=" << c.ksize << " kind=" << kind;
  }
}

// Odd and even widths, kernels from 3 to 301, images smaller than the kernel
// (every output pixel sees the border) and single rows and columns.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ClosingMatches,
    ::testing::Values(Case{40, 41, 3}, Case{41, 40, 3}, Case{64, 97, 4}, Case{77, 52, 5}, Case{90, 121, 7},
                      Case{128, 127, 8}, Case{101, 150, 15}, Case{150, 101, 31}, Case{200, 133, 33},
                      Case{171, 240, 51}, Case{240, 171, 64}, Case{260, 301, 91}, Case{301, 260, 100},
                      Case{200, 311, 151}, Case{320, 207, 181}, Case{150, 180, 271}, Case{181, 150, 271},
                      Case{400, 330, 271}, Case{120, 99, 301}, Case{305, 306, 301}, Case{1, 300, 31},
                      Case{300, 1, 31}, Case{2, 2, 9}, Case{5, 700, 271}),
    [](const ::testing::TestParamInfo<Case>& p) {
      // Test names take the form 40x41_k3, so each parameter set gets its own name.
      return std::to_string(p.param.rows) + "x" + std::to_string(p.param.cols) + "_k" +
             std::to_string(p.param.ksize);
    });

// Rectangle and cross elements, including sizes that are not square, go through the general
// fast_close rather than the ellipse version.
TEST(FastClose, OtherChordElementsMatch) {
  cv::Mat img = make_image(123, 157, 0, 7);
  for (auto shape : {cv::MORPH_RECT, cv::MORPH_CROSS}) {
    for (cv::Size k : {cv::Size(5, 5), cv::Size(9, 4), cv::Size(3, 17)}) {
      cv::Mat element = cv::getStructuringElement(shape, k);
      ASSERT_EQ(cv::norm(fast_close(img, element), reference_close(img, element), cv::NORM_INF), 0)
          << "shape " << shape << " " << k;
    }
  }
}

TEST(FastClose, RefusesElementsWithSplitRows) {
  // Only the middle row is one continuous run; the top and bottom rows each have two separate
  // runs, so fast_close must throw cv::Exception.
  cv::Mat element = (cv::Mat_<uchar>(3, 3) << 1, 0, 1, 1, 1, 1, 1, 0, 1);
  cv::Mat img = make_image(20, 20, 0, 3);
  EXPECT_THROW(fast_close(img, element), cv::Exception);
}

struct BlurCase {
  int rows, cols;
  double sigma;
};

class BlurMatches : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BlurMatches, BitIdenticalToGaussianBlur) {
  const BlurCase c = GetParam();
  for (int kind = 0; kind < 2; ++kind) {
    // For example, sigma 27.5 with 700 rows and kind 0 gives the seed 2750 + 700 + 0 = 3450.
    cv::Mat img = make_image(c.rows, c.cols, kind, static_cast<uint64_t>(c.sigma * 100) + c.rows + kind);
    cv::Mat expected;
    // Size(0, 0) makes OpenCV derive the kernel size from sigma, which gaussian_blur_exact must
    // match.
    cv::GaussianBlur(img, expected, cv::Size(0, 0), c.sigma);
    cv::Mat got = velqor::imaging::gaussian_blur_exact(img, c.sigma);
    ASSERT_EQ(cv::norm(got, expected, cv::NORM_INF), 0)
        << c.rows << "x" << c.cols << " sigma=" << c.sigma << " kind=" << kind;
  }
}

// The background sigmas of pages from 400 to 4200 pixels, odd and even
// widths, and images barely larger than the kernel radius.
INSTANTIATE_TEST_SUITE_P(Sizes, BlurMatches,
                         ::testing::Values(BlurCase{200, 301, 1.1}, BlurCase{300, 211, 9}, BlurCase{500, 640, 9},
                                           BlurCase{420, 333, 20}, BlurCase{700, 561, 27.5},
                                           BlurCase{900, 1000, 40}, BlurCase{1200, 1201, 60},
                                           BlurCase{190, 200, 60}, BlurCase{1300, 1100, 84}, BlurCase{90, 80, 20}));

}  // namespace
