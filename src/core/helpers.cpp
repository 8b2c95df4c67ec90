/*
 * Hashes text then key with SHA-1 into lower-case hex, draws unbiased random strings from
 * OpenSSL's generator, and percent-escapes paths through neon. The algorithm is fetched once per
 * process and a digest context kept per thread, so repeated hashing allocates neither. Library
 * failures end the process through fatal instead of returning a partial result.
 */
#include "core/helpers.h"

#include <ne_alloc.h>
#include <ne_uri.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSha1Size = 20;
constexpr char kHexDigits[] = "0123456789abcdef";

// Aborting rather than returning means no caller ever gets an empty digest or weak random text.
[[noreturn]] void fatal(const char *what) {
  std::fprintf(stderr, "corvane: %s failed; stopping\n", what);
  std::abort();
}

// Fetched once: implicit fetching by EVP_sha1() would look the algorithm up per call.
const EVP_MD *sha1_md() {
  // A function-local static is initialized once, even across threads; a failed fetch stays null,
  // so every later call aborts too.
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!md) fatal("SHA-1 lookup");
  return md;
}

// One digest context per thread, reused for every message.
struct DigestContext {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

void sha1(std::string_view key, std::string_view text, unsigned char (&out)[kSha1Size]) {
  // Each thread creates its own context on first use and frees it at thread exit; a null context
  // aborts below.
  thread_local DigestContext context;
  EVP_MD_CTX *ctx = context.ctx;
  unsigned int n = 0;
  // Text is hashed before key, and an empty key skips the second update; a digest length other
  // than 20 also counts as failure.
  if (!ctx || EVP_DigestInit_ex2(ctx, sha1_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, text.data(), text.size()) != 1 ||
      (!key.empty() && EVP_DigestUpdate(ctx, key.data(), key.size()) != 1) ||
      EVP_DigestFinal_ex(ctx, out, &n) != 1 || n != kSha1Size) {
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
  // A wrong length is rejected before hashing, which also keeps memcmp within expected's bytes.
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
  // For the 62-character nonce alphabet: width 1, range 256, limit 256 - 256 % 62 = 248, so draws
  // 248 to 255 are discarded.
  const uint64_t range = uint64_t{1} << (8 * width);
  const uint64_t limit = range - range % n;
  unsigned char pool[256];
  size_t used = sizeof pool;
  while (out.size() < length) {
    // Refills the 256-byte pool when fewer than width bytes remain; with width 4 that happens
    // every 64 draws.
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
  std::string out;
  out.reserve(text.size());
  // ne_path_escape reads a NUL-terminated text: escape each NUL-free piece.
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    // A piece runs to the next NUL, or to the end when none is left; the NUL itself is written as
    // %00 below.
    std::string piece(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    char *escaped = ne_path_escape(piece.c_str());
    if (!escaped) fatal("ne_path_escape");
    out += escaped;
    ne_free(escaped);
    if (nul == std::string_view::npos) break;
    out += "%00";
    start = nul + 1;
  }
  return out;
}
