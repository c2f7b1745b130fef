// Grey-level closing with a large flat structuring element, computed exactly
// as cv::morphologyEx(MORPH_CLOSE) computes it (centred anchor, one iteration,
// the default constant border that never wins a max or a min), but in time
// proportional to pixels x kernel height instead of pixels x kernel area.
//
// The element must be a stack of horizontal chords: each row's set pixels
// form one contiguous run (ellipses, rectangles and crosses do). Each chord
// is answered from per-row tables of running maxima (or minima) over power-of-
// two widths: a chord of length L is the max of two overlapping windows of
// width 2^floor(log2 L).
#pragma once

#include <opencv2/core.hpp>

namespace velqor::imaging {

// Closing (dilation, then erosion with the same element) of a CV_8UC1 image.
// Throws cv::Exception when the element is not made of contiguous row runs.
cv::Mat fast_close(const cv::Mat& grey, const cv::Mat& element);

// fast_close with getStructuringElement(MORPH_ELLIPSE, ksize x ksize).
cv::Mat fast_close_ellipse(const cv::Mat& grey, int ksize);

}  // namespace velqor::imaging
