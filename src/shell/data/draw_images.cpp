// Draws the shell's pictures (tray icons, the application icon, the pairing digits
// and the tutorial picture) into the folder named on the command line. The PNGs
// beside this file were made with it:
//   g++ -std=c++20 -fPIC draw_images.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw
//   QT_QPA_PLATFORM=offscreen /tmp/draw .
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

// A game pad silhouette; colour tells the tray's two looks apart.
QImage pad_icon(QColor body, QColor accent, int size) {
  // Drawn in a 32 by 32 design space scaled to size, so the same coordinates serve the 32 pixel
  // tray icons and the 64 pixel application icon.
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 32.0, size / 32.0);
  QPainterPath pad;
  pad.addRoundedRect(QRectF(2, 9, 28, 15), 7, 7);
  pad.addEllipse(QRectF(3, 14, 10, 14));
  pad.addEllipse(QRectF(19, 14, 10, 14));
  // simplified() merges the rounded body and the two grip ellipses into one outline, so the stroke
  // follows the outer edge instead of crossing inside.
  p.fillPath(pad.simplified(), body);
  p.setPen(QPen(QColor(20, 20, 20), 1.2));
  p.drawPath(pad.simplified());
  // Two crossing bars form a plus on the left; the two dots drawn next sit on the right.
  p.fillRect(QRectF(7, 14, 6, 2), accent);
  p.fillRect(QRectF(9, 12, 2, 6), accent);
  p.setBrush(accent);
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(21, 12, 3, 3));
  p.drawEllipse(QRectF(24, 15, 3, 3));
  return img;
}

// One seven-segment digit, white on a dark tile, as the pairing prompt shows it.
QImage digit(int d) {
  // Each string names the lit segments of one digit, and the switch below turns each letter into a
  // bar: for example, 1 lights b and c, the two right-hand bars. d indexes the table directly, so
  // it must be 0 to 9.
  static const char *segments[10] = {"abcdef", "bc", "abdeg", "abcdg", "bcfg",
                                     "acdfg", "acdefg", "abc", "abcdefg", "abcdfg"};
  const int w = 32, h = 48;
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(QColor(16, 16, 24));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(250, 250, 250));
  // t is the bar thickness. l and r bound the horizontal bars, and top, mid and bot are the rows
  // of the upper, middle and lower bars. Vertical bars run from top to mid or from mid to bot, at
  // x = l or at x = r - t.
  const double t = 5, l = 7, r = 25, top = 5, mid = 24, bot = 43;
  for (const char *s = segments[d]; *s; ++s) {
    switch (*s) {
      case 'a': p.drawRoundedRect(QRectF(l, top, r - l, t), 2, 2); break;
      case 'b': p.drawRoundedRect(QRectF(r - t, top, t, mid - top), 2, 2); break;
      case 'c': p.drawRoundedRect(QRectF(r - t, mid, t, bot - mid), 2, 2); break;
      case 'd': p.drawRoundedRect(QRectF(l, bot - t, r - l, t), 2, 2); break;
      case 'e': p.drawRoundedRect(QRectF(l, mid, t, bot - mid), 2, 2); break;
      case 'f': p.drawRoundedRect(QRectF(l, top, t, mid - top), 2, 2); break;
      // The middle bar is centred on mid, spanning 21.5 to 26.5.
      case 'g': p.drawRoundedRect(QRectF(l, mid - t / 2, r - l, t), 2, 2); break;
    }
  }
  return img;
}

// Draws one 300 pixel wide tutorial column starting at x. It places a numbered disc centred at x +
// 150, a title below the disc and wrapped body text under the title.
void step(QPainter &p, int x, int number, const QString &title, const QString &text) {
  p.setBrush(QColor(40, 120, 200));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(x + 110, 120, 80, 80));
  p.setPen(Qt::white);
  QFont f("DejaVu Sans", 30, QFont::Bold);
  p.setFont(f);
  p.drawText(QRectF(x + 110, 120, 80, 80), Qt::AlignCenter, QString::number(number));
  f.setPointSize(18);
  p.setFont(f);
  p.drawText(QRectF(x + 10, 220, 280, 40), Qt::AlignCenter, title);
  f.setPointSize(12);
  f.setBold(false);
  p.setFont(f);
  p.setPen(QColor(210, 215, 225));
  p.drawText(QRectF(x + 20, 270, 260, 140), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
}

QImage tutorial() {
  QImage img(960, 480, QImage::Format_ARGB32);
  img.fill(QColor(22, 26, 36));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Uses the same colours as the connected tray icon, drawn at 64 pixels and scaled into a 56
  // pixel square.
  p.drawImage(QRectF(30, 24, 56, 56), pad_icon(QColor(90, 200, 120), QColor(20, 60, 30), 64));
  QFont f("DejaVu Sans", 26, QFont::Bold);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(100, 24, 800, 56), Qt::AlignVCenter | Qt::AlignLeft, "Play with your phone");
  // Columns start at 20, 330 and 640, which leaves 10 pixels between the 300 pixel columns.
  step(p, 20, 1, "Same network",
       "Connect the phone to the same Wi-Fi network as this computer.");
  step(p, 330, 2, "Open the app",
       "Start the Corvane controller app; it finds this computer by its name.");
  step(p, 640, 3, "Enter the code",
       "Type the four digits this computer shows. Then start a game and play.");
  f.setPointSize(11);
  f.setBold(false);
  p.setFont(f);
  p.setPen(QColor(150, 160, 175));
  p.drawText(QRectF(0, 440, 960, 30), Qt::AlignCenter,
             "Right-click the tray icon for help, preferences and to disconnect a phone.");
  return img;
}

}  // namespace

int main(int argc, char **argv) {
  // A QGuiApplication must exist before QFont and QPainter text can be used. An optional first
  // argument names the output folder; without it the current folder is used.
  QGuiApplication app(argc, argv);
  QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : ".";
  pad_icon(QColor(150, 150, 155), QColor(60, 60, 65), 32).save(dir + "/tray-disconnected.png");
  pad_icon(QColor(90, 200, 120), QColor(20, 60, 30), 32).save(dir + "/tray-connected.png");
  pad_icon(QColor(90, 170, 230), QColor(20, 40, 80), 64).save(dir + "/app.png");
  // Writes digit-0.png through digit-9.png.
  for (int d = 0; d < 10; ++d) digit(d).save(dir + QString("/digit-%1.png").arg(d));
  tutorial().save(dir + "/tutorial.png");
  return 0;
}
