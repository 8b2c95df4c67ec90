// Shared text helpers: message digests, random texts from the system's cryptographic
// generator, and URL escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Alphabet of nonces and session keys (64 characters drawn from it) and of pairing
// codes (4 digits).
inline constexpr std::string_view kNonceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kDigitAlphabet = "0123456789";

inline constexpr size_t kDigestHexLength = 40;

// SHA-1 of the bytes of text followed by the bytes of key, as 40 lower-case hex
// digits. An empty key appends nothing, so it gives the digest of text alone.
std::string digest_hex(std::string_view key, std::string_view text);

// SHA-1 of text alone (no key).
std::string digest_hex(std::string_view text);

// The same without allocating: writes 40 hex digits and a NUL into out.
void digest_hex_to(std::string_view key, std::string_view text, char (&out)[kDigestHexLength + 1]);

// True when expected is exactly digest_hex(key, text) (byte for byte, so upper-case
// digits do not match). For signature checks on the hot path.
bool digest_matches(std::string_view key, std::string_view text, std::string_view expected);

// length characters, each drawn uniformly from alphabet with OpenSSL's RAND_bytes
// (rejection sampling, so no modulo bias). An empty alphabet gives "". Ends the
// process if the generator fails: a predictable nonce or key is worse than stopping.
std::string random_text(size_t length, std::string_view alphabet);

// neon's path escaping (ne_path_escape): ASCII letters, digits, "-", ".", "_", "~" and
// "/" stay; every other byte becomes "%" and two lower-case hex digits (a NUL byte,
// which neon cannot see, becomes "%00").
std::string url_escape(std::string_view text);
