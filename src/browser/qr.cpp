/*
 * Encodes text with libqrencode into a plain module grid, then draws that grid with its quiet zone
 * as half-block text.
 */
#include "browser/qr.h"

#include <qrencode.h>

#include <memory>

std::optional<QrCode> qr_encode(std::string_view text) {
  std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode *)> q(
      QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!q || q->width <= 0) return std::nullopt;
  QrCode code;
  code.size = q->width;
  code.modules.resize(static_cast<size_t>(q->width) * q->width);
  for (size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = (q->data[i] & 1) != 0;
  return code;
}

std::vector<std::string> qr_render_blocks(const QrCode &code) {
  const int side = code.size + 2 * kQrQuietZone;
  auto light = [&](int x, int y) {
    x -= kQrQuietZone;
    y -= kQrQuietZone;
    if (x < 0 || y < 0 || x >= code.size || y >= code.size) return true;
    return !code.dark(x, y);
  };
  std::vector<std::string> lines;
  for (int y = 0; y < side; y += 2) {
    std::string line;
    for (int x = 0; x < side; ++x) {
      bool top = light(x, y);
      // QR sides are odd, so the side with the quiet zone is too and the last line has no bottom
      // row. That row counts as dark, so only an upper half or a blank is drawn.
      bool bottom = y + 1 < side ? light(x, y + 1) : false;
      if (top && bottom) line += "\u2588";
      else if (top) line += "\u2580";
      else if (bottom) line += "\u2584";
      else line += " ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}
