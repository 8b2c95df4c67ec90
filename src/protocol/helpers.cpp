#include "protocol/helpers.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

// Fetched once: implicit fetching by EVP_sha1() would look the algorithm up per call.
const EVP_MD *sha1_md() {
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
  thread_local DigestContext context;
  EVP_MD_CTX *ctx = context.ctx;
  unsigned int n = 0;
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

std::string device_key(const sockaddr_in &peer) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  char key[64];
  // The port field exactly as stored, read as a host number: phones and every
  // transport build the key the same way, and it is never parsed back.
  snprintf(key, sizeof key, "%s:%d", address, static_cast<int>(peer.sin_port));
  return key;
}
