#include "shell/qt/dialogs.h"

#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <optional>

#include "browser/qr.h"
#include "shell/pairing_prompt.h"
#include "shell/probes.h"
#include "shell/tray_model.h"

ShellImages ShellImages::load(const QString &dir) {
  ShellImages im;
  auto take = [&](QPixmap &pixmap, const QString &name) {
    if (!pixmap.load(dir + "/" + name)) im.missing.push_back(name);
  };
  take(im.app, "app.png");
  take(im.tray_disconnected, "tray-disconnected.png");
  take(im.tray_connected, "tray-connected.png");
  take(im.tutorial, "tutorial.png");
  for (int d = 0; d < 10; ++d) take(im.digits[d], QString("digit-%1.png").arg(d));
  return im;
}

const QPixmap &ShellImages::digit_for(char c) const {
  if (c >= '0' && c <= '8') return digits[c - '0'];
  return digits[9];
}

void GridAdapter::add(QWidget *widget, std::string name) {
  QSize s = widget->size();
  grid_.layout_register(std::move(name), s.width(), s.height());
  widgets_.push_back(widget);
}

void GridAdapter::arrange(int width, int height) {
  std::vector<LayoutPlacement> places = grid_.layout_arrange(width, height);
  for (size_t i = 0; i < places.size() && i < widgets_.size(); ++i) {
    QWidget *w = widgets_[i];
    w->setVisible(places[i].visible);
    if (places[i].visible && places[i].move) {
      const LayoutRect &r = places[i].rect;
      w->setGeometry(r.x, r.y, r.width, r.height);
    }
  }
}

QString about_version_text() { return QString("Version: %1").arg(kProductVersion); }

void dialog_centre(QWidget *dialog) {
  QScreen *screen = dialog->screen() ? dialog->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->geometry();
  QRect frame = dialog->frameGeometry();
  frame.moveCenter(area.center());
  dialog->move(frame.topLeft());
}

namespace {

// Dialog units of the design's 8-point dialog font, in pixels of this font.
QPoint dialog_units(const QWidget *w, int x, int y) {
  QFontMetrics fm(w->font());
  return {x * fm.averageCharWidth() / 4, y * fm.height() / 8};
}

QLabel *static_text(QWidget *parent, const QString &text, QPoint du, QSize size_du) {
  auto *l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QPoint p = dialog_units(parent, du.x(), du.y());
  QPoint s = dialog_units(parent, size_du.width(), size_du.height());
  l->setGeometry(p.x(), p.y(), s.x(), std::max(s.y(), l->sizeHint().height()));
  return l;
}

}  // namespace

