// The shell speaks the session's language where a translation ships (German), and
// English otherwise; what phones and games read stays as it is.
#include <gtest/gtest.h>

#include <QLocale>
#include <QPushButton>
#include <QTranslator>

#include "qt_app.h"
#include "shell/qt/phone_windows.h"
#include "shell/qt/tray_shell.h"

#ifdef CORVANE_TEST_SHELL_DATA_DIR

namespace {

class TranslationsTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_app(); }
  void TearDown() override { QCoreApplication::removeTranslator(&translator); }
  QTranslator translator;
};

TEST_F(TranslationsTest, GermanSessionsGetGermanTexts) {
  ASSERT_TRUE(translations_load(translator, CORVANE_TEST_SHELL_DATA_DIR, QLocale("de_DE")));
  QCoreApplication::installTranslator(&translator);
  EXPECT_EQ(menu_item_text({MENU_ABOUT, "&About", false, {}}), "Ü&ber");
  EXPECT_EQ(menu_item_text({MENU_DISCONNECT_BASE + 1, "R&&D - Disconnect", false, "R&D"}), "R&&D - Trennen");
  PhoneEntry p;
  p.device_id = "k:1";
  p.name = "Ann";
  p.state = PhoneState::Waiting;
  p.code = "0042";
  PairingWindow w(p, nullptr);
  w.show();
  QStringList texts = accessible_texts(&w);
  EXPECT_TRUE(texts.contains("Geben Sie diesen Code auf Ann ein oder erlauben Sie es hier"))
      << texts.join("|").toStdString();
  EXPECT_EQ(w.allow_button()->text(), "Erlauben");
  EXPECT_EQ(w.deny_button()->text(), "Ablehnen");
  // The code and the name are not words to translate.
  EXPECT_TRUE(texts.contains("0042"));
  EXPECT_TRUE(texts.contains("Ann"));
}

TEST_F(TranslationsTest, OtherLanguagesKeepEnglish) {
  for (const char *name : {"en_US", "fr_FR", "C"})
    EXPECT_FALSE(translations_load(translator, CORVANE_TEST_SHELL_DATA_DIR, QLocale(name))) << name;
  EXPECT_EQ(menu_item_text({MENU_ABOUT, "&About", false, {}}), "&About");
}

}  // namespace

#endif
