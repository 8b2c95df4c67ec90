#include "protocol/envelope.h"

#include <cstring>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Longest decimal int32_t, sign included.
constexpr size_t kIntegerTextLimit = 11;

void append_integer(std::string &out, int32_t value) {
  char digits[kIntegerTextLimit + 1];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(r.ptr - digits));
}

// Bytes of an encoded packet and their escape inside a JSON string, as the encoder
// writes them; 0 for bytes it leaves as they are, kRefused for bytes this writer
// leaves to it.
constexpr char kRefused = 1;
struct EnvelopeEscapes {
  char escape[256];
  constexpr EnvelopeEscapes() : escape() {
    for (int c = 0x80; c < 256; ++c) escape[c] = kRefused;
    escape[0] = kRefused;
    escape[0x08] = 'b';
    escape[0x09] = 't';
    escape[0x0A] = 'n';
    escape[0x0C] = 'f';
    escape[0x0D] = 'r';
    escape[static_cast<int>('"')] = '"';
    escape[static_cast<int>('\\')] = '\\';
  }
};
constexpr EnvelopeEscapes kEnvelopeEscapes;

// Copies the run of plain printable ASCII from `at` to *w and returns where it ends:
// the first control byte, byte from 0x80, quote or backslash, or `end`. Sixteen bytes
// are stored at a time, past the run too: the caller's room must reach 16 bytes
// beyond *w whenever at + 16 <= end.
size_t copy_plain_run(const char *text, size_t at, size_t end, char *&w) {
#if defined(__SSE2__)
  // As signed bytes, everything from 0x80 is below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (at + 16 <= end) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w), v);
    __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      auto n = static_cast<size_t>(__builtin_ctz(mask));
      w += n;
      return at + n;
    }
    w += 16;
    at += 16;
  }
#endif
  for (; at < end; ++at) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    *w++ = static_cast<char>(c);
  }
  return at;
}

// Characters of a signature as the desktop makes them.
struct DigestDigits {
  bool digit[256];
  constexpr DigestDigits() : digit() {
    for (int c = '0'; c <= '9'; ++c) digit[c] = true;
    for (int c = 'a'; c <= 'f'; ++c) digit[c] = true;
  }
};
constexpr DigestDigits kDigestDigits;

bool is_digest_text(std::string_view text) {
  if (text.size() != kDigestHexLength) return false;
  for (char c : text)
    if (!kDigestDigits.digit[static_cast<unsigned char>(c)]) return false;
  return true;
}

}  // namespace


bool envelope_read(std::string_view payload, std::string_view *sig, std::string &scratch) {
  if (payload.size() < kEnvelopePacketStart + kEnvelopeTail.size() + 1 ||
      payload.substr(0, kEnvelopeHead.size()) != kEnvelopeHead ||
      payload.substr(payload.size() - kEnvelopeTail.size()) != kEnvelopeTail)
    return false;
  std::string_view digest = payload.substr(kEnvelopeHead.size(), kDigestHexLength);
  if (!is_digest_text(digest)) return false;
  size_t at = kEnvelopeHead.size() + kDigestHexLength;
  if (payload.substr(at, kEnvelopeMiddle.size()) != kEnvelopeMiddle) return false;
  at = kEnvelopePacketStart;
  size_t end = payload.size() - kEnvelopeTail.size();
  // The packet is never longer than its escaped form: written in place, then cut.
  // What is written never runs ahead of what is read, so the sixteen-byte stores of
  // a run, made only while sixteen bytes are left to read, stay inside.
  scratch.resize(end - at);
  char *w = scratch.data();
  while (at < end) {
    // A run of plain characters is copied at once; only an escape is taken apart.
    at = copy_plain_run(payload.data(), at, end, w);
    if (at == end) break;
    if (payload[at] != '\\' || at + 1 >= end) return false;
    char next = payload[at + 1];
    if (next != '"' && next != '\\') return false;
    *w++ = next;
    at += 2;
  }
  scratch.resize(static_cast<size_t>(w - scratch.data()));
  if (scratch.empty()) return false;
  *sig = digest;
  return true;
}


void ok_packet_append(std::string &out, int32_t src, int32_t sequence, int32_t tstamp) {
  out.append("{\"op\":\"OK\", \"type\":1, \"src\":");
  append_integer(out, src);
  out.append(", \"seq\":");
  append_integer(out, sequence);
  out.append(", \"tstamp\":");
  append_integer(out, tstamp);
  out.push_back('}');
}

bool envelope_append(std::string &out, std::string_view key, std::string_view packet) {
  if (packet.empty()) return false;
  const size_t start = out.size();
  // Room for the worst case, every byte escaped; cut back to what was written.
  out.resize(start + kEnvelopePacketStart + 2 * packet.size() + kEnvelopeTail.size());
  char *w = out.data() + start + kEnvelopePacketStart;
  for (unsigned char c : packet) {
    char e = kEnvelopeEscapes.escape[c];
    if (e == 0) {
      *w++ = static_cast<char>(c);
    } else if (e == kRefused) {
      out.resize(start);
      return false;
    } else {
      *w++ = '\\';
      *w++ = e;
    }
  }
  memcpy(w, kEnvelopeTail.data(), kEnvelopeTail.size());
  w += kEnvelopeTail.size();
  char signature[kDigestHexLength + 1];
  digest_hex_to(key, packet, signature);
  char *head = out.data() + start;
  memcpy(head, kEnvelopeHead.data(), kEnvelopeHead.size());
  memcpy(head + kEnvelopeHead.size(), signature, kDigestHexLength);
  memcpy(head + kEnvelopeHead.size() + kDigestHexLength, kEnvelopeMiddle.data(),
         kEnvelopeMiddle.size());
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

