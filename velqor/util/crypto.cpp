/*
 * Wraps OpenSSL for hashing, HMAC, constant-time comparison and secure randomness, and turns the
 * results into lower-case hex or unpadded URL-safe Base64. Digests and the HMAC fill a fixed
 * EVP_MAX_MD_SIZE buffer and hex only the bytes the call reports. Every random helper draws from
 * random_bytes, which throws instead of returning bytes when the source fails.
 */
#include "velqor/util/crypto.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace velqor::util {

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High nibble first: byte 0xA7 becomes "a7".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

namespace {

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns null on failure. The key length is passed as an int.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("hmac failed");
  return to_hex(std::string_view(reinterpret_cast<char*>(out), len));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length check returns early, so only the byte comparison runs in time independent of where
  // the strings differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // When n is 0 the call is skipped and an empty string is returned.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string random_hex(std::size_t digits) {
  // Rounds up to whole bytes and then trims. Example: 5 digits draws 3 bytes, which give 6 hex
  // digits, and 5 of them are kept.
  return to_hex(random_bytes((digits + 1) / 2)).substr(0, digits);
}

std::size_t random_below(std::size_t n) {
  if (n <= 1) return 0;
  // limit is the largest multiple of n not above UINT64_MAX. Draws at or above it are rejected so
  // that every residue is equally likely. For n = 10, UINT64_MAX % 10 is 5, so the top 6 values
  // are drawn again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    std::string b = random_bytes(8);
    uint64_t v = 0;
    // The 8 bytes are read big-endian into v.
    for (unsigned char c : b) v = (v << 8) | c;
    if (v < limit) return static_cast<std::size_t>(v % n);
  }
}

std::string base64url(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One leftover byte yields 2 characters and two leftover bytes yield 3, with no '=' padding.
  // Example: 16 bytes give 5 full groups (20 characters) plus 2, so 22.
  if (data.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

std::string uuid4_hex() {
  std::string b = random_bytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10; all other bits stay
  // random.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  return to_hex(b);
}

}  // namespace velqor::util
