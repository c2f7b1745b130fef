/*
 * Turns the bytes of an uploaded photo into a bounded page image plus a record of how the page was
 * found. run_pipeline decodes to an OpenCV BGR matrix and, unless the caller asked only for
 * cleanup, tries the page finders in a fixed order (quadrilateral, then page rectangle, then
 * deskew with content crop). The first finder that succeeds sets the mode. It then trims the photo
 * edge, whitens, and converts to a libvips image capped at MAX_EDGE. process_document wraps this
 * so that any fault falls back to the photo as decoded and turned upright.
 */
#include "velqor/imaging/pipeline.h"

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <typeinfo>

#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include "velqor/imaging/cleanup.h"
#include "velqor/imaging/geometry.h"
#include "velqor/imaging/memory.h"

namespace velqor::imaging {
namespace {

// copy_memory makes libvips compute the pixels now, so the returned image holds finished data
// rather than a pending operation chain.
vips::VImage to_output(const cv::Mat& bgr) {
  return image_io::fit_within(image_io::from_bgr_mat(bgr), MAX_EDGE).copy_memory();
}

ProcessOutput run_pipeline(std::string_view raw, bool clean_only, double whiten, double sharpen) {
  cv::Mat work = image_io::decode_to_bgr_mat(raw, true);
  ProcessMeta meta;
  if (clean_only) {
    meta.mode = "clean";
    // This path skips every finder and returns before the detected flag is set, so clean mode
    // always reports cropped and detected as false.
    return {to_output(_polish_to_white(_trim_photo_edge(work, 0, 0.004), whiten, sharpen)), meta};
  }

  meta.mode = "none";
  // Each later finder runs only while cropped is still false, so the first success fixes the mode;
  // a quad that is found but fails to warp falls through to the rectangle search.
  if (auto quad = _detect_quad(work)) {
    if (auto warped = _warp(work, *quad)) {
      work = std::move(*warped);
      meta.cropped = true;
      meta.mode = "quad";
    }
  }
  if (!meta.cropped) {
    if (auto rect = _detect_page_rect(work)) {
      if (auto warped = _warp(work, *rect)) {
        work = std::move(*warped);
        meta.cropped = true;
        meta.mode = "rect";
      }
    }
  }
  if (!meta.cropped) {
    // The deskewed matrix is kept even when the content crop then finds nothing, so a result in
    // mode "none" may still be rotated.
    work = _deskew(work);
    auto [content, cropped] = _crop_content(work);
    if (cropped) {
      work = content;
      meta.cropped = true;
      meta.mode = "content";
    }
  }
  // This is true for "quad", "rect" and "content", the three modes that crop.
  meta.detected = meta.mode != "none";
  cv::Mat page = _polish_to_white(_trim_photo_edge(work), whiten, sharpen);
  // Drops this reference to the working matrix before the output conversion allocates its own
  // buffers.
  work.release();
  return {to_output(page), meta};
}

// Rethrows only to inspect the exception. For std::exception it prefixes the demangled type name,
// falling back to the raw typeid name when demangling fails (status not 0). Anything else yields a
// fixed text.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                 std::free);
    return std::string(status == 0 && name ? name.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

ProcessOutput process_document(std::string_view raw, bool clean_only, double whiten, double sharpen) {
  use_large_page_allocator();
  try {
    return run_pipeline(raw, clean_only, whiten, sharpen);
  } catch (...) {
    // An upload is never lost to a processing fault: log why and hand back
    // the photo as decoded, turned upright and bounded. Bytes that are no
    // image fail again below, and that error is the caller's.
    spdlog::error("imaging: lỗi xử lý ảnh, dùng ảnh gốc đã chuẩn hoá\n{}", describe(std::current_exception()));
  }
  // Decodes raw again from scratch. A decode failure here escapes to the caller, while a libvips
  // error while fitting is reported as DecodeError; the default ProcessMeta leaves mode empty.
  vips::VImage photo = image_io::to_rgb(image_io::apply_orientation(image_io::decode(raw)), false);
  try {
    return {image_io::fit_within(photo, MAX_EDGE).copy_memory(), ProcessMeta{}};
  } catch (const vips::VError& e) {
    throw image_io::DecodeError(e.what());
  }
}

}  // namespace velqor::imaging
