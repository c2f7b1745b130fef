// Image decoding, normalising, resizing, turning and JPEG encoding through
// libvips, and the one place where libvips images become OpenCV matrices and
// back. Every function is safe to call from many threads at once.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>
#include <vips/vips8>

namespace velqor::image_io {

// The bytes are not an image we can decode (or the image is absurdly large).
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts libvips once per process (idempotent) and sets its limits: pixel
// count cap against decompression bombs, a bounded operation cache.
void init();

// Largest pixel count we accept from an upload (about 100 megapixels, more
// than any phone camera delivers).
inline constexpr long long MAX_PIXELS = 120'000'000;

// Decodes `bytes` fully into memory (JPEG, PNG, WebP, TIFF, HEIC, GIF ...).
// Throws DecodeError for undecodable or oversized input.
vips::VImage decode(std::string_view bytes);

// Applies the EXIF orientation tag (turn or mirror) and drops the tag.
vips::VImage apply_orientation(const vips::VImage& img);

// 8-bit sRGB with 3 bands. With `alpha_onto_white`, images that carry an
// alpha band are composited onto white; otherwise the alpha is just dropped.
// 16-bit, CMYK, greyscale and palette images are converted.
vips::VImage to_rgb(const vips::VImage& img, bool alpha_onto_white = true);

// Scales down with Lanczos (aspect kept) so both edges are <= max_edge;
// an image that already fits is returned unchanged.
vips::VImage fit_within(const vips::VImage& img, int max_edge);

// Clockwise quarter turn by 0, 90, 180 or 270 degrees (others are brought
// into that range first); 90 and 270 swap width and height.
vips::VImage rotate(const vips::VImage& img, int degrees);

struct JpegOptions {
  int quality = 90;
  bool optimize = true;      // optimised Huffman tables
  bool progressive = false;  // baseline unless asked
  double dpi = 0;            // pixel density to record; 0 records none
};

// Encodes an RGB (or grey) image as JPEG; metadata is stripped.
std::string encode_jpeg(const vips::VImage& img, const JpegOptions& options);

// Writes encode_jpeg(...) to `path` (not atomically; callers pick the name).
void save_jpeg(const vips::VImage& img, const std::filesystem::path& path,
               const JpegOptions& options);

// A rendition of an image file: turned clockwise by `rotation`, longest edge
// at most `max_edge`, decoded with shrink-on-load so a large page is never
// decoded at full size.
vips::VImage thumbnail_file(const std::filesystem::path& path, int max_edge, int rotation);

// thumbnail_file for an image already read into memory: the page is decoded
// with shrink-on-load, capped to `max_edge` with Lanczos (never enlarged),
// made RGB and turned clockwise by `rotation`. The result owns its pixels, so
// `bytes` may be released afterwards.
vips::VImage thumbnail_bytes(std::string_view bytes, int max_edge, int rotation);

// Lanczos resampling of an RGB image to exactly width x height, returned as
// an 8-bit BGR matrix. libvips enlarges with a bicubic interpolator whatever
// kernel it is given, so enlargements go through lanczos3() below;
// reductions use libvips' anti-aliased Lanczos3.
cv::Mat resize_lanczos_bgr(const vips::VImage& rgb, int width, int height);
// The same, written into `dst`, which has the target size and type CV_8UC3
// and may be a view into a larger matrix (a sheet being composed).
// `scratch`, when given, holds the intermediate buffers between calls, so a
// caller resizing many images faults their pages in only once.
void resize_lanczos_bgr_into(const vips::VImage& rgb, cv::Mat& dst, cv::Mat* scratch = nullptr);

// Separable Lanczos3 (a = 3) resampling of an 8-bit 3-channel matrix to the
// size of `dst` (CV_8UC3, allocated, possibly a view), in 14-bit fixed
// point with each output's weights summing exactly to one, so flat areas
// stay flat. Edge samples use the taps that fall inside the image,
// renormalised. Widened by the scale factor when reducing. `scratch` as above.
void lanczos3(const cv::Mat& src, cv::Mat& dst, cv::Mat* scratch = nullptr);

// Width and height of an image file without decoding its pixels.
std::pair<int, int> file_size_px(const std::filesystem::path& path);

// RGB vips image <-> 8-bit BGR cv::Mat (copies the pixels).
cv::Mat to_bgr_mat(const vips::VImage& rgb);
vips::VImage from_bgr_mat(const cv::Mat& bgr);

// Whole file as bytes; throws std::system_error.
std::string read_file(const std::filesystem::path& path);

// decode + apply_orientation + to_rgb + to_bgr_mat in one go, reading the
// pixels straight into the matrix: an upright photo is decoded sequentially
// without any full-size intermediate copy (a turned one needs one). Throws
// DecodeError like decode().
cv::Mat decode_to_bgr_mat(std::string_view bytes, bool alpha_onto_white = true);

}  // namespace velqor::image_io
