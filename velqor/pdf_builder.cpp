/*
 * Renders stored page images into a printable PDF. plan_sheets groups page records into sheets: a
 * lone page, or two consecutive "quarter" pages as a front and back card. For each sheet the
 * images are loaded and thumbnailed, placed on a white canvas by the placement functions, and
 * JPEG-encoded with libjpeg at RENDER_DPI. build_pdf_from runs this on up to two threads that
 * share one counter and write one result slot per sheet, then _assemble_pdf wraps each JPEG as a
 * full-page image in a qpdf document. cache_pdf and find_cached store and look up finished PDFs
 * under token-based file names in a build folder.
 */
#include "velqor/pdf_builder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <jpeglib.h>
// qpdf: use std::shared_ptr throughout, without the PointerHolder shims.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include "velqor/image_io.h"
#include "velqor/store.h"
#include "velqor/util/atomic_file.h"
#include "velqor/util/crypto.h"

namespace velqor::pdf_builder {
namespace fs = std::filesystem;

namespace {

constexpr double PX_PER_MM = RENDER_DPI / 25.4;
constexpr int MAX_MARGIN_MM = 30;
// Sheets are composed on both cores of the machines we target; each worker
// holds one 26 MB sheet at a time.
constexpr unsigned COMPOSE_THREADS = 2;

// NaN gives the configured default. Other values are truncated toward zero and then clamped to
// 0..MAX_MARGIN_MM: 12.9 gives 12, -4 gives 0, 45 gives 30, and infinities clamp to the ends.
int whole_margin(double margin_mm) {
  if (std::isnan(margin_mm)) return config::DEFAULT_MARGIN_MM;
  return static_cast<int>(std::clamp(std::trunc(margin_mm), 0.0, double(MAX_MARGIN_MM)));
}

// Scales iw x ih to touch the box on one side; sizes are truncated.
void fit_box(Placement& p, int iw, int ih) {
  // The smaller ratio makes one side fill its box while the other fits inside it. Example: a
  // 1000x2000 image in a 2000x1000 box gets r = min(2, 0.5) = 0.5, so 500x1000. Both sides are at
  // least 1 px.
  double r = std::min(p.box_width / iw, p.box_height / ih);
  p.width = std::max(1, static_cast<int>(iw * r));
  p.height = std::max(1, static_cast<int>(ih * r));
}

cv::Mat white_sheet(int width, int height, ComposeBuffers* buffers) {
  // With buffers, the sheet is a view over one byte buffer sized for the larger sheet in either
  // orientation, allocated on first use and reused afterwards. The returned Mat shares that
  // memory, so it stays valid only until the next call with the same buffers.
  if (!buffers) return cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  const int bytes = SHEET_SHORT * SHEET_LONG * 3;  // either orientation
  if (buffers->canvas.empty()) buffers->canvas.create(1, bytes, CV_8UC1);
  cv::Mat sheet(height, width, CV_8UC3, buffers->canvas.data);
  sheet.setTo(cv::Scalar(255, 255, 255));
  return sheet;
}

void paste(cv::Mat& sheet, const vips::VImage& img, const Placement& p, ComposeBuffers* buffers) {
  const cv::Rect place(p.x, p.y, p.width, p.height);
  // The & operator intersects the placement with the canvas; when nothing is cut off, the image is
  // resampled directly into the sheet region.
  const cv::Rect inside = place & cv::Rect(0, 0, sheet.cols, sheet.rows);
  if (inside == place) {
    // Resampled straight into the sheet: no intermediate copy of the page.
    cv::Mat target = sheet(place);
    image_io::resize_lanczos_bgr_into(img, target, buffers ? &buffers->scratch : nullptr);
    return;
  }
  // Placements never leave the sheet for margins in range; clip anyway so a
  // caller's odd margin cannot write outside the canvas.
  if (inside.empty()) return;
  // The clipped path resizes to the full placement size, then copies only the visible part, offset
  // by how far the placement starts outside the sheet.
  cv::Mat scaled = image_io::resize_lanczos_bgr(img, p.width, p.height);
  scaled(cv::Rect(inside.x - p.x, inside.y - p.y, inside.width, inside.height)).copyTo(sheet(inside));
}

int record_rotation(const nlohmann::ordered_json& page) {
  auto it = page.find("rotation");
  if (it == page.end() || !it->is_number()) return 0;
  // A missing or non-numeric rotation is 0; fractions are truncated toward zero, so 90.7 gives 90.
  return static_cast<int>(it->get<double>());
}

std::string record_layout(const nlohmann::ordered_json& page) {
  auto it = page.find("layout");
  // A page without a string layout counts as "full".
  return it != page.end() && it->is_string() ? it->get<std::string>() : "full";
}

std::string record_file(const nlohmann::ordered_json& page) {
  auto it = page.find("file");
  return it != page.end() && it->is_string() ? it->get<std::string>() : "";
}

// One sheet of the PDF: a page alone or a front and back card.
struct SheetPlan {
  std::vector<std::size_t> pages;
  std::string layout;
};

// Pairs greedily from the front: two adjacent "quarter" pages share a sheet, and an unpaired
// "quarter" page gets a sheet of its own. Example: layouts [quarter, quarter, quarter, full] give
// sheets {0,1}, {2}, {3}.
std::vector<SheetPlan> plan_sheets(const std::vector<nlohmann::ordered_json>& pages) {
  std::vector<SheetPlan> plan;
  for (std::size_t i = 0; i < pages.size();) {
    std::string layout = record_layout(pages[i]);
    if (layout == "quarter" && i + 1 < pages.size() && record_layout(pages[i + 1]) == "quarter") {
      plan.push_back({{i, i + 1}, layout});
      i += 2;
    } else {
      plan.push_back({{i}, layout});
      i += 1;
    }
  }
  return plan;
}

// libjpeg reports fatal errors through error_exit, which must not return.
struct JpegError {
  // mgr must stay the first member: libjpeg is handed &mgr, and jpeg_error_exit casts that pointer
  // back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Formats libjpeg's message into the struct, then longjmps to the setjmp in _encode_sheet, which
// turns it into an exception.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace

Placement _page_placement(int iw, int ih, const std::string& layout, double margin_mm,
                          bool allow_landscape) {
  Placement p;
  // Landscape applies only to the "full" layout, with auto-landscape allowed and an image wider
  // than tall. The "half" box is the top half of the sheet and the "quarter" box the top-left
  // quarter; in every layout the image is centred horizontally in its box and placed at the top
  // margin.
  bool landscape = allow_landscape && layout == "full" && iw > ih;
  p.sheet_width = landscape ? SHEET_LONG : SHEET_SHORT;
  p.sheet_height = landscape ? SHEET_SHORT : SHEET_LONG;
  const double W = p.sheet_width, H = p.sheet_height;
  // Negative margins become 0. Millimetres become pixels: 10 mm at 300 dpi is 10 * 300 / 25.4,
  // about 118.1 px.
  const double m = std::max(0.0, margin_mm) * RENDER_DPI / 25.4;
  if (layout == "half") {
    p.box_width = W - 2 * m;
    p.box_height = H / 2 - m;
  } else if (layout == "quarter") {
    p.box_width = W / 2 - m;
    p.box_height = H / 2 - m;
  } else {
    p.box_width = W - 2 * m;
    p.box_height = H - 2 * m;
  }
  fit_box(p, iw, ih);
  // floor makes the offset whole: a 2000 px wide image in a 2480 px box with no margin gets x =
  // (2480 - 2000) / 2 = 240.
  p.x = static_cast<int>(std::floor(m + (p.box_width - p.width) / 2));
  p.y = static_cast<int>(std::floor(m));
  return p;
}

std::array<Placement, 2> _card_pair_placement(int front_w, int front_h, int back_w, int back_h,
                                              double margin_mm) {
  // Splits the portrait sheet into left and right halves. Each card's box is half the width less a
  // margin on both sides, and half the height less the top margin. Index 0 (front) goes left;
  // index 1 (back) is shifted right by half the sheet width.
  const double W = SHEET_SHORT, H = SHEET_LONG;
  const double m = std::max(0.0, margin_mm) * RENDER_DPI / 25.4;
  const double half = W / 2;
  std::array<Placement, 2> out;
  const int sizes[2][2] = {{front_w, front_h}, {back_w, back_h}};
  for (int index = 0; index < 2; ++index) {
    Placement& p = out[index];
    p.sheet_width = SHEET_SHORT;
    p.sheet_height = SHEET_LONG;
    p.box_width = half - 2 * m;
    p.box_height = H / 2 - m;
    fit_box(p, sizes[index][0], sizes[index][1]);
    p.x = static_cast<int>(std::floor(index * half + m + (p.box_width - p.width) / 2));
    p.y = static_cast<int>(std::floor(m));
  }
  return out;
}

vips::VImage prepare(const fs::path& file, int rotation, int max_px) {
  // Read the whole file first: it is closed before any pixel work, and a
  // missing page gives a plain file-system error.
  std::string bytes = image_io::read_file(file);
  return image_io::thumbnail_bytes(bytes, max_px, rotation);
}

cv::Mat _compose_page(const vips::VImage& img, const std::string& layout, double margin_mm,
                      bool allow_landscape, ComposeBuffers* buffers) {
  Placement p = _page_placement(img.width(), img.height(), layout, margin_mm, allow_landscape);
  // The canvas follows the placement's sheet size, so a landscape page gets a landscape canvas.
  cv::Mat sheet = white_sheet(p.sheet_width, p.sheet_height, buffers);
  paste(sheet, img, p, buffers);
  return sheet;
}

cv::Mat _compose_card_pair(const vips::VImage& front, const vips::VImage& back, double margin_mm,
                           ComposeBuffers* buffers) {
  auto places =
      _card_pair_placement(front.width(), front.height(), back.width(), back.height(), margin_mm);
  // Card pairs always use a portrait sheet; auto-landscape does not apply to them.
  cv::Mat sheet = white_sheet(SHEET_SHORT, SHEET_LONG, buffers);
  paste(sheet, front, places[0], buffers);
  paste(sheet, back, places[1], buffers);
  return sheet;
}

EncodedSheet _encode_sheet(const cv::Mat& bgr, int quality) {
  if (bgr.type() != CV_8UC3 || bgr.empty()) throw std::invalid_argument("sheet must be 8-bit BGR");
  // Row pointers are taken one by one, so a non-continuous Mat such as a region view can be
  // encoded without copying.
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(bgr.rows));
  for (int y = 0; y < bgr.rows; ++y) rows[y] = const_cast<JSAMPROW>(bgr.ptr<JSAMPLE>(y));

