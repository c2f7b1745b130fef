// Turns a phone photo of a document into a clean page image: decode, EXIF
// turn, find the sheet and straighten it, trim the photo edge, whiten the
// paper. Safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "velqor/image_io.h"

namespace velqor::imaging {

// What happened to a photo. `mode` names the step that found the page
// ("quad", "rect", "content", "none" or "clean"); it is absent when
// processing failed and the normalised photo was returned instead.
struct ProcessMeta {
  bool cropped = false;
  bool detected = false;
  std::optional<std::string> mode;
};

struct ProcessOutput {
  vips::VImage image;  // 8-bit RGB, longest edge <= 4200
  ProcessMeta meta;
};

// Processes the raw bytes of an uploaded photo. `clean_only` skips the sheet
// search (the image is already a page); `whiten` and `sharpen` are strengths
// in [0, 1]. Throws image_io::DecodeError when the bytes are no image at all.
// Any other failure is logged and answered with the normalised photo.
ProcessOutput process_document(std::string_view raw, bool clean_only = false, double whiten = 0.55,
                               double sharpen = 0.3);

}  // namespace velqor::imaging
