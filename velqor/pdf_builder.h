// A4 PDFs from the session's pages, and the cache of built PDFs.
//
// build_pdf lays every page, in the session's order, on an A4 sheet rendered
// at 300 dpi (two consecutive quarter pages share one sheet as an ID card's
// front and back), encodes each sheet as a baseline JPEG carrying a 300 dpi
// JFIF density and embeds those JPEG bytes unchanged as the page images of a
// PDF. Sheets are composed on two threads; the PDF keeps the page order.
//
// Built PDFs are kept in the build folder as "pdf_<token>.pdf", where the
// token is the Unix time of caching, a hyphen and the first 10 hex digits of
// the PDF's SHA-1. Nothing here removes them.
#pragma once

#include <array>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <vips/vips8>

#include "velqor/config.h"

namespace velqor {
class PageStore;
}

namespace velqor::pdf_builder {

inline constexpr double A4_MM_WIDTH = 210.0;
inline constexpr double A4_MM_HEIGHT = 297.0;
inline constexpr int RENDER_DPI = 300;

// Sheet canvases: each side is floor(mm * 300 / 25.4).
inline constexpr int SHEET_SHORT = 2480;
inline constexpr int SHEET_LONG = 3507;

inline constexpr const char* NO_PAGES_MESSAGE = "Chưa có trang nào để tạo PDF";

struct BuiltPdf {
  std::string bytes;
  int pages = 0;  // sheets, fewer than the session's pages when card pairs share one
};

// Builds the PDF of the store's pages as they are at the call (one snapshot
// of the records). An unknown quality uses the default preset; the margin is
// truncated to whole millimetres and clamped to 0..30. Throws
// std::runtime_error(NO_PAGES_MESSAGE) for an empty session, and the error of
// the first page image that cannot be read or decoded (no PDF is produced).
BuiltPdf build_pdf(const PageStore& store, const std::string& quality = config::DEFAULT_QUALITY,
                   double margin_mm = config::DEFAULT_MARGIN_MM,
                   bool auto_landscape = config::DEFAULT_AUTO_LANDSCAPE,
                   const std::string& title = config::APP_NAME);

// The same from a snapshot already taken: page records (`file`, `rotation`,
// `layout`) whose files are relative to `root`.
BuiltPdf build_pdf_from(const std::filesystem::path& root,
                        const std::vector<nlohmann::ordered_json>& pages,
                        const std::string& quality = config::DEFAULT_QUALITY,
                        double margin_mm = config::DEFAULT_MARGIN_MM,
                        bool auto_landscape = config::DEFAULT_AUTO_LANDSCAPE,
                        const std::string& title = config::APP_NAME);

struct CachedPdf {
  std::string token;
  std::filesystem::path path;
};

// Stores `bytes` as "pdf_<token>.pdf" in `build_dir` (created when missing),
// replacing a file of that name. The file appears whole or not at all.
// Throws std::system_error on file-system failures.
CachedPdf cache_pdf(const std::filesystem::path& build_dir, std::string_view bytes);

// The cached PDF named by `token`, or nothing when the token is empty, holds
// "/", "\", ".." or a NUL byte, or no such file exists.
std::optional<std::filesystem::path> find_cached(const std::filesystem::path& build_dir,
                                                 const std::string& token);

// --- The steps of a build, exposed for tests and benchmarks.

// Where a prepared image of iw x ih lands on its sheet. Boxes keep their
// fractional size; the placed size and position are whole pixels.
struct Placement {
  int sheet_width = 0, sheet_height = 0;
  double box_width = 0, box_height = 0;
  int width = 0, height = 0;
  int x = 0, y = 0;
};

// One page alone: landscape sheet only for a "full" page strictly wider than
// high when landscape is allowed; "half" fills the upper half, "quarter" the
// upper-left quarter, anything else the whole sheet inside the margins.
Placement _page_placement(int iw, int ih, const std::string& layout, double margin_mm,
                          bool allow_landscape);
// Two cards side by side in the upper half of a portrait sheet.
std::array<Placement, 2> _card_pair_placement(int front_w, int front_h, int back_w, int back_h,
                                              double margin_mm);

// The page image of a record read from disk, turned clockwise by `rotation`,
// RGB, its longest edge capped at `max_px` (Lanczos, shrink-on-load).
vips::VImage prepare(const std::filesystem::path& file, int rotation, int max_px);

// Memory a composing thread reuses from sheet to sheet: the canvas (one
// buffer serves both orientations) and the resampler's intermediate, so their
// pages are faulted in once per build rather than once per sheet.
struct ComposeBuffers {
  cv::Mat canvas;
  cv::Mat scratch;
};

// White BGR sheets with the prepared images resized (Lanczos) and placed.
// With `buffers`, the sheet lives in buffers->canvas and is valid until the
// next sheet is composed with them.
cv::Mat _compose_page(const vips::VImage& img, const std::string& layout, double margin_mm,
                      bool allow_landscape, ComposeBuffers* buffers = nullptr);
cv::Mat _compose_card_pair(const vips::VImage& front, const vips::VImage& back, double margin_mm,
                           ComposeBuffers* buffers = nullptr);

struct EncodedSheet {
  std::string jpeg;
  int width = 0, height = 0;
};

// Baseline JPEG with optimised Huffman tables and a 300 dpi JFIF density.
EncodedSheet _encode_sheet(const cv::Mat& bgr, int quality);

// One page per sheet, each sized width x height x 72 / 300 points, the JPEG
// embedded unchanged (DCTDecode), and exactly four information entries.
std::string _assemble_pdf(const std::vector<EncodedSheet>& sheets, const std::string& title,
                          std::time_t when);

// "D:YYYYMMDDHHMMSS+07'00'" in local time; the suffix is fixed.
std::string _creation_date(std::time_t when);

}  // namespace velqor::pdf_builder
