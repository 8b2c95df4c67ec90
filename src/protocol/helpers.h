// Shared text helpers: message digests, random texts from the system's cryptographic
// generator, and URL escaping.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Path escaping as neon's ne_path_escape does it (web addresses built here must
// match those built there): ASCII letters, digits, "-", ".", "_", "~" and
// "/" stay; every other byte, NUL included, becomes "%" and two lower-case hex digits.
std::string url_escape(std::string_view text);

// "%s:%d" of the dotted address and the port field as stored (network order read
// as a host number), so port 50000 gives 20675: the key a peer is known by. Both
// numbers are passed as a socket address holds them (sin_addr.s_addr, sin_port).
std::string device_key(uint32_t address, uint16_t port);
// The longest key: "255.255.255.255:65535".
inline constexpr size_t kDeviceKeyCapacity = 21;
// The same key written into out, without a terminating NUL; returns its length. For
// the datagram path, which looks a peer up for every datagram.
size_t device_key_write(uint32_t address, uint16_t port, char (&out)[kDeviceKeyCapacity]);
