/*
 * Provides UTF-8 helpers that work on code points. Validation, counting and prefixes step through
 * the raw bytes with ICU's U8_NEXT. Case mapping, normalisation and trimming convert to an ICU
 * UnicodeString and back, so invalid input comes out of them with replacement characters. The last
 * two functions find the home folder and expand a leading tilde.
 */
#include "velqor/util/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velqor::util {

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT yields a negative value for an ill-formed or truncated sequence.
    if (c < 0) return false;
  }
  return true;
}

std::size_t cp_length(std::string_view s) {
  int32_t i = 0;
  std::size_t n = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    ++n;
  }
  return n;
}

std::string cp_prefix(std::string_view s, std::size_t n) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (std::size_t k = 0; k < n && i < len; ++k) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
  }
  // i is the byte offset just after the last decoded code point, so a multi-byte character is
  // never cut. Example: "Việt" with n = 3 gives "Việ", which is 5 bytes.
  return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize(std::string_view s, bool decompose) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      decompose ? icu::Normalizer2::getNFDInstance(ec) : icu::Normalizer2::getNFCInstance(ec);
  // When ICU cannot supply or apply the normaliser, the input is returned unchanged instead of
  // throwing.
  if (U_FAILURE(ec)) return std::string(s);
  icu::UnicodeString out = n->normalize(from_utf8(s), ec);
  return U_FAILURE(ec) ? std::string(s) : to_utf8(out);
}

}  // namespace

std::string to_lower(std::string_view s) {
  auto u = from_utf8(s);
  // The root locale gives language-neutral mappings, so 'I' lowers to 'i' whatever the user's
  // locale is.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string to_upper(std::string_view s) {
  auto u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string nfd(std::string_view s) { return normalize(s, true); }
std::string nfc(std::string_view s) { return normalize(s, false); }

std::string strip(std::string_view s) {
  auto u = from_utf8(s);
  int32_t b = 0, e = u.length();
  while (b < e && u_isUWhiteSpace(u.char32At(b))) b = u.moveIndex32(b, 1);
  while (e > b) {
    int32_t prev = u.moveIndex32(e, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    e = prev;
  }
  return to_utf8(u.tempSubStringBetween(b, e));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string home_dir() {
  // An empty HOME is skipped in the same way as an unset one.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    std::string home = home_dir();
    // Drops a trailing slash, so "~/scans" with HOME "/home/u/" becomes "/home/u/scans" without a
    // doubled slash. A home of "/" is kept as it is.
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + std::string(path.substr(1));
  }
  return std::string(path);
}

}  // namespace velqor::util
