/*
 * Builds the Qt front end's dialogs and the image set they share. ShellImages::load reads pictures
 * and icons from one folder, recording the names that failed, and each dialog reads the loaded
 * set. AboutDialog and TutorialDialog take fixed sizes, while PreferencesDialog places its widgets
 * through GridAdapter, which registers each widget's size with a layout grid and applies the
 * grid's placements at construction and on every resize. Sizes come from dialog units scaled to
 * the widget's font, and each dialog is centred on its screen. qr_pixmap renders text as a QR code
 * picture.
 */
#include "shell/qt/dialogs.h"

#include <QFontMetrics>
#include <QGridLayout>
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
#include "shell/probes.h"
#include "shell/tray_model.h"

ShellImages ShellImages::load(const QString &dir) {
  ShellImages im;
  auto take = [&](QPixmap &pixmap, const QString &name) {
    // A failed load leaves the pixmap null and only records the name; loading continues.
    if (!pixmap.load(dir + "/" + name)) im.missing.push_back(name);
  };
  take(im.app, "app.png");
  take(im.tutorial, "tutorial.png");
  // An icon from a file that cannot be read still exists but draws nothing.
  auto vector_icon = [&](const QString &name) {
    QIcon icon(dir + "/icons/" + name);
    // Rendering at 32×32 detects a file that cannot be read, because QIcon itself is never null
    // here.
    return icon.pixmap(32, 32).isNull() ? QIcon() : icon;
  };
  QIcon colour = vector_icon("corvane.svg"), plain = vector_icon("corvane-symbolic.svg");
  // The SVG icons are used only when both load; otherwise the PNG tray icons are used and the app
  // icon comes from app.png.
  im.vector_icons = !colour.isNull() && !plain.isNull();
  if (im.vector_icons) {
    im.tray_connected = colour;
    im.tray_disconnected = plain;
    im.app_icon = colour;
  } else {
    QPixmap connected, disconnected;
    take(connected, "tray-connected.png");
    take(disconnected, "tray-disconnected.png");
    im.tray_connected = QIcon(connected);
    im.tray_disconnected = QIcon(disconnected);
    im.app_icon = QIcon(im.app);
  }
  return im;
}

// Registers the widget's current size, so callers resize widgets to their size hints before adding
// them; the order of add calls is the index placements are matched by.
void GridAdapter::add(QWidget *widget, std::string name) {
  QSize s = widget->size();
  grid_.layout_register(std::move(name), s.width(), s.height());
  widgets_.push_back(widget);
}

void GridAdapter::arrange(int width, int height) {
  std::vector<LayoutPlacement> places = grid_.layout_arrange(width, height);
  // Placements and widgets pair by index in registration order; extras on either side are ignored.
  for (size_t i = 0; i < places.size() && i < widgets_.size(); ++i) {
    QWidget *w = widgets_[i];
    w->setVisible(places[i].visible);
    // A visible placement without move keeps the widget's current geometry.
    if (places[i].visible && places[i].move) {
      const LayoutRect &r = places[i].rect;
      w->setGeometry(r.x, r.y, r.width, r.height);
    }
  }
}

QString about_version_text() { return AboutDialog::tr("Version: %1").arg(kProductVersion); }

void dialog_centre(QWidget *dialog) {
  // Falls back to the primary screen; with no screen the dialog is left where it is. Centres on
  // the full screen geometry, taskbars included.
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
  // Integer division truncates: with an average width of 7 and height of 16, (14, 14) gives 24 by
  // 28 pixels.
  return {x * fm.averageCharWidth() / 4, y * fm.height() / 8};
}

}  // namespace

