/*
 * Turns one datagram into NUL-terminated words and builds the desktop's reply texts.
 * datagram_parse copies the bytes left after the wrap into out.text, cut at a NUL and trimmed, and
 * splits them in place, so the views in out.word live only as long as out. The number helpers
 * saturate, and the signature check rejoins words 1.. to compare against word 0.
 */
#include "protocol/datagram_wire.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "protocol/helpers.h"

// ---------------------------------------------------------------------------
// The line and its words: bytes in, words out, no sockets.

namespace {

// \v and \f are trimmed from the ends but are not word separators, so inside the line they stay
// part of a word.
constexpr std::string_view kTrimmed = " \t\n\v\f\r";
// The word separators: space, tab, CR and LF.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool datagram_parse(std::string_view bytes, DatagramWords &out) {
  out.count = 0;
  out.text[0] = '\0';
  // The line buffer starts again at its beginning whenever it is full, so only
  // the bytes after the last wrap are left in it.
  if (!bytes.empty()) bytes.remove_prefix(((bytes.size() - 1) / kDatagramTextCapacity) * kDatagramTextCapacity);
  // After the wrap step, a datagram of exactly 1023 bytes is kept whole, while one of 1024 bytes
  // keeps only its last byte. The text then stops at the first NUL.
  if (size_t nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  size_t first = bytes.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return false;
  bytes = bytes.substr(first, bytes.find_last_not_of(kTrimmed) - first + 1);

  char *text = out.text;
  memcpy(text, bytes.data(), bytes.size());
  size_t length = bytes.size();
  text[length] = '\0';

  // The first word ends at the first space only; the rest splits on any run of
  // separators. Each word is terminated in place.
  const char *space = static_cast<const char *>(memchr(text, ' ', length));
  // Only a space ends the first word, so in "a<TAB>b c" the first word is a, tab, b and the second
  // word is c.
  size_t end = space ? static_cast<size_t>(space - text) : length;
  text[end] = '\0';
  out.word[out.count++] = std::string_view(text, end);
  size_t at = end + 1;
  // A 1023-byte line of one-letter words holds at most 512 words, which equals kDatagramWordLimit,
  // so the limit never cuts a line short.
  while (at < length && out.count < kDatagramWordLimit) {
    while (at < length && is_separator(text[at])) ++at;
    if (at >= length) break;
    size_t start = at;
    while (at < length && !is_separator(text[at])) ++at;
    text[at] = '\0';
    out.word[out.count++] = std::string_view(text + start, at - start);
    ++at;
  }
  return true;
}

uint32_t datagram_number(std::string_view word) {
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Saturation returns at once, so "4294967296" gives UINT32_MAX and any later digits are
    // ignored; "12ab" gives 12.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

int32_t datagram_integer(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // The magnitude stops growing once it passes 2147483648, which is INT32_MAX + 1, so
    // "-2147483648" still comes out exactly as INT32_MIN and anything larger clamps.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool datagram_signature_valid(const DatagramWords &words, std::string_view key) {
  if (words.count == 0) return false;
  char joined[kDatagramTextCapacity + 1];
  size_t length = 0;
  // Words were separated by at least one byte in text, so rejoining them with single spaces never
  // exceeds the buffer. A datagram holding only a digest signs the empty text.
  for (size_t i = 1; i < words.count; ++i) {
    if (i > 1) joined[length++] = ' ';
    memcpy(joined + length, words.word[i].data(), words.word[i].size());
    length += words.word[i].size();
  }
  return digest_matches(key, std::string_view(joined, length), words.word[0]);
}

std::string datagram_name_decode(std::string_view raw) {
  std::string name;
  name.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name += raw[i];
      continue;
    }
    // One bad escape anywhere returns the raw text and discards escapes already decoded, so
    // "a%20b%" comes back unchanged.
    if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2])) return std::string(raw);
    name += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
    i += 2;
  }
  if (size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  return name;
}

std::string datagram_plain_form(std::string_view message, uint64_t time, uint32_t sequence) {
  size_t space = message.find(' ');
  std::string_view head = message.substr(0, space);
  char numbers[48];
  snprintf(numbers, sizeof numbers, " %llu %u", static_cast<unsigned long long>(time), sequence);
  std::string text;
  text.reserve(message.size() + sizeof numbers + 1);
  text.append(head).append(numbers);
  // The rest keeps its leading space: "AUTH n t" with time 5 and sequence 7 becomes "AUTH 5 7 n t"
  // followed by a line feed.
  if (space != std::string_view::npos) text.append(message.substr(space));
  text += '\n';
  if (text.size() > kDatagramTextCapacity) text.resize(kDatagramTextCapacity);
  return text;
}

std::string datagram_signed_form(std::string_view message, uint64_t time, uint32_t sequence,
                                 std::string_view key) {
  char numbers[48];
  snprintf(numbers, sizeof numbers, "%llu %u ", static_cast<unsigned long long>(time), sequence);
  std::string body;
  body.reserve(message.size() + sizeof numbers);
  body.append(numbers).append(message);
  char digest[kDigestHexLength + 1];
  digest_hex_to(key, body, digest);
  std::string text;
  text.reserve(kDigestHexLength + 1 + body.size() + 1);
  text.append(digest, kDigestHexLength).append(" ").append(body).append("\n");
  if (text.size() > kDatagramTextCapacity) text.resize(kDatagramTextCapacity);
  return text;
}

size_t datagram_ack_write(char (&out)[kDatagramAckCapacity], uint64_t time, uint32_t sequence,
                          uint32_t acked) {
  char *p = out;
  char *end = out + kDatagramAckCapacity;
  // Each number takes at most 20 digits and the words take five bytes, which fits the 66-byte
  // buffer. No terminator is written, so 5, 7 and 3 give the 8 bytes "5 7 OK 3".
  p = std::to_chars(p, end, time).ptr;
  *p++ = ' ';
  p = std::to_chars(p, end, sequence).ptr;
  memcpy(p, " OK ", 4);
  p += 4;
  p = std::to_chars(p, end, acked).ptr;
  return static_cast<size_t>(p - out);
}

std::string datagram_ack_form(uint64_t time, uint32_t sequence, uint32_t acked) {
  char text[kDatagramAckCapacity];
  return std::string(text, datagram_ack_write(text, time, sequence, acked));
}
