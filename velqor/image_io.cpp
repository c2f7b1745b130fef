#include "velqor/image_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velqor::image_io {
namespace fs = std::filesystem;

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quorlin-pc") != 0) throw std::runtime_error("libvips could not start");
    // Each request decodes its own images; the operation cache only holds
    // memory that is never reused.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_concurrency_set(2);
  });
}

namespace {

// libvips keeps its error text in a per-thread buffer; take it and clear it.
std::string vips_message(const vips::VError& e) {
  std::string m = e.what();
  vips_error_clear();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

void check_pixels(int w, int h) {
  if (w <= 0 || h <= 0 || static_cast<long long>(w) * h > MAX_PIXELS)
    throw DecodeError("image dimensions out of range: " + std::to_string(w) + "x" +
                      std::to_string(h));
}

// Lanczos down to a longest edge of exactly `max_edge` (the other edge
// rounded, at least 1); smaller images are returned unchanged.
vips::VImage fit_edge(const vips::VImage& img, int max_edge) {
  const int w = img.width(), h = img.height();
  if (w <= max_edge && h <= max_edge) return img;
  const double scale = static_cast<double>(max_edge) / std::max(w, h);
  const int tw = w >= h ? max_edge : std::max(1, static_cast<int>(std::lround(w * scale)));
  const int th = h > w ? max_edge : std::max(1, static_cast<int>(std::lround(h * scale)));
  vips::VImage out = img.resize(static_cast<double>(tw) / w,
                                vips::VImage::option()
                                    ->set("vscale", static_cast<double>(th) / h)
                                    ->set("kernel", VIPS_KERNEL_LANCZOS3));
  // resize() rounds its output size itself; pin it to what we computed.
  if (out.width() != tw || out.height() != th)
    out = out.embed(0, 0, tw, th, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return out;
}

}  // namespace

vips::VImage decode(std::string_view bytes) {
  init();
  if (bytes.empty()) throw DecodeError("empty image data");
  try {
    // The header is read first so a tiny file declaring a gigantic canvas is
    // refused before any pixel memory is taken.
    vips::VImage head = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true));
    check_pixels(head.width(), head.height());
    vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                                     vips::VImage::option()->set("fail", true));
    // Decode everything now: errors in the pixel data surface here rather
    // than in some later, lazily evaluated operation.
    return img.copy_memory();
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

vips::VImage apply_orientation(const vips::VImage& img) {
  try {
    return img.autorot();
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

vips::VImage to_rgb(const vips::VImage& in, bool alpha_onto_white) {
  try {
    vips::VImage img = in;
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK) {
      img = img.icc_import(vips::VImage::option()->set("embedded", true)->set("pcs", VIPS_PCS_XYZ));
    }
    if (img.has_alpha()) {
      if (alpha_onto_white) {
        // flatten() composites onto the background using alpha as the mask.
        double white = (img.format() == VIPS_FORMAT_USHORT) ? 65535.0 : 255.0;
        img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{white, white, white}));
      } else {
        img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
      }
    }
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.bands() != 3) {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    if (img.bands() == 1) img = img.bandjoin({img, img});
    if (img.format() != VIPS_FORMAT_UCHAR) {
      img = img.format() == VIPS_FORMAT_USHORT ? (img / 257).cast(VIPS_FORMAT_UCHAR)
                                               : img.cast(VIPS_FORMAT_UCHAR);
    }
    return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

vips::VImage fit_within(const vips::VImage& img, int max_edge) {
  int w = img.width(), h = img.height();
  if (w <= max_edge && h <= max_edge) return img;
  double scale = static_cast<double>(max_edge) / std::max(w, h);
  return img.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
}

vips::VImage rotate(const vips::VImage& img, int degrees) {
  int d = ((degrees % 360) + 360) % 360;
  switch (d) {
    case 90: return img.rot(VIPS_ANGLE_D90);
    case 180: return img.rot(VIPS_ANGLE_D180);
    case 270: return img.rot(VIPS_ANGLE_D270);
    default: return img;
  }
}

std::string encode_jpeg(const vips::VImage& img, const JpegOptions& o) {
  try {
    auto opt = vips::VImage::option()
                   ->set("Q", o.quality)
                   ->set("optimize_coding", o.optimize)
                   ->set("interlace", o.progressive)
                   ->set("strip", true);
    vips::VImage out = img;
    if (o.dpi > 0) {
      double ppmm = o.dpi / 25.4;
      out = out.copy(vips::VImage::option()->set("xres", ppmm)->set("yres", ppmm));
    }
    void* buf = nullptr;
    size_t len = 0;
    out.write_to_buffer(".jpg", &buf, &len, opt);
    std::string data(static_cast<char*>(buf), len);
    g_free(buf);
    return data;
  } catch (const vips::VError& e) {
    throw std::runtime_error("jpeg encoding failed: " + vips_message(e));
  }
}

void save_jpeg(const vips::VImage& img, const fs::path& path, const JpegOptions& options) {
  std::string data = encode_jpeg(img, options);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  if (!f) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + path.string());
}

vips::VImage thumbnail_file(const fs::path& path, int max_edge, int rotation) {
  init();
  try {
    // libvips' own thumbnail() keeps a factor of two or more for its final
    // resize, so a 1700-pixel preview of a 4200-pixel page decoded the whole
    // page. Here libjpeg does the largest power-of-two shrink that still
    // leaves at least `max_edge` pixels (its scaled IDCT is a proper
    // low-pass), and Lanczos takes it the rest of the way. No EXIF turn:
    // page images carry no tag.
    const char* found = vips_foreign_find_load(path.c_str());
    const std::string loader = found ? found : "";
    vips_error_clear();
    int shrink = 1;
    if (loader.rfind("VipsForeignLoadJpeg", 0) == 0) {
      vips::VImage head = vips::VImage::new_from_file(path.c_str());
      const int longest = std::max(head.width(), head.height());
      const int shortest = std::min(head.width(), head.height());
      // The shortest edge must survive too: libvips aborts on a strip
      // shrunk to zero rows.
      while (shrink < 8 && longest / (shrink * 2) >= max_edge && shortest / (shrink * 2) >= 1) shrink *= 2;
    }
    auto options = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
    if (shrink > 1) options->set("shrink", shrink);
    vips::VImage img = vips::VImage::new_from_file(path.c_str(), options);
    // The file is read sequentially; a quarter turn reads out of order, so
    // the (small) result is materialised before turning.
    return rotate(fit_edge(to_rgb(img), max_edge).copy_memory(), rotation);
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

vips::VImage thumbnail_bytes(std::string_view bytes, int max_edge, int rotation) {
  init();
  if (bytes.empty()) throw DecodeError("empty image data");
  try {
    // As thumbnail_file: libjpeg's power-of-two shrink while at least
    // `max_edge` pixels remain, then Lanczos to the exact edge.
    const char* found = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    const std::string loader = found ? found : "";
    vips_error_clear();
    auto options = vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true);
    if (loader.rfind("VipsForeignLoadJpeg", 0) == 0) {
      vips::VImage head = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
      const int longest = std::max(head.width(), head.height());
      const int shortest = std::min(head.width(), head.height());
      int shrink = 1;
      while (shrink < 8 && longest / (shrink * 2) >= max_edge && shortest / (shrink * 2) >= 1) shrink *= 2;
      if (shrink > 1) options->set("shrink", shrink);
    }
    // new_from_buffer borrows `bytes`; the pixels are copied out before
    // returning, so nothing refers to them afterwards.
    vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
    return rotate(fit_edge(to_rgb(img), max_edge).copy_memory(), rotation).copy_memory();
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

namespace {

constexpr int COEF_BITS = 14;

double lanczos3_weight(double x) {
  x = std::fabs(x);
  if (x >= 3) return 0;
  if (x < 1e-9) return 1;
  const double px = M_PI * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// For each output sample along one axis: the first input sample of its
// window and `taps` fixed-point weights (zero where the window overhangs).
struct Taps {
  int taps = 0;
  std::vector<int> first;
  std::vector<int16_t> weight;  // out x taps
};

Taps make_taps(int in, int out) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 3.0 * filter_scale;
  t.taps = std::min(in, static_cast<int>(std::ceil(support)) * 2 + 1);
  t.first.resize(out);
  t.weight.assign(static_cast<std::size_t>(out) * t.taps, 0);
  std::vector<double> w(static_cast<std::size_t>(t.taps) + 2);
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(static_cast<int>(centre - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(centre + support + 0.5), in);
    // Windows near the far edge are shifted left so every read stays inside.
    const int start = std::clamp(lo, 0, in - t.taps);
    double sum = 0;
    for (int j = lo; j < hi; ++j) sum += w[j - lo] = lanczos3_weight((j - centre + 0.5) / filter_scale);
    t.first[i] = start;
    int16_t* wi = &t.weight[static_cast<std::size_t>(i) * t.taps];
    int total = 0, peak = lo - start;
    for (int j = lo; j < hi; ++j) {
      const int k = j - start;
      wi[k] = static_cast<int16_t>(std::lround(w[j - lo] / sum * (1 << COEF_BITS)));
      total += wi[k];
      if (wi[k] > wi[peak]) peak = k;
    }
    // Rounding leftovers go to the largest weight: exact unit gain.
    wi[peak] = static_cast<int16_t>(wi[peak] + ((1 << COEF_BITS) - total));
  }
  return t;
}

inline uint8_t to_pixel(int v) {
  v = (v + (1 << (COEF_BITS - 1))) >> COEF_BITS;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One row, horizontally. TAPS > 0 fixes the tap count at compile time (the
// common enlargement case), letting the compiler unroll the inner loop.
// SWAP exchanges the first and third channel on the way (RGB in, BGR out).
template <int TAPS, bool SWAP>
void resample_row(const uint8_t* src, uint8_t* dst, int out, const Taps& t) {
  const int taps = TAPS > 0 ? TAPS : t.taps;
  for (int x = 0; x < out; ++x) {
    const int16_t* w = &t.weight[static_cast<std::size_t>(x) * taps];
    const uint8_t* p = src + static_cast<std::size_t>(t.first[x]) * 3;
    int a = 0, b = 0, c = 0;
    for (int k = 0; k < taps; ++k) {
      a += p[3 * k] * w[k];
      b += p[3 * k + 1] * w[k];
      c += p[3 * k + 2] * w[k];
    }
    dst[3 * x] = to_pixel(SWAP ? c : a);
    dst[3 * x + 1] = to_pixel(b);
    dst[3 * x + 2] = to_pixel(SWAP ? a : c);
  }
}

template <bool SWAP>
void resample_rows(const uint8_t* src, std::size_t src_step, int rows, cv::Mat& mid, const Taps& t) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* in = src + static_cast<std::size_t>(y) * src_step;
    if (t.taps == 7)
      resample_row<7, SWAP>(in, mid.ptr<uint8_t>(y), mid.cols, t);
    else
      resample_row<0, SWAP>(in, mid.ptr<uint8_t>(y), mid.cols, t);
  }
}

// lanczos3() on raw interleaved rows, optionally turning RGB into BGR.
void lanczos3_rows(const uint8_t* src, std::size_t src_step, int iw, int ih, cv::Mat& dst, cv::Mat* scratch,
                   bool swap_rb) {
  const int ow = dst.cols, oh = dst.rows;
  const Taps hx = make_taps(iw, ow), vy = make_taps(ih, oh);

  // Horizontal pass into a full-height intermediate, then vertical. The
  // intermediate lives in the scratch buffer when there is one (grown, never
  // shrunk).
  cv::Mat own;
  cv::Mat& buffer = scratch ? *scratch : own;
  const std::size_t need = static_cast<std::size_t>(ih) * ow * 3;
  if (buffer.empty() || !buffer.isContinuous() || buffer.total() * buffer.elemSize() < need)
    buffer.create(1, static_cast<int>(need), CV_8UC1);
  cv::Mat mid(ih, ow, CV_8UC3, buffer.data);
  if (swap_rb)
    resample_rows<true>(src, src_step, ih, mid, hx);
  else
    resample_rows<false>(src, src_step, ih, mid, hx);

  const int n = ow * 3;
  std::vector<int32_t> acc(static_cast<std::size_t>(n));
  for (int y = 0; y < oh; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const int16_t* w = &vy.weight[static_cast<std::size_t>(y) * vy.taps];
    for (int k = 0; k < vy.taps; ++k) {
      if (w[k] == 0) continue;
      const uint8_t* row = mid.ptr<uint8_t>(vy.first[y] + k);
      const int32_t wk = w[k];
      int32_t* a = acc.data();
      for (int x = 0; x < n; ++x) a[x] += row[x] * wk;  // vectorised by the compiler
    }
    uint8_t* out = dst.ptr<uint8_t>(y);
    for (int x = 0; x < n; ++x) out[x] = to_pixel(acc[static_cast<std::size_t>(x)]);
  }
}

}  // namespace

void lanczos3(const cv::Mat& src, cv::Mat& dst, cv::Mat* scratch) {
  if (src.type() != CV_8UC3 || dst.type() != CV_8UC3 || src.empty() || dst.empty())
    throw std::invalid_argument("lanczos3 needs two 8-bit 3-channel images");
  lanczos3_rows(src.data, src.step, src.cols, src.rows, dst, scratch, false);
}

void resize_lanczos_bgr_into(const vips::VImage& rgb, cv::Mat& dst, cv::Mat* scratch) {
  if (dst.empty() || dst.type() != CV_8UC3) throw std::invalid_argument("resize into an empty matrix");
  const int width = dst.cols, height = dst.rows, w = rgb.width(), h = rgb.height();
  if (width == w && height == h) {
    to_bgr_mat(rgb).copyTo(dst);
    return;
  }
  if (width > w || height > h) {
    // Read the RGB pixels where libvips keeps them and turn them into BGR
    // during the first pass: no converted copy of the page is made.
    vips::VImage mem = rgb;
    if (mem.bands() != 3 || mem.format() != VIPS_FORMAT_UCHAR) mem = to_rgb(mem, true);
    mem = mem.copy_memory();  // a no-op for an image already in memory
    const auto* pixels = static_cast<const uint8_t*>(mem.data());
    lanczos3_rows(pixels, static_cast<std::size_t>(w) * 3, w, h, dst, scratch, true);
    return;
  }
  try {
    vips::VImage r = rgb.resize(static_cast<double>(width) / w,
                                vips::VImage::option()
                                    ->set("vscale", static_cast<double>(height) / h)
                                    ->set("kernel", VIPS_KERNEL_LANCZOS3));
    // libvips rounds the output size; pin it to the exact size asked for.
    if (r.width() != width || r.height() != height)
      r = r.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    to_bgr_mat(r).copyTo(dst);
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

cv::Mat resize_lanczos_bgr(const vips::VImage& rgb, int width, int height) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("resize to an empty size");
  cv::Mat out(height, width, CV_8UC3);
  resize_lanczos_bgr_into(rgb, out);
  return out;
}

std::pair<int, int> file_size_px(const fs::path& path) {
  init();
  try {
    vips::VImage img = vips::VImage::new_from_file(path.c_str());
    return {img.width(), img.height()};
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

cv::Mat to_bgr_mat(const vips::VImage& rgb) {
  vips::VImage img = rgb;
  if (img.bands() != 3 || img.format() != VIPS_FORMAT_UCHAR) img = to_rgb(img, true);
  size_t len = 0;
  void* mem = img.write_to_memory(&len);
  cv::Mat wrapped(img.height(), img.width(), CV_8UC3, mem);
  cv::Mat bgr;
  cv::cvtColor(wrapped, bgr, cv::COLOR_RGB2BGR);
  g_free(mem);
  return bgr;
}

vips::VImage from_bgr_mat(const cv::Mat& bgr) {
  init();
  cv::Mat rgb;
  if (bgr.channels() == 1)
    cv::cvtColor(bgr, rgb, cv::COLOR_GRAY2RGB);
  else
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  if (!rgb.isContinuous()) rgb = rgb.clone();
  // new_from_memory borrows the buffer; copy_memory makes the image own its pixels.
  vips::VImage img = vips::VImage::new_from_memory(rgb.data, rgb.total() * rgb.elemSize(), rgb.cols,
                                                   rgb.rows, 3, VIPS_FORMAT_UCHAR);
  return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
}

namespace {

// The pixels of an 8-bit, 3-band image, read in strips (sequential sources
// allow nothing else) into a matrix of the same channel order.
cv::Mat read_pixels(const vips::VImage& img) {
  if (img.bands() != 3 || img.format() != VIPS_FORMAT_UCHAR) throw DecodeError("unexpected pixel format");
  cv::Mat out(img.height(), img.width(), CV_8UC3);
  std::unique_ptr<VipsRegion, void (*)(void*)> region(vips_region_new(img.get_image()), g_object_unref);
  const int strip = 64;
  const size_t row_bytes = static_cast<size_t>(img.width()) * 3;
  for (int top = 0; top < img.height(); top += strip) {
    VipsRect r{0, top, img.width(), std::min(strip, img.height() - top)};
    if (vips_region_prepare(region.get(), &r) != 0) throw vips::VError();
    for (int y = r.top; y < r.top + r.height; ++y)
      std::memcpy(out.ptr(y), VIPS_REGION_ADDR(region.get(), 0, y), row_bytes);
  }
  return out;
}

}  // namespace

cv::Mat decode_to_bgr_mat(std::string_view bytes, bool alpha_onto_white) {
  init();
  if (bytes.empty()) throw DecodeError("empty image data");
  try {
    vips::VImage img = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true));
    check_pixels(img.width(), img.height());
    const int orientation = vips_image_get_orientation(img.get_image());
    cv::Mat rgb = read_pixels(to_rgb(img, alpha_onto_white));
    img = vips::VImage();
    if (orientation > 1) {
      // Turned (or mirrored) from the decoded pixels in memory: the file is
      // still read once, front to back. Colour conversion and turning
      // commute, so the order does not change the result.
      vips::VImage held = vips::VImage::new_from_memory(rgb.data, rgb.total() * rgb.elemSize(), rgb.cols, rgb.rows,
                                                        3, VIPS_FORMAT_UCHAR);
      held.set("orientation", orientation);
      cv::Mat turned = read_pixels(held.autorot());
      rgb = turned;
    }
    cv::cvtColor(rgb, rgb, cv::COLOR_RGB2BGR);
    return rgb;
  } catch (const vips::VError& e) {
    throw DecodeError(vips_message(e));
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "open " + path.string());
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw std::system_error(EIO, std::generic_category(), "read " + path.string());
  return data;
}

}  // namespace velqor::image_io
