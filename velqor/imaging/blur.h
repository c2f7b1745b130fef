// Gaussian blur of 8-bit grey images with a large sigma, giving exactly the
// pixels of cv::GaussianBlur(src, dst, Size(0, 0), sigma) (default border,
// reflect-101) several times faster for kernels of hundreds of taps.
//
// OpenCV blurs 8-bit images in fixed point: its kernel is quantised to
// integers summing to 256 (error diffusion), both passes are exact integer
// sums and the result is rounded once at the end. Any order of summation
// therefore gives the same pixels; we sum vertically first in 16-bit lanes,
// then horizontally in 32-bit lanes, both vectorised over whole rows.
#pragma once

#include <opencv2/core.hpp>

namespace velqor::imaging {

cv::Mat gaussian_blur_exact(const cv::Mat& grey, double sigma);

}  // namespace velqor::imaging
