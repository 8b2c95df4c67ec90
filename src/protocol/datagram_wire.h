// Datagram protocol "V3" on the wire: one line of words per datagram, and the
// forms the desktop writes. Bytes in, words or text out; no sockets here, so the
// desktop, corvane-phone and the fuzz targets share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes of one datagram, of the line buffer and of any text the desktop sends.
inline constexpr size_t kDatagramTextCapacity = 1023;
// The most words a line of kDatagramTextCapacity bytes can hold, so a line never
// has more.
inline constexpr size_t kDatagramWordLimit = (kDatagramTextCapacity + 1) / 2;

// One datagram as a trimmed line cut into words. Every word is a view into text
// and is NUL-terminated there, so it can be handed on as a C string.
struct DatagramWords {
  // Only the first `count` words are ever written or read; the others are left
  // unset rather than cleared (8 KiB) for every datagram.
  DatagramWords() {}

  char text[kDatagramTextCapacity + 1];
  union {
    std::array<std::string_view, kDatagramWordLimit> word;
  };
  size_t count = 0;

  const char *c_str(size_t i) const { return word[i].data(); }
};

// Takes one datagram through the line buffer and splits it: the buffer keeps
// kDatagramTextCapacity bytes (a full buffer starts again at its beginning), the
// text ends at a NUL byte, surrounding white space goes; the first word ends at
// the first space, later words are separated by runs of space, tab, CR or LF.
// False when no text remains.
bool datagram_parse(std::string_view bytes, DatagramWords &out);

// Leading decimal digits as an unsigned 32-bit number (0 when there are none;
// larger values saturate).
uint32_t datagram_number(std::string_view word);
// An optional sign and decimal digits as a signed 32-bit number, clamped.
int32_t datagram_integer(std::string_view word);

// Whether word 0 is the digest of words 1.. joined with single spaces, followed by
// key, in lower-case hexadecimal.
bool datagram_signature_valid(const DatagramWords &words, std::string_view key);

// Decodes "%XX" escapes. A "%" without two hexadecimal digits after it leaves the
// whole name as it came; a decoded NUL ends the name.
std::string datagram_name_decode(std::string_view raw);

// Wire forms. message is the desktop's text, e.g. "AUTH nonce time".
// Plain: first word, time, sequence, then the rest of message, line feed.
std::string datagram_plain_form(std::string_view message, uint64_t time, uint32_t sequence);
// Signed: digest of "time sequence message" followed by key, then that text, line feed.
std::string datagram_signed_form(std::string_view message, uint64_t time, uint32_t sequence,
                                 std::string_view key);
// Acknowledgement: "time sequence OK acked", no line feed.
std::string datagram_ack_form(uint64_t time, uint32_t sequence, uint32_t acked);
// The longest acknowledgement: three numbers of at most 20 digits and the words.
inline constexpr size_t kDatagramAckCapacity = 3 * 20 + 6;
// The same into out, without allocating; returns its length.
size_t datagram_ack_write(char (&out)[kDatagramAckCapacity], uint64_t time, uint32_t sequence,
                          uint32_t acked);
