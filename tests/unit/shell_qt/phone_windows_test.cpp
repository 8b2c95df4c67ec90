// The pairing, phones and status windows: what a person (and a screen reader) reads
// in them, and that their buttons reach the actions and nothing else.
#include "shell/qt/phone_windows.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QPushButton>

#include "qt_app.h"
#include "phone_entry.h"

namespace {

// Records each call as an (action, phone id) pair, in call order. The tests clear the list before
// each case and then expect exactly one pair, so a repeated call or a wrong id shows up as a
// mismatch.
struct RecordingActions : PhoneActions {
  std::vector<std::pair<std::string, std::string>> calls;
  void phone_allow(const std::string &id) override { calls.emplace_back("allow", id); }
  void phone_deny(const std::string &id) override { calls.emplace_back("deny", id); }
  void phone_disconnect(const std::string &id) override { calls.emplace_back("disconnect", id); }
  void phone_forget(const std::string &id) override { calls.emplace_back("forget", id); }
};

// Matches whole strings only, so "Ann" does not match a longer text such as "Ann - Disconnect".
bool contains(const QStringList &texts, const QString &text) { return texts.contains(text); }

// Each test gets its own fixture, so the recorded calls and the phone book start empty. SetUp
// makes sure the shared QApplication exists before any window is built.
class PhoneWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_app(); }
  RecordingActions actions;
  PhoneBook book;
};

TEST_F(PhoneWindowsTest, ThePairingWindowNamesThePhoneAndShowsTheCodeAsText) {
  // The arguments are id, name, state, player number and pairing code. The name carries markup
  // tags so the test can check that they are shown as literal characters.
  PhoneEntry p = phone_entry("10.0.0.5:4000", "Ann's <b>Pixel</b>", PhoneState::Waiting, 0, "0417");
  p.address = "10.0.0.5";
  PairingWindow w(p, &actions);
  w.show();
  QStringList texts = accessible_texts(&w);
  EXPECT_TRUE(contains(texts, "Ann's <b>Pixel</b>")) << texts.join("|").toStdString();
  EXPECT_TRUE(contains(texts, "0417"));
  EXPECT_TRUE(contains(texts, "Enter this code on Ann's <b>Pixel</b>, or allow it here"));
  EXPECT_TRUE(contains(texts, "Allow"));
  EXPECT_TRUE(contains(texts, "Deny"));
  // The name stays text: no label reads it as markup.
  for (QLabel *l : w.findChildren<QLabel *>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  // Large, and drawn from a font rather than a picture.
  EXPECT_TRUE(w.code_label()->pixmap().isNull());
  // The code's font must be at least three times the line label's pixel size: a 12 px line label
  // needs a code of 36 px or more.
  EXPECT_GE(QFontInfo(w.code_label()->font()).pixelSize(), 3 * QFontInfo(w.line_label()->font()).pixelSize());
  // The label must be at least as wide as "0417" drawn in its own font, so no digit is clipped.
  EXPECT_GE(w.code_label()->width(), w.code_label()->fontMetrics().horizontalAdvance("0417"));
  // The window keeps its normal frame and title bar.
  EXPECT_FALSE(w.windowFlags() & Qt::FramelessWindowHint);
}

TEST_F(PhoneWindowsTest, AllowAndDenyReachTheActionsOnce) {
  struct Case {
    bool allow;
    const char *want;
  };
  // Each case builds a fresh window and clears the record, so the two answers cannot affect each
  // other.
  for (const Case &c : {Case{true, "allow"}, Case{false, "deny"}}) {
    actions.calls.clear();
    PairingWindow w(phone_entry("k:1", "Ann", PhoneState::Waiting, 0, "1234"), &actions);
    w.show();
    (c.allow ? w.allow_button() : w.deny_button())->click();
    // One answer: both buttons are spent.
    w.allow_button()->click();
    // After the first press, both further clicks must add nothing, whichever button was pressed
    // first.
    w.deny_button()->click();
    ASSERT_EQ(actions.calls.size(), 1u) << c.want;
    EXPECT_EQ(actions.calls[0], std::make_pair(std::string(c.want), std::string("k:1")));
  }
}

TEST_F(PhoneWindowsTest, ThePhonesWindowListsEveryPhoneWithItsButtons) {
  // Ann is connected as player 2, with a transport and a last-seen time, so that her row has a
  // detail line.
  PhoneEntry ann = phone_entry("id-a", "Ann", PhoneState::Connected, 2);
  ann.transport = "stream";
  ann.last_seen = 1'700'000'000;
  book.phones_replace({ann, phone_entry("id-k", "Kim", PhoneState::Known),
                       phone_entry("k:9", "Bob", PhoneState::Waiting, 0, "0042")});
  PhonesWindow w(&book, &actions);
  w.show();
  QStringList texts = accessible_texts(&w);
  for (const char *t : {"Ann", "Kim", "Bob"}) EXPECT_TRUE(contains(texts, t)) << t;
  // Only the prefixes are checked, because the rest of Ann's line comes from the last-seen
  // timestamp. The |= keeps a match found on any earlier text.
  bool ann_line = false, bob_line = false;
  for (const QString &t : texts) {
    ann_line |= t.startsWith("Player 2 · stream · last seen ");
    bob_line |= t.startsWith("Waiting, code 0042");
  }
  EXPECT_TRUE(ann_line) << texts.join("|").toStdString();
  EXPECT_TRUE(bob_line) << texts.join("|").toStdString();

  struct Case {
    const char *id;
    PhoneButton button;
    bool present;
    const char *call;
  };
  // Which buttons each state offers. Connected has disconnect and forget but no allow. Known has
  // forget only. Waiting has allow and deny but no forget. An entry marked absent must give
  // nullptr.
  const Case cases[] = {
      {"id-a", PhoneButton::disconnect, true, "disconnect"}, {"id-a", PhoneButton::forget, true, "forget"},
      {"id-a", PhoneButton::allow, false, ""},               {"id-k", PhoneButton::forget, true, "forget"},
      {"id-k", PhoneButton::disconnect, false, ""},          {"k:9", PhoneButton::allow, true, "allow"},
      {"k:9", PhoneButton::deny, true, "deny"},              {"k:9", PhoneButton::forget, false, ""},
  };
  for (const Case &c : cases) {
    QPushButton *b = w.phone_button(c.id, c.button);
    // The enum is cast to int so the failure message can print it.
    ASSERT_EQ(b != nullptr, c.present) << c.id << " " << static_cast<int>(c.button);
    if (!b) continue;
    actions.calls.clear();
    b->click();
    b->click();  // spent after one press
    ASSERT_EQ(actions.calls.size(), 1u) << c.id;
    EXPECT_EQ(actions.calls[0], std::make_pair(std::string(c.call), std::string(c.id)));
  }
}

// The window is built on an empty book and is never rebuilt. Each phones_replace must change its
// buttons right away, as the state goes from Waiting to Connected to Known.
TEST_F(PhoneWindowsTest, ThePhonesWindowFollowsChangesLive) {
  PhonesWindow w(&book, &actions);
  w.show();
  EXPECT_EQ(w.phone_button("id-a", PhoneButton::forget), nullptr);
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Waiting, 0, "0005")});
  ASSERT_NE(w.phone_button("id-a", PhoneButton::allow), nullptr);
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Connected, 1)});
  EXPECT_EQ(w.phone_button("id-a", PhoneButton::allow), nullptr);
  ASSERT_NE(w.phone_button("id-a", PhoneButton::disconnect), nullptr);
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Known)});
  EXPECT_EQ(w.phone_button("id-a", PhoneButton::disconnect), nullptr);
  EXPECT_NE(w.phone_button("id-a", PhoneButton::forget), nullptr);
  qt_app()->processEvents();  // the old rows go
  QStringList texts = accessible_texts(&w);
  // Exactly one "Ann" shows that the rows for her earlier states are no longer read.
  EXPECT_EQ(texts.count("Ann"), 1) << texts.join("|").toStdString();
  EXPECT_TRUE(contains(texts, "Forget"));
  EXPECT_FALSE(contains(texts, "Disconnect"));
}