  // Only trivially destructible state lives between setjmp and a possible
  // longjmp out of libjpeg.
  jpeg_compress_struct cinfo;
  JpegError err;
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.message[0] = '\0';
  // setjmp returns non-zero when jpeg_error_exit jumps back; the compressor and any output buffer
  // are then released before throwing with libjpeg's message.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    throw std::runtime_error(std::string("jpeg encoding failed: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  // jpeg_mem_dest grows a malloc'd buffer through out and out_len; it is freed with std::free once
  // its bytes have been copied.
  jpeg_mem_dest(&cinfo, &out, &out_len);
  cinfo.image_width = static_cast<JDIMENSION>(bgr.cols);
  cinfo.image_height = static_cast<JDIMENSION>(bgr.rows);
  cinfo.input_components = 3;
  // JCS_EXT_BGR lets libjpeg read OpenCV's BGR byte order directly, with no conversion copy.
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  // Quality is clamped to 1..100; TRUE forces baseline-compatible quantisation tables.
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  // Builds Huffman tables for this image, which costs an extra pass and gives smaller output.
  cinfo.optimize_coding = TRUE;
  // The density goes into the JFIF header itself: PDF page sizes and every
  // viewer read it from there.
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 1;  // dots per inch
  cinfo.X_density = RENDER_DPI;
  cinfo.Y_density = RENDER_DPI;
  jpeg_start_compress(&cinfo, TRUE);
  // Each call offers all remaining rows; the loop repeats only if libjpeg accepts fewer than it
  // was given.
  while (cinfo.next_scanline < cinfo.image_height)
    jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline,
                         cinfo.image_height - cinfo.next_scanline);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);

