// Digests, MACs and randomness, all from OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velqor::util {

std::string sha1_hex(std::string_view data);                     // 40 lower-case hex digits
std::string sha256_hex(std::string_view data);                   // 64 lower-case hex digits
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Constant-time equality of two byte strings (different lengths compare unequal).
bool constant_time_equal(std::string_view a, std::string_view b);

// Bytes from the operating system's secure random source; throws on failure.
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t digits);  // lower-case
// Uniform index in [0, n) without modulo bias.
std::size_t random_below(std::size_t n);

// URL-safe Base64 without padding.
std::string base64url(std::string_view data);

// A random (version 4) UUID as 32 lower-case hex digits without hyphens.
std::string uuid4_hex();

std::string to_hex(std::string_view bytes);

}  // namespace velqor::util