TEST_F(PhoneWindowsTest, TheStatusWindowShowsWhatTheTrayWould) {
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Connected, 1),
                       phone_entry("k:9", "Bob", PhoneState::Waiting, 0, "0042")});
  StatusWindow w(&book);
  std::vector<int> pressed;
  w.on_command = [&](int id) { pressed.push_back(id); };
  // The bool controls the vendor entry: false leaves MENU_ONLINE out, and the second call with
  // true adds it.
  w.status_set("Den", {"http://10.0.0.2:30004/"}, false);
  w.show();
  QStringList texts = accessible_texts(&w);
  for (const char *t : {"Desktop: Den", "Play from a browser: http://10.0.0.2:30004/", "Waiting: Bob, code 0042",
                        "Player 1: Ann", "Phones…", "Tutorial", "About", "Preferences", "Ann - Disconnect", "Quit"})
    EXPECT_TRUE(contains(texts, t)) << t << " in " << texts.join("|").toStdString();
  // The vendor's pages only with a real host.
  EXPECT_FALSE(contains(texts, "Corvane Online"));
  EXPECT_EQ(w.command_button(MENU_ONLINE), nullptr);
  w.status_set("Den", {}, true);
  ASSERT_NE(w.command_button(MENU_ONLINE), nullptr);

  // MENU_DISCONNECT_BASE + 1 is the disconnect entry for player 1, Ann. The command ids must
  // arrive in click order.
  for (int id : {int(MENU_PHONES), MENU_DISCONNECT_BASE + 1, int(MENU_QUIT)}) {
    ASSERT_NE(w.command_button(id), nullptr) << id;
    w.command_button(id)->click();
  }
  EXPECT_EQ(pressed, (std::vector<int>{MENU_PHONES, MENU_DISCONNECT_BASE + 1, MENU_QUIT}));
  // Closing it puts it aside: it is the only way back to the desktop.
  w.close();
  // Either state passes, as long as closing did not hide the window.
  EXPECT_TRUE(w.isVisible() || w.isMinimized());
}

}  // namespace
