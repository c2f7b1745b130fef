// Finding the sheet of paper in a photo and turning it into a flat, upright
// image. Each step takes a BGR image (8-bit, 3 channels) and returns a
// result; none keeps state and none reports an error of its own: a step that
// finds nothing returns nothing (or its input), and the caller moves on to
// its next step. OpenCV errors on degenerate input are passed up unchanged.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace velqor::imaging {

inline constexpr int MAX_EDGE = 4200;            // longest edge of a warped image and of a page
inline constexpr int DETECT_HEIGHT = 900;        // taller photos are reduced to this for detection
inline constexpr double MIN_AREA_RATIO = 0.24;   // accepted sheet polygon, fraction of the photo
inline constexpr double MAX_AREA_RATIO = 0.985;

// Top-left, top-right, bottom-right, bottom-left, in full-size photo pixels.
// Corners may lie outside the photo (rotated rectangles of a cut-off sheet).
using Corners = std::array<cv::Point2f, 4>;

// The photo reduced for outline detection (area interpolation) when it is
// taller than DETECT_HEIGHT, or a copy of it; `scale` receives the factor
// (reduced = full * scale). Only the height decides.
cv::Mat _reduce_for_detection(const cv::Mat& photo, double& scale);

// Orders four points by x+y (top-left smallest, bottom-right largest) and
// y-x (top-right smallest, bottom-left largest); ties go to the earlier point.
// One point may therefore fill two corners.
Corners _order_points(const std::vector<cv::Point2f>& pts);

// A polygon (four points in polygon order) is accepted when it is convex (on
// whole-pixel coordinates), covers MIN_AREA_RATIO..MAX_AREA_RATIO of the
// width x height photo and no side is shorter than 6 % of its shorter edge.
bool _valid_quad(const std::vector<cv::Point2f>& pts, int width, int height);

// The sheet outline traced from edges, for photos showing the whole sheet.
std::optional<Corners> _detect_quad(const cv::Mat& photo);

// The largest bright area in a rotated rectangle, for sheets whose corners
// leave the frame. The corners may lie outside the photo.
std::optional<Corners> _detect_page_rect(const cv::Mat& photo);

// Perspective warp of `photo` mapping `corners` onto an upright rectangle as
// long as the outline's longer opposite sides (capped at MAX_EDGE). Nothing
// when the outline is under 240 pixels either way, or when the corners do not
// form a convex quadrilateral in TL, TR, BR, BL order (a point filling two
// corners, a crossed outline): such a transform would only smear pixels.
std::optional<cv::Mat> _warp(const cv::Mat& photo, const Corners& corners);

// Turns the image so that long text lines run level (tilts up to 15 degrees;
// below 0.35 degrees it is left alone). Same size; uncovered corners white.
cv::Mat _deskew(const cv::Mat& image);

// Cuts the image down to the area holding dark content, with a small margin.
// Returns the input (and false) for blank pages, pages full to the edge and
// boxes too small to be a page.
std::pair<cv::Mat, bool> _crop_content(const cv::Mat& image);

// Median of 8-bit values (mean of the two middle ones for an even count).
double median_u8(const cv::Mat& values);

}  // namespace velqor::imaging
