// Unicode text helpers. Strings are UTF-8; lengths and cases follow code
// points through ICU, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::util {

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t cp_length(std::string_view s);

// First `n` code points of `s`.
std::string cp_prefix(std::string_view s, std::size_t n);

// Full Unicode case mapping (root locale).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Canonical decomposition (NFD) and composition (NFC).
std::string nfd(std::string_view s);
std::string nfc(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string strip(std::string_view s);

// ASCII-only lower-casing, for protocol words (hex, header values).
std::string ascii_lower(std::string_view s);

// The home directory: $HOME, else the password database, else "/".
std::string home_dir();

// "~" or "~/..." at the start becomes the home directory; anything else
// (including "~user") is returned unchanged.
std::string expand_user(std::string_view path);

}  // namespace velqor::util
