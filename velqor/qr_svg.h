// QR codes for the pairing address, drawn as SVG.
#pragma once

#include <string>
#include <string_view>

namespace velqor {

// Modules of white space around the symbol, on each side.
inline constexpr int QR_QUIET_ZONE = 2;

// Encodes `text` (8-bit bytes, error correction level M, smallest version
// that fits) and draws it as a standalone SVG document whose dark modules
// form a single <path>; the viewBox is measured in modules and includes the
// quiet zone, which is painted white by the root element's background so the
// code stays readable on a dark page. Throws std::runtime_error when the text
// cannot be encoded (too long for any QR version, or containing a NUL byte).
std::string qr_svg(std::string_view text);

}  // namespace velqor
