/*
 * Qt widget tests for the shell's dialogs, all built from ShellImages loaded from the test data
 * folder: tray icons, About, Preferences, Tutorial and the join QR pixmap. The fixture makes sure
 * the application exists, once per suite and again before each load, because pixmaps cannot be
 * created without it. Each test constructs a dialog from those images and then inspects child
 * widgets, geometry after show(), and what clicking its buttons returns. Preferences receives the
 * current name and a rename callback, which the tests capture to see what would be saved.
 */
#include "shell/qt/dialogs.h"

#include "corvane_version.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "browser/qr.h"
#include "qt_app.h"

namespace {

// The images member is built together with the fixture, before SetUp runs, which is why the
// suite-level hook already calls qt_app().
class DialogTest : public ::testing::Test {
 protected:
  // Pixmaps need the application before any fixture member is built.
  static void SetUpTestSuite() { qt_app(); }
  void SetUp() override {
    qt_app();
    images = ShellImages::load(test_data_dir());
    ASSERT_FALSE(images.app.isNull()) << "pictures not found in " << test_data_dir().toStdString();
  }
  static bool same(const QPixmap &a, const QPixmap &b) { return a.toImage() == b.toImage(); }
  ShellImages images;
};

// The connected and disconnected icons must render differently at 64×64.
TEST_F(DialogTest, TheTrayLooksComeFromTheVectorIcons) {
  EXPECT_TRUE(images.vector_icons);
  QImage connected = images.tray_connected.pixmap(64, 64).toImage();
  QImage plain = images.tray_disconnected.pixmap(64, 64).toImage();
  ASSERT_FALSE(connected.isNull());
  ASSERT_FALSE(plain.isNull());
  EXPECT_NE(connected, plain);
  // Drawn for the size asked, not scaled up from a small bitmap.
  EXPECT_EQ(images.tray_connected.pixmap(64, 64).height(), 64);
}

TEST_F(DialogTest, AboutShowsTheVersionAndNoUpdateButton) {
  AboutDialog d(images);
  EXPECT_EQ(d.windowTitle(), "About Corvane");
  EXPECT_EQ(d.version_label()->text(), QString("Version: ") + kCorvaneVersion);
  for (QPushButton *b : d.findChildren<QPushButton *>())
    EXPECT_FALSE(b->text() == "Update" && !b->isHidden());
  // 191/255 is about 0.749, compared within 0.01.
  EXPECT_NEAR(d.windowOpacity(), 191.0 / 255.0, 0.01);
  EXPECT_EQ(d.version_label()->palette().color(QPalette::WindowText), QColor(Qt::white));
  // Every line has the room its text needs, and the box holds every line.
  d.show();
  // Label geometry exists only after show(), so the width checks must follow it; empty labels have
  // no text to fit and are skipped.
  for (QLabel *l : d.findChildren<QLabel *>()) {
    if (l->text().isEmpty()) continue;
    EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << l->text().toStdString();
    EXPECT_LE(l->geometry().right(), d.width()) << l->text().toStdString();
  }
  bool described = false;
  for (QLabel *l : d.findChildren<QLabel *>())
    described |= l->text() == "Phones on your network as game controllers.";
  EXPECT_TRUE(described);
}

struct PrefsCase {
  const char *what;
  std::string typed;
  bool ok;  // OK or Cancel
  std::vector<std::string> renamed;
};

TEST_F(DialogTest, PreferencesSavesOnlyANewNonEmptyName) {
  // 258 ASCII bytes plus the 2-byte e-acute make 260. The expected save keeps only the 258 a's, so
  // the name is cut before a character that would cross the limit, never inside it.
  const std::string long_name = std::string(258, 'a') + "\xc3\xa9";  // 260 bytes
  const PrefsCase cases[] = {
      {"empty", "", true, {}},
      {"unchanged", "Desk", true, {}},
      {"new", "Living room", true, {"Living room"}},
      {"cancelled", "Living room", false, {}},
      {"cut at a character", long_name, true, {std::string(258, 'a')}},
  };
  for (const PrefsCase &c : cases) {
    std::vector<std::string> renamed;
    // Each case gets a fresh dialog starting from "Desk", so renames never carry over between
    // cases.
    PreferencesDialog d(images, "Desk", [&](const std::string &n) { renamed.push_back(n); });
    EXPECT_EQ(d.windowTitle(), "Corvane Preferences");
    EXPECT_EQ(d.name_edit()->text(), "Desk");
    d.name_edit()->setMaxLength(1000);  // let the test type past the field's limit
    d.name_edit()->setText(QString::fromStdString(c.typed));
    (c.ok ? d.ok_button() : d.cancel_button())->click();
    EXPECT_EQ(renamed, c.renamed) << c.what;
    EXPECT_EQ(d.result(), c.ok ? QDialog::Accepted : QDialog::Rejected) << c.what;
  }
}

// After the resize and event processing, the edit's right edge and Cancel's right and bottom edges
// must sit 10 pixels inside the 500×300 dialog.
TEST_F(DialogTest, PreferencesFollowsItsSize) {
  PreferencesDialog d(images, "Desk", [](const std::string &) {});
  d.resize(500, 300);
  d.show();
  qt_app()->processEvents();
  QRect edit = d.name_edit()->geometry(), cancel = d.cancel_button()->geometry();
  EXPECT_EQ(edit.x() + edit.width(), 500 - 10);
  EXPECT_EQ(cancel.x() + cancel.width(), 500 - 10);
  EXPECT_EQ(cancel.y() + cancel.height(), 300 - 10);
  d.close();
}

// The dialog takes the tutorial picture's 960×480 size; with images from a missing folder it still
// builds, at 0×0.
TEST_F(DialogTest, TutorialIsThePictureSize) {
  TutorialDialog d(images);
  EXPECT_EQ(d.size(), QSize(960, 480));
  ShellImages none = ShellImages::load("/nonexistent");
  TutorialDialog empty(none);  // still opens
  EXPECT_EQ(empty.size(), QSize(0, 0));
}

}  // namespace

namespace {

TEST_F(DialogTest, TheJoinQrCodeHasItsQuietZoneAndFinderPattern) {
  const std::string url = "http://192.168.1.20:30004/";
  QImage image = qr_pixmap(url, 3).toImage();
  ASSERT_FALSE(image.isNull());
  // A quiet-zone corner is light, a finder-pattern corner dark.
  EXPECT_EQ(qGray(image.pixel(0, 0)), 255);
  // At 3 pixels per module, kQrQuietZone*3+1 lies inside the first module past the quiet zone,
  // which is the top-left finder pattern's dark corner.
  EXPECT_EQ(qGray(image.pixel(kQrQuietZone * 3 + 1, kQrQuietZone * 3 + 1)), 0);
}

}  // namespace
