#include "shell/qt/dialogs.h"

#include "corvane_version.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "qt_app.h"

namespace {

class DialogTest : public ::testing::Test {
 protected:
  // Pixmaps need the application before any fixture member is built.
  static void SetUpTestSuite() { qt_app(); }
  void SetUp() override {
    qt_app();
    images = ShellImages::load(test_data_dir());
    ASSERT_FALSE(images.digits[9].isNull()) << "pictures not found in " << test_data_dir().toStdString();
  }
  static bool same(const QPixmap &a, const QPixmap &b) { return a.toImage() == b.toImage(); }
  ShellImages images;
};

TEST_F(DialogTest, PairingShowsEveryDigitWithLeadingZeros) {
  struct Case {
    int64_t code;
    const char *text;
    int digits[4];
  } cases[] = {{7, "0007", {0, 0, 0, 7}}, {1999, "1999", {1, 9, 9, 9}}, {8080, "8080", {8, 0, 8, 0}}};
  for (const Case &c : cases) {
    PairingDialog d(images, c.code);
    EXPECT_EQ(d.windowTitle().toStdString(), c.text);
    EXPECT_EQ(d.accessibleName().toStdString(), c.text);
    ASSERT_EQ(d.digit_labels().size(), 4u);
    int last_x = -1;
    for (size_t i = 0; i < 4; ++i) {
      QLabel *l = d.digit_labels()[i];
      EXPECT_TRUE(same(l->pixmap(), images.digits[c.digits[i]])) << c.text << " digit " << i;
      // Placed by the grid: left to right, inside the dialog, not hidden.
      EXPECT_FALSE(l->isHidden());
      EXPECT_GT(l->x(), last_x);
      EXPECT_LE(l->geometry().right(), d.width());
      last_x = l->x();
    }
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
  }
}

TEST_F(DialogTest, NineStandsForAnythingThatIsNotZeroToEight) {
  EXPECT_TRUE(same(images.digit_for('9'), images.digits[9]));
  EXPECT_TRUE(same(images.digit_for('x'), images.digits[9]));
  EXPECT_TRUE(same(images.digit_for('4'), images.digits[4]));
  EXPECT_FALSE(same(images.digit_for('8'), images.digits[9]));
}

TEST_F(DialogTest, AboutShowsTheVersionAndNoUpdateButton) {
  AboutDialog d(images);
  EXPECT_EQ(d.windowTitle(), "About Corvane");
  EXPECT_EQ(d.version_label()->text(), QString("Version: ") + kCorvaneVersion);
  for (QPushButton *b : d.findChildren<QPushButton *>())
    EXPECT_FALSE(b->text() == "Update" && !b->isHidden());
  EXPECT_NEAR(d.windowOpacity(), 191.0 / 255.0, 0.01);
  EXPECT_EQ(d.version_label()->palette().color(QPalette::WindowText), QColor(Qt::white));
}

struct PrefsCase {
  const char *what;
  std::string typed;
  bool ok;  // OK or Cancel
  std::vector<std::string> renamed;
};

TEST_F(DialogTest, PreferencesSavesOnlyANewNonEmptyName) {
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

TEST_F(DialogTest, TutorialIsThePictureSize) {
  TutorialDialog d(images);
  EXPECT_EQ(d.size(), QSize(960, 480));
  ShellImages none = ShellImages::load("/nonexistent");
  TutorialDialog empty(none);  // still opens
  EXPECT_EQ(empty.size(), QSize(0, 0));
}

}  // namespace

namespace {

TEST_F(DialogTest, PairingShowsTheBrowserJoinAddressAsAQrCodeBesideTheDigits) {
  PairingDialog plain(images, 1234);
  EXPECT_EQ(plain.join_label(), nullptr);

  const std::string url = "http://192.168.1.20:30004/";
  PairingDialog d(images, 1234, url);
  QLabel *qr = d.join_label();
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->toolTip().toStdString(), url);
  EXPECT_EQ(qr->accessibleName().toStdString(), url);
  // The same picture the tray menu shows, inside the dialog, right of the last digit,
  // and the digits where they were.
  EXPECT_EQ(qr->pixmap().toImage(), qr_pixmap(url, 3).toImage());
  EXPECT_GT(qr->x(), d.digit_labels().back()->geometry().right());
  EXPECT_LE(qr->geometry().right(), d.width());
  EXPECT_LE(qr->geometry().bottom(), d.height());
  EXPECT_EQ(d.windowTitle().toStdString(), "1234");
  // A quiet-zone corner is light, a finder-pattern corner dark.
  QImage image = qr->pixmap().toImage();
  EXPECT_EQ(qGray(image.pixel(0, 0)), 255);
  EXPECT_EQ(qGray(image.pixel(4 * 3 + 1, 4 * 3 + 1)), 0);
}

}  // namespace
