/*
 * Builds the phone windows from PhoneBook snapshots and hands every press to PhoneActions together
 * with the phone's device id. PairingWindow is built once per request. PhonesWindow and
 * StatusWindow register a watch on the book in their constructors and rebuild their whole content
 * widget on each change, so a refresh discards the previous rows and buttons. Buttons carry their
 * device id or menu id as Qt properties, which phone_button and command_button search to find them
 * again. accessible_texts walks the accessibility tree to collect the names a screen reader would
 * announce.
 */
#include "shell/qt/phone_windows.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

void accessible_walk(QAccessibleInterface *iface, QStringList &out, int depth) {
  constexpr int kMaxDepth = 32;  // a widget tree is never this deep; a cycle would be
  if (!iface || !iface->isValid() || depth > kMaxDepth) return;
  // An invisible node is skipped together with its whole subtree, so a hidden widget, such as a
  // rows widget that is being replaced, adds no names.
  if (iface->state().invisible) return;
  QString name = iface->text(QAccessible::Name);
  if (!name.isEmpty()) out << name;
  for (int i = 0; i < iface->childCount(); ++i) accessible_walk(iface->child(i), out, depth + 1);
}

QLabel *plain_label(const QString &text, QWidget *parent = nullptr) {
  auto *l = new QLabel(text, parent);
  // Names come from phones: never read them as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLabel *bold_label(const QString &text) {
  QLabel *l = plain_label(text);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QString q(const std::string &s) { return QString::fromStdString(s); }

const char *button_name(PhoneButton b) {
  switch (b) {
    case PhoneButton::allow: return "allow";
    case PhoneButton::deny: return "deny";
    case PhoneButton::disconnect: return "disconnect";
    case PhoneButton::forget: return "forget";
  }
  // Reached only when b holds a value outside the four enumerators.
  return "";
}

QString last_seen_text(int64_t seconds) {
  // Zero or a negative value means the phone was never seen; the empty result makes the caller
  // leave that fact out.
  if (seconds <= 0) return {};
  return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::ShortFormat);
}

}  // namespace

QStringList accessible_texts(QWidget *root) {
  QStringList out;
  accessible_walk(QAccessible::queryAccessibleInterface(root), out, 0);
  return out;
}

QString menu_item_text(const MenuItem &item) {
  // Ids strictly between the two bounds are the per-phone disconnect items. The phone's name
  // passes through mnemonic_escape before it is put into the translated pattern. Every other item
  // is translated from its fixed text under kMenuContext.
  if (item.id > MENU_DISCONNECT_BASE && item.id < MENU_DISCONNECT_SEPARATOR)
    return QCoreApplication::translate("TrayMenu", "%1 - Disconnect").arg(q(mnemonic_escape(item.name)));
  return QCoreApplication::translate(kMenuContext, item.text.c_str());
}

PairingWindow::PairingWindow(const PhoneEntry &phone, PhoneActions *actions, const std::string &join,
                             QWidget *parent)
    : QDialog(parent), device_id_(phone.device_id), code_text_(phone.code) {
  // The window stays above other windows and has only a close button. WA_ShowWithoutActivating
  // leaves keyboard focus in whatever window had it when the request arrived.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setObjectName("pairing");
  setWindowTitle(tr("Pairing %1").arg(q(phone.name)));

  auto *layout = new QVBoxLayout(this);
  layout->addWidget(bold_label(q(phone.name)));
  // The code is text, so it stays sharp at any scale and a screen reader reads it.
  code_ = plain_label(q(phone.code));
  code_->setObjectName("code");
  QFont big = code_->font();
  // The font is four times the default point size, so 9 pt becomes 36 pt. It is bold, and 120%
  // letter spacing keeps the characters apart.
  big.setPointSizeF(big.pointSizeF() * 4);
  big.setBold(true);
  big.setLetterSpacing(QFont::PercentageSpacing, 120);
  code_->setFont(big);
  code_->setAlignment(Qt::AlignCenter);
  layout->addWidget(code_);
  line_ = plain_label(tr("Enter this code on %1, or allow it here").arg(q(phone.name)));
  line_->setWordWrap(true);
  layout->addWidget(line_);
  // The address line and the join line appear only when their text is non-empty. Without a join
  // line, join_ stays nullptr, and join_label reports exactly that.
  if (!phone.address.empty()) layout->addWidget(plain_label(tr("From %1").arg(q(phone.address))));
  if (!join.empty()) {
    join_ = plain_label(tr("This computer on that network: %1").arg(q(join)));
    join_->setObjectName("join");
    layout->addWidget(join_);
  }

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  deny_ = new QPushButton(tr("Deny"));
  allow_ = new QPushButton(tr("Allow"));
  allow_->setDefault(true);
  buttons->addWidget(deny_);
  buttons->addWidget(allow_);
  layout->addLayout(buttons);
  // One answer per request: the window closes when the request ends, by any path.
  auto answer = [this, actions](bool allow) {
    // The first press disables both buttons, so a second click cannot send a second answer.
    // Closing the window is left to whoever owns it.
    allow_->setEnabled(false);
    deny_->setEnabled(false);
    // With null actions, a press only disables the buttons.
    if (!actions) return;
    if (allow) actions->phone_allow(device_id_);
    else actions->phone_deny(device_id_);
  };
  connect(allow_, &QPushButton::clicked, this, [answer] { answer(true); });
  connect(deny_, &QPushButton::clicked, this, [answer] { answer(false); });
  setMinimumWidth(360);
  adjustSize();
}

