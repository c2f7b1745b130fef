// The cleanup steps of page processing: trimming dark photo edges and
// turning the paper white while keeping ink and strong colour. Both take a
// BGR image (8-bit, 3 channels) and return a BGR image.
#pragma once

#include <opencv2/core.hpp>

namespace velqor::imaging {

// Cuts dark bands (rows or columns clearly darker than the page's core) off
// the four edges, and at least max(2, frac * size) pixels from each edge;
// bands are searched up to max_frac of the size. The result may be a view
// into `image`. An image that would lose 40 % or more either way is returned
// unchanged.
cv::Mat _trim_photo_edge(const cv::Mat& image, double frac = 0.004, double max_frac = 0.018);

// Flattens the lighting, whitens the paper, sharpens, removes specks,
// restores strong colour (stamps, signatures) and adds a white border.
// A page that is already white is only sharpened. Strengths are clamped
// into 0..1.
cv::Mat _polish_to_white(const cv::Mat& image, double whiten = 0.55, double sharpen = 0.3);

}  // namespace velqor::imaging