AboutDialog::AboutDialog(const ShellImages &images, QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("About Corvane"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  setWindowIcon(images.app_icon);
  setObjectName("about");
  // White text on black, slightly see-through.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
  // 191/255 leaves the dialog about 75% opaque.
  setWindowOpacity(191.0 / 255.0);

  // Laid out by the text it holds, so no line is cut in any language or font; the
  // design's size is the least it takes.
  auto *grid = new QGridLayout(this);
  // Margins are 14 units on the left and top and 5 on the right and bottom.
  grid->setContentsMargins(dialog_units(this, 14, 14).x(), dialog_units(this, 14, 14).y(),
                           dialog_units(this, 5, 5).x(), dialog_units(this, 5, 5).y());
  auto *icon = new QLabel(this);
  QPoint is = dialog_units(this, 21, 20);
  icon->setPixmap(images.app_icon.pixmap(is.x(), is.y()));
  icon->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // The icon spans the three text rows in column 0.
  grid->addWidget(icon, 0, 0, 3, 1);
  auto line = [this](const QString &text) {
    auto *l = new QLabel(text, this);
    // Plain text keeps translated strings with markup from being shown as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  grid->addWidget(line(QStringLiteral("Corvane Desktop")), 0, 1, 1, 2);
  version_ = line(about_version_text());
  version_->setObjectName("version");
  grid->addWidget(version_, 1, 1, 1, 2);
  grid->addWidget(line(tr("Phones on your network as game controllers.")), 2, 1, 1, 2);
  auto *ok = new QPushButton(tr("OK"), this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  grid->addWidget(ok, 3, 2, Qt::AlignRight);
  grid->setColumnStretch(1, 1);
  QPoint least = dialog_units(this, 305, 72);
  QSize hint = sizeHint();
  // Takes the larger of the design size and the layout's hint per axis, then fixes it so the user
  // cannot resize.
  setFixedSize(std::max(least.x(), hint.width()), std::max(least.y(), hint.height()));
  dialog_centre(this);
}

QPixmap qr_pixmap(const std::string &text, int module_pixels) {
  std::optional<QrCode> code = qr_encode(text);
  // An encoding failure gives a null pixmap.
  if (!code) return {};
  const int side = code->size + 2 * kQrQuietZone;
  QImage image(side, side, QImage::Format_Grayscale8);
  // The white fill also forms the quiet zone, so dark modules are drawn offset by kQrQuietZone on
  // each side.
  image.fill(255);
  for (int y = 0; y < code->size; ++y)
    for (int x = 0; x < code->size; ++x)
      if (code->dark(x, y)) image.setPixel(x + kQrQuietZone, y + kQrQuietZone, qRgb(0, 0, 0));
  // Scales by a whole factor with Qt's default fast transform, so each module stays a sharp block
  // of module_pixels square.
  return QPixmap::fromImage(image.scaled(side * module_pixels, side * module_pixels));
}

PreferencesDialog::PreferencesDialog(const ShellImages &images, const std::string &current_name,
                                     std::function<void(const std::string &)> on_rename,
                                     QWidget *parent)
    : QDialog(parent), current_(current_name), on_rename_(std::move(on_rename)) {
  setWindowTitle(tr("Corvane Preferences"));
  setWindowIcon(images.app_icon);
  auto *label = new QLabel(tr("Desktop Name:"), this);
  label->setTextFormat(Qt::PlainText);
  label->resize(label->sizeHint());
  edit_ = new QLineEdit(QString::fromStdString(current_name), this);
  // The limit counts UTF-16 units, while save later cuts the same capacity in UTF-8 bytes.
  edit_->setMaxLength(static_cast<int>(kDesktopNameInputCapacity));
  edit_->resize(edit_->sizeHint());
  ok_ = new QPushButton(tr("OK"), this);
  ok_->setDefault(true);
  ok_->resize(ok_->sizeHint());
  cancel_ = new QPushButton(tr("Cancel"), this);
  cancel_->resize(cancel_->sizeHint());
  connect(ok_, &QPushButton::clicked, this, [this] { save(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  grid_.add(label, "namelabel");
  grid_.add(edit_, "nameinput");
  grid_.add(ok_, "ok");
  grid_.add(cancel_, "cancel");
  QPoint size = dialog_units(this, 243, 120);
  resize(size.x(), size.y());
  // Places the widgets for the initial size; later sizes are placed through resizeEvent.
  grid_.arrange(width(), height());
  dialog_centre(this);
}

void PreferencesDialog::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  grid_.arrange(event->size().width(), event->size().height());
}

void PreferencesDialog::save() {
  // Cuts the text to the capacity in UTF-8 bytes; an empty or unchanged name skips on_rename_, but
  // the dialog is still accepted.
  std::string name = utf8_cut_bytes(edit_->text().toStdString(), kDesktopNameInputCapacity);
  if (!name.empty() && name != current_ && on_rename_) on_rename_(name);
  accept();
}

TutorialDialog::TutorialDialog(const ShellImages &images, QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("Corvane Tutorial"));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto *picture = new QLabel(this);
  picture->setPixmap(images.tutorial);
  // The dialog takes the image's exact size, so a tutorial.png that failed to load leaves it empty
  // and 0×0.
  picture->setGeometry(0, 0, images.tutorial.width(), images.tutorial.height());
  setFixedSize(images.tutorial.width(), images.tutorial.height());
  dialog_centre(this);
}