PhonesWindow::PhonesWindow(PhoneBook *book, PhoneActions *actions, QWidget *parent)
    : QWidget(parent, Qt::Window), book_(book), actions_(actions) {
  setObjectName("phones");
  setWindowTitle(tr("Corvane Phones"));
  outer_ = new QVBoxLayout(this);
  // SetMinAndMaxSize lets the window shrink and grow to fit each rebuilt list.
  outer_->setSizeConstraint(QLayout::SetMinAndMaxSize);
  // The watch id is kept so the destructor can unregister the callback; otherwise the book would
  // still call phones_refresh after this window is gone.
  watch_ = book_->book_watch([this] { phones_refresh(); });
  phones_refresh();
}

PhonesWindow::~PhonesWindow() { book_->book_unwatch(watch_); }

void PhonesWindow::phones_refresh() {
  if (rows_) {
    // The old rows are hidden at once, so they are neither shown nor read by accessible_texts.
    // deleteLater defers their destruction to the event loop, so a refresh triggered from one of
    // their own click handlers does not destroy the button in the middle of the call.
    rows_->hide();
    rows_->deleteLater();
  }
  rows_ = new QWidget(this);
  auto *list = new QVBoxLayout(rows_);
  list->setContentsMargins(0, 0, 0, 0);
  // Waiting phones first: they need an answer.
  std::vector<PhoneEntry> phones = book_->phones_in(PhoneState::Waiting);
  // The rows run waiting, then connected, then known; within each state the book's own order is
  // kept.
  for (PhoneState s : {PhoneState::Connected, PhoneState::Known})
    for (PhoneEntry &p : book_->phones_in(s)) phones.push_back(std::move(p));
  // With no phones in any of the three states, a single hint line takes the place of the rows.
  if (phones.empty()) list->addWidget(plain_label(tr("No phones yet. Open the Corvane app on a phone on this network.")));
  for (const PhoneEntry &p : phones) {
    auto *row = new QFrame;
    row->setFrameShape(QFrame::StyledPanel);
    auto *grid = new QGridLayout(row);
    grid->addWidget(bold_label(q(p.name)), 0, 0);
    QStringList facts;
    switch (p.state) {
      case PhoneState::Connected: facts << tr("Player %1").arg(p.number); break;
      case PhoneState::Waiting: facts << tr("Waiting, code %1").arg(q(p.code)); break;
      case PhoneState::Known: facts << tr("Not connected"); break;
    }
    if (!p.transport.empty()) facts << q(p.transport);
    if (!p.address.empty()) facts << q(p.address);
    if (QString seen = last_seen_text(p.last_seen); !seen.isEmpty()) facts << tr("last seen %1").arg(seen);
    // Each row's second line joins its facts with a middle dot, for example "Player 2 · transport
    // · address · last seen time", leaving out any fact that is empty.
    grid->addWidget(plain_label(facts.join(QStringLiteral(" · "))), 1, 0);
    auto *buttons = new QHBoxLayout;
    // Builds one button. Its object name, device property and accessible description let
    // phone_button and screen readers tell the rows apart. The click lambda copies the id and the
    // actions pointer instead of referring to p, which does not outlive this refresh.
    auto add = [&](PhoneButton which, const QString &text, void (PhoneActions::*op)(const std::string &)) {
      auto *b = new QPushButton(text);
      b->setObjectName(button_name(which));
      b->setProperty("device", q(p.device_id));
      b->setAccessibleDescription(q(p.name));
      std::string id = p.device_id;
      PhoneActions *actions = actions_;
      connect(b, &QPushButton::clicked, this, [b, actions, op, id] {
        b->setEnabled(false);  // once; the list follows when the phone's state changes
        if (actions) (actions->*op)(id);
      });
      buttons->addWidget(b);
    };
    // Waiting rows get Allow and Deny, connected rows get Disconnect and Forget, and known rows
    // get only Forget.
    if (p.state == PhoneState::Waiting) {
      add(PhoneButton::allow, tr("Allow"), &PhoneActions::phone_allow);
      add(PhoneButton::deny, tr("Deny"), &PhoneActions::phone_deny);
    } else {
      if (p.state == PhoneState::Connected)
        add(PhoneButton::disconnect, tr("Disconnect"), &PhoneActions::phone_disconnect);
      add(PhoneButton::forget, tr("Forget"), &PhoneActions::phone_forget);
    }
    // The buttons span both grid rows in column 1, aligned right, while column 0 takes the spare
    // width.
    grid->addLayout(buttons, 0, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    grid->setColumnStretch(0, 1);
    list->addWidget(row);
  }
  outer_->addWidget(rows_);
  rows_->show();  // at once, not on the next turn of the event loop
  setMinimumWidth(420);
}

QPushButton *PhonesWindow::phone_button(const std::string &device_id, PhoneButton which) const {
  // The search covers only the current rows widget. It returns nullptr when the phone has no such
  // button in its present state.
  if (!rows_) return nullptr;
  // findChildren matches the object name set from button_name; the device property then picks the
  // phone.
  for (QPushButton *b : rows_->findChildren<QPushButton *>(button_name(which)))
    if (b->property("device").toString() == q(device_id)) return b;
  return nullptr;
}

StatusWindow::StatusWindow(PhoneBook *book, QWidget *parent)
    : QWidget(parent, Qt::Window), book_(book) {
  setObjectName("status");
  setWindowTitle(tr("Corvane"));
  outer_ = new QVBoxLayout(this);
  outer_->setSizeConstraint(QLayout::SetMinAndMaxSize);
  // The same watch pattern as the phones window: the id is unregistered in the destructor.
  watch_ = book_->book_watch([this] { status_refresh(); });
  status_refresh();
}

StatusWindow::~StatusWindow() { book_->book_unwatch(watch_); }

void StatusWindow::status_set(const std::string &desktop_name, const std::vector<std::string> &join_urls,
                              bool vendor_pages) {
  name_ = desktop_name;
  join_urls_ = join_urls;
  vendor_pages_ = vendor_pages;
  // The stored values are used on every later refresh, including the ones the book triggers.
  status_refresh();
}

void StatusWindow::status_refresh() {
  // As in phones_refresh, the old body is hidden at once and deleted on a later turn of the event
  // loop.
  if (body_) {
    body_->hide();
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  auto *v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(bold_label(tr("Desktop: %1").arg(q(name_))));
  for (const std::string &url : join_urls_) {
    QLabel *l = plain_label(tr("Play from a browser: %1").arg(q(url)));
    // Each join URL gets its own line, selectable by mouse so it can be copied.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(l);
  }
  std::vector<PhoneEntry> waiting = book_->phones_in(PhoneState::Waiting);
  std::vector<PhoneEntry> connected = book_->phones_in(PhoneState::Connected);
  for (const PhoneEntry &p : waiting)
    v->addWidget(plain_label(tr("Waiting: %1, code %2").arg(q(p.name), q(p.code))));
  for (const PhoneEntry &p : connected)
    v->addWidget(plain_label(tr("Player %1: %2").arg(p.number).arg(q(p.name))));
  if (waiting.empty() && connected.empty()) v->addWidget(plain_label(tr("No phones connected.")));
  // notice_ stays shown across refreshes until status_notice replaces it.
  if (!notice_.empty()) {
    QLabel *notice = plain_label(q(notice_));
    notice->setWordWrap(true);
    notice->setObjectName("notice");
    v->addWidget(notice);
  }

  auto *buttons = new QGridLayout;
  int n = 0;
  constexpr int kColumns = 3;
  // The menu's entries, without separators, are laid out three per row: the fourth entry lands at
  // row 1, column 0. Each button's command property holds its menu id, which command_button
  // searches.
  for (const MenuItem &item : tray_menu_items(book_->connected_controllers(), vendor_pages_)) {
    if (item.separator) continue;
    auto *b = new QPushButton(menu_item_text(item));
    b->setProperty("command", item.id);
    int id = item.id;
    connect(b, &QPushButton::clicked, this, [this, id] {
      // on_command is read at click time, so it can be set after the window is built.
      if (on_command) on_command(id);
    });
    buttons->addWidget(b, n / kColumns, n % kColumns);
    ++n;
  }
  v->addLayout(buttons);
  outer_->addWidget(body_);
  body_->show();
}

void StatusWindow::status_notice(const std::string &text) {
  notice_ = text;
  status_refresh();
}

QPushButton *StatusWindow::command_button(int id) const {
  if (!body_) return nullptr;
  for (QPushButton *b : body_->findChildren<QPushButton *>())
    if (b->property("command").toInt() == id) return b;
  return nullptr;
}

void StatusWindow::closeEvent(QCloseEvent *event) {
  // Without a tray this window is the way back to the desktop: closing it only
  // puts it aside; "Quit" ends the program.
  event->ignore();
  // Minimizing keeps the window on the taskbar so the person can bring it back.
  showMinimized();
}