AboutDialog::AboutDialog(const ShellImages &images, QWidget *parent) : QDialog(parent) {
  setWindowTitle("About Corvane");
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setWindowIcon(images.app);
  // White text on black, slightly see-through.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
  setWindowOpacity(191.0 / 255.0);

  QPoint size = dialog_units(this, 305, 72);
  auto *icon = new QLabel(this);
  QPoint ip = dialog_units(this, 14, 14), is = dialog_units(this, 21, 20);
  icon->setGeometry(ip.x(), ip.y(), is.x(), is.y());
  icon->setPixmap(images.app.scaled(is.x(), is.y(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  static_text(this, "Corvane Desktop", {42, 14}, {158, 8});
  version_ = static_text(this, about_version_text(), {42, 26}, {158, 8});
  version_->setObjectName("version");
  static_text(this, "Phones on your network as game controllers.", {42, 38}, {158, 8});
  static_text(this, "", {42, 53}, {150, 8});
  auto *ok = new QPushButton("OK", this);
  QPoint op = dialog_units(this, 250, 53), os = dialog_units(this, 50, 14);
  ok->setGeometry(op.x(), op.y(), os.x(), std::max(os.y(), ok->sizeHint().height()));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(size.x(), std::max(size.y(), ok->geometry().bottom() + 8));
  dialog_centre(this);
}

QPixmap qr_pixmap(const std::string &text, int module_pixels) {
  std::optional<QrCode> code = qr_encode(text);
  if (!code) return {};
  const int side = code->size + 2 * kQrQuietZone;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < code->size; ++y)
    for (int x = 0; x < code->size; ++x)
      if (code->dark(x, y)) image.setPixel(x + kQrQuietZone, y + kQrQuietZone, qRgb(0, 0, 0));
  return QPixmap::fromImage(image.scaled(side * module_pixels, side * module_pixels));
}

PairingDialog::PairingDialog(const ShellImages &images, int64_t code, const std::string &join_url,
                             QWidget *parent)
    : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  std::string text = pairing_code_text(code);
  code_text_ = QString::fromStdString(text);
  // The digits are pictures: the title and accessible name carry them as text.
  setWindowTitle(code_text_);
  setAccessibleName(code_text_);
  setObjectName("pairing");
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(16, 16, 24));
  setPalette(pal);
  setAutoFillBackground(true);

  auto *icon = new QLabel(this);
  icon->setPixmap(images.app.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon->resize(32, 32);
  QPoint origin = dialog_units(this, 27, 5);
  int x = origin.x(), bottom = 0;
  for (size_t i = 0; i < 4; ++i) {
    const QPixmap &pm = images.digit_for(i < text.size() ? text[i] : '9');
    auto *l = new QLabel(this);
    l->setPixmap(pm);
    l->setGeometry(x, origin.y(), pm.width(), pm.height());
    l->setAccessibleName(QString(QChar(i < text.size() ? text[i] : ' ')));
    x += pm.width() + 3;
    bottom = std::max(bottom, pm.height() + origin.y());
    digits_.push_back(l);
  }
  resize(x + 8, bottom);
  grid_.add(icon, "icon");
  for (size_t i = 0; i < digits_.size(); ++i) grid_.add(digits_[i], "img" + std::to_string(i + 1));
  grid_.arrange(width(), height());
  // A phone without the app joins from its browser: the address as a QR code beside
  // the digits, outside the code's own grid.
  if (QPixmap qr = join_url.empty() ? QPixmap() : qr_pixmap(join_url, 3); !qr.isNull()) {
    join_ = new QLabel(this);
    join_->setPixmap(qr);
    join_->setToolTip(QString::fromStdString(join_url));
    join_->setAccessibleName(QString::fromStdString(join_url));
    const int right = width();
    join_->setGeometry(right, 4, qr.width(), qr.height());
    resize(right + qr.width() + 4, std::max(height(), qr.height() + 8));
  }
  dialog_centre(this);
}

PreferencesDialog::PreferencesDialog(const ShellImages &images, const std::string &current_name,
                                     std::function<void(const std::string &)> on_rename,
                                     QWidget *parent)
    : QDialog(parent), current_(current_name), on_rename_(std::move(on_rename)) {
  setWindowTitle("Corvane Preferences");
  setWindowIcon(images.app);
  auto *label = new QLabel("Desktop Name:", this);
  label->setTextFormat(Qt::PlainText);
  label->resize(label->sizeHint());
  edit_ = new QLineEdit(QString::fromStdString(current_name), this);
  edit_->setMaxLength(static_cast<int>(kDesktopNameInputCapacity));
  edit_->resize(edit_->sizeHint());
  ok_ = new QPushButton("OK", this);
  ok_->setDefault(true);
  ok_->resize(ok_->sizeHint());
  cancel_ = new QPushButton("Cancel", this);
  cancel_->resize(cancel_->sizeHint());
  connect(ok_, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  grid_.add(label, "namelabel");
  grid_.add(edit_, "nameinput");
  grid_.add(ok_, "ok");
  grid_.add(cancel_, "cancel");
  QPoint size = dialog_units(this, 243, 120);
  resize(size.x(), size.y());
  grid_.arrange(width(), height());
  dialog_centre(this);
}

void PreferencesDialog::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  grid_.arrange(event->size().width(), event->size().height());
}

void PreferencesDialog::save() {
  std::string name = utf8_cut_bytes(edit_->text().toStdString(), kDesktopNameInputCapacity);
  if (!name.empty() && name != current_ && on_rename_) on_rename_(name);
  accept();
}

TutorialDialog::TutorialDialog(const ShellImages &images, QWidget *parent) : QDialog(parent) {
  setWindowTitle("Corvane Tutorial");
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto *picture = new QLabel(this);
  picture->setPixmap(images.tutorial);
  picture->setGeometry(0, 0, images.tutorial.width(), images.tutorial.height());
  setFixedSize(images.tutorial.width(), images.tutorial.height());
  dialog_centre(this);
}