  EncodedSheet sheet;
  sheet.width = bgr.cols;
  sheet.height = bgr.rows;
  sheet.jpeg.assign(reinterpret_cast<const char*>(out), out_len);
  std::free(out);
  return sheet;
}

std::string _creation_date(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  // Formats the local time of `when` as a PDF date string "D:YYYYMMDDHHmmSS", to which the fixed
  // "+07'00'" offset text is appended.
  std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%S", &local);
  return std::string(buf) + "+07'00'";
}

std::string _assemble_pdf(const std::vector<EncodedSheet>& sheets, const std::string& title,
                          std::time_t when) {
  using OH = QPDFObjectHandle;
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper doc(pdf);
  // Each sheet becomes one page whose MediaBox matches the image at RENDER_DPI. The content
  // stream's cm matrix [w 0 0 h 0 0] stretches the image XObject, which occupies a unit square,
  // over the whole page. The JPEG bytes are stored as they are under the DCTDecode filter, so
  // nothing is re-encoded.
  for (const EncodedSheet& s : sheets) {
    // Points from pixels at the sheet's 300 dpi: 2480 px -> 595.2 pt.
    const double pw = s.width * 72.0 / RENDER_DPI, ph = s.height * 72.0 / RENDER_DPI;

    OH image = pdf.newStream();
    OH dict = image.getDict();
    dict.replaceKey("/Type", OH::newName("/XObject"));
    dict.replaceKey("/Subtype", OH::newName("/Image"));
    dict.replaceKey("/Width", OH::newInteger(s.width));
    dict.replaceKey("/Height", OH::newInteger(s.height));
    dict.replaceKey("/ColorSpace", OH::newName("/DeviceRGB"));
    dict.replaceKey("/BitsPerComponent", OH::newInteger(8));
    image.replaceStreamData(s.jpeg, OH::newName("/DCTDecode"), OH::newNull());

    // Four decimals with trailing zeros trimmed, so 595.2 is written as "595.2".
    const std::string w = QUtil::double_to_string(pw, 4, true);
    const std::string h = QUtil::double_to_string(ph, 4, true);
    OH content = pdf.newStream("q\n" + w + " 0 0 " + h + " 0 0 cm\n/Im0 Do\nQ\n");
    OH xobjects = OH::newDictionary();
    xobjects.replaceKey("/Im0", image);
    OH resources = OH::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    OH page = OH::newDictionary();
    page.replaceKey("/Type", OH::newName("/Page"));
    page.replaceKey("/MediaBox", OH::newArray({OH::newInteger(0), OH::newInteger(0),
                                              OH::newReal(pw, 4, true), OH::newReal(ph, 4, true)}));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", content);
    // false appends at the end, which keeps pages in sheet order.
    doc.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }

  OH info = OH::newDictionary();
  info.replaceKey("/Title", OH::newUnicodeString(title));
  info.replaceKey("/Producer", OH::newUnicodeString(config::APP_NAME));
  info.replaceKey("/Creator", OH::newUnicodeString(config::APP_NAME));
  info.replaceKey("/CreationDate", OH::newUnicodeString(_creation_date(when)));
  // The info dictionary is made indirect and linked from the trailer's /Info.
  pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  std::shared_ptr<Buffer> buf = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

BuiltPdf build_pdf_from(const fs::path& root, const std::vector<nlohmann::ordered_json>& pages,
                        const std::string& quality, double margin_mm, bool auto_landscape,
                        const std::string& title) {
  // Fails before any work when there are no pages. The margin is settled once and the sheet plan
  // fixed before any thread starts, so workers only read the shared inputs and write distinct
  // slots of `encoded`.
  if (pages.empty()) throw std::runtime_error(NO_PAGES_MESSAGE);
  const config::QualityPreset& preset = config::quality_preset(quality);
  const int margin = whole_margin(margin_mm);
  const std::vector<SheetPlan> plan = plan_sheets(pages);

  auto load = [&](std::size_t i) {
    return prepare(root / record_file(pages[i]), record_rotation(pages[i]), preset.max_px);
  };
  auto make_sheet = [&](const SheetPlan& sheet, ComposeBuffers& buffers) {
    // buffers belong to one worker; the canvas may alias buffers->canvas, so it is encoded before
    // make_sheet returns and the next sheet reuses that memory.
    cv::Mat canvas =
        sheet.pages.size() == 2
            ? _compose_card_pair(load(sheet.pages[0]), load(sheet.pages[1]), margin, &buffers)
            : _compose_page(load(sheet.pages[0]), sheet.layout, margin, auto_landscape, &buffers);
    return _encode_sheet(canvas, preset.jpeg_quality);
  };

  // Workers take sheets in order from a shared counter; each result goes to
  // its own slot, so the PDF keeps the page order whatever finishes first.
  std::vector<EncodedSheet> encoded(plan.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::size_t error_index = plan.size();
  std::exception_ptr error;
  auto work = [&] {
    ComposeBuffers buffers;
    for (;;) {
      // fetch_add hands each index to exactly one worker. With 5 sheets and 2 workers, indices
      // 0..4 are claimed in the order the workers ask, and each worker stops on the first index of
      // 5 or more.
      std::size_t i = next.fetch_add(1);
      // After a failure, workers stop claiming new sheets; sheets already in progress still
      // finish.
      if (i >= plan.size() || failed.load()) return;
      try {
        encoded[i] = make_sheet(plan[i], buffers);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        // Report the error of the earliest sheet, as a one-by-one build would.
        if (i < error_index) {
          error_index = i;
          error = std::current_exception();
        }
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> helpers;
  // At most two workers, and one when there is a single sheet. The calling thread is itself a
  // worker, so only threads - 1 helpers are started.
  const unsigned threads = std::min<std::size_t>(COMPOSE_THREADS, plan.size());
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  // Rethrown only after every helper has joined, so no thread still uses the locals captured by
  // reference.
  if (error) std::rethrow_exception(error);

  BuiltPdf out;
  out.bytes = _assemble_pdf(encoded, title, std::time(nullptr));
  // Counts sheets, not page records: two "quarter" pages on one card sheet count as 1.
  out.pages = static_cast<int>(encoded.size());
  return out;
}

BuiltPdf build_pdf(const PageStore& store, const std::string& quality, double margin_mm,
                   bool auto_landscape, const std::string& title) {
  return build_pdf_from(store.root(), store.pages(), quality, margin_mm, auto_landscape, title);
}

CachedPdf cache_pdf(const fs::path& build_dir, std::string_view bytes) {
  fs::create_directories(build_dir);
  CachedPdf out;
  // The token is the Unix time in seconds, a dash, and the first ten hex digits of the SHA-1 of
  // the bytes, so the same PDF cached within the same second maps to the same file name.
  out.token = std::to_string(static_cast<long long>(std::time(nullptr))) + "-" +
              util::sha1_hex(bytes).substr(0, 10);
  out.path = build_dir / ("pdf_" + out.token + ".pdf");
  // Through a temporary file and a rename: a build folder never holds a
  // half-written PDF under a token's name, even after a crash.
  util::write_file_atomic(out.path, bytes);
  return out;
}

std::optional<fs::path> find_cached(const fs::path& build_dir, const std::string& token) {
  // Rejects empty tokens and tokens with path separators, "..", or NUL bytes, so the looked-up
  // name stays a single file inside build_dir; the file must also already exist as a regular file.
  if (token.empty() || token.find('/') != std::string::npos ||
      token.find('\\') != std::string::npos || token.find("..") != std::string::npos ||
      token.find('\0') != std::string::npos)
    return std::nullopt;
  fs::path path = build_dir / ("pdf_" + token + ".pdf");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace velqor::pdf_builder
