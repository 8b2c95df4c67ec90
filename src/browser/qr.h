// QR codes of join addresses, made with libqrencode, and their text rendering for
// the headless log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Quiet zone around a rendered code, in modules (the standard asks for four).
inline constexpr int kQrQuietZone = 4;

struct QrCode {
  int size = 0;               // modules per side
  std::vector<bool> modules;  // size * size, row by row; true = dark
  bool dark(int x, int y) const { return modules[static_cast<size_t>(y) * size + x]; }
};

// Encodes text (8-bit mode, error correction M). Nothing when it cannot be encoded.
std::optional<QrCode> qr_encode(std::string_view text);

// Lines of UTF-8 half blocks, two module rows per line, with the quiet zone. Light
// modules are drawn (full, upper and lower half blocks) and dark ones left blank,
// as qrencode's own UTF-8 output does for a terminal with a dark background.
std::vector<std::string> qr_render_blocks(const QrCode &code);
