#include "protocol/helpers.h"

// The SHA1_* functions are deprecated in OpenSSL 3 in favour of EVP; see sha1().
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSha1Size = 20;
constexpr char kHexDigits[] = "0123456789abcdef";

[[noreturn]] void fatal(const char *what) {
  std::fprintf(stderr, "corvane: %s failed; stopping\n", what);
  std::abort();
}

// SHA-1 through its own functions rather than EVP: OpenSSL 3's EVP frees and
// allocates the digest's state on every init, and a digest is made or checked for
// nearly every message a controller sends. The state lives on the stack.
void sha1(std::string_view key, std::string_view text, unsigned char (&out)[kSha1Size]) {
  SHA_CTX ctx;
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, text.data(), text.size()) != 1 ||
      (!key.empty() && SHA1_Update(&ctx, key.data(), key.size()) != 1) ||
      SHA1_Final(out, &ctx) != 1) {
    fatal("SHA-1");
  }
}

void to_hex(const unsigned char (&digest)[kSha1Size], char *out) {
  for (size_t i = 0; i < kSha1Size; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
}

}  // namespace

void digest_hex_to(std::string_view key, std::string_view text, char (&out)[kDigestHexLength + 1]) {
  unsigned char digest[kSha1Size];
  sha1(key, text, digest);
  to_hex(digest, out);
  out[kDigestHexLength] = '\0';
}

std::string digest_hex(std::string_view key, std::string_view text) {
  char hex[kDigestHexLength + 1];
  digest_hex_to(key, text, hex);
  return std::string(hex, kDigestHexLength);
}

std::string digest_hex(std::string_view text) { return digest_hex(std::string_view(), text); }

bool digest_matches(std::string_view key, std::string_view text, std::string_view expected) {
  if (expected.size() != kDigestHexLength) return false;
  char hex[kDigestHexLength + 1];
  digest_hex_to(key, text, hex);
  return std::memcmp(hex, expected.data(), kDigestHexLength) == 0;
}

std::string random_text(size_t length, std::string_view alphabet) {
  std::string out;
  const size_t n = alphabet.size();
  if (length == 0 || n == 0) return out;
  out.reserve(length);
  // Draws of `width` bytes are uniform over [0, range); those at or above the largest
  // multiple of n below range are thrown away, so every index is equally likely.
  const size_t width = n <= 256 ? 1 : n <= 65536 ? 2 : 4;
  const uint64_t range = uint64_t{1} << (8 * width);
  const uint64_t limit = range - range % n;
  unsigned char pool[256];
  size_t used = sizeof pool;
  while (out.size() < length) {
    if (used + width > sizeof pool) {
      if (RAND_bytes(pool, static_cast<int>(sizeof pool)) != 1) fatal("RAND_bytes");
      used = 0;
    }
    uint64_t draw = 0;
    for (size_t i = 0; i < width; ++i) draw = (draw << 8) | pool[used++];
    if (draw >= limit) continue;
    out.push_back(alphabet[static_cast<size_t>(draw % n)]);
  }
  return out;
}

std::string url_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

size_t device_key_write(uint32_t address, uint16_t port, char (&out)[kDeviceKeyCapacity]) {
  // The address's bytes in network order are the dotted quad's, left to right.
  unsigned char octets[4];
  std::memcpy(octets, &address, sizeof octets);
  char *p = out;
  char *const end = out + kDeviceKeyCapacity;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, end, octets[i]).ptr;
  }
  *p++ = ':';
  // The port field exactly as stored, read as a host number: phones and every
  // transport build the key the same way, and it is never parsed back.
  p = std::to_chars(p, end, port).ptr;
  return static_cast<size_t>(p - out);
}

std::string device_key(uint32_t address, uint16_t port) {
  char key[kDeviceKeyCapacity];
  return std::string(key, device_key_write(address, port, key));
}
