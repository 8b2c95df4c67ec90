// The desktop's own notifications: org.freedesktop.Notifications on the session
// bus, with buttons (actions) a person presses. Main thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <string>
#include <vector>

inline constexpr const char *kNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char *kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char *kNotificationsInterface = "org.freedesktop.Notifications";
// Notices the server has not closed yet, kept for their actions; the oldest go first.
inline constexpr size_t kNotificationsKept = 32;

struct NotificationAction {
  QString key;    // what ActionInvoked reports
  QString label;  // what the button says
};

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  // Watches the bus for the service's answers. The service is looked for once.
  explicit DesktopNotifier(QDBusConnection bus, QObject *parent = nullptr);

  // True when a notification service runs (or the bus can start one).
  bool available() const { return available_; }
  // True when the server reads markup in the body.
  bool markup() const { return markup_; }
  // Sends one notice; the id the server gave it, or 0 when it could not be sent.
  uint notifier_show(const QString &title, const QString &body,
                     const std::vector<NotificationAction> &actions, int timeout_ms);

  // A button of a notice this notifier sent was pressed (never a plain click on
  // the notice, which only dismisses it).
  std::function<void(uint id, const QString &key)> on_action;

 private Q_SLOTS:
  void action_invoked(uint id, const QString &key);
  void notification_closed(uint id, uint reason);

 private:
  QDBusConnection bus_;
  bool available_ = false;
  bool markup_ = false;
  // Open notices with the action keys each offered, oldest first.
  std::vector<std::pair<uint, QStringList>> sent_;
};
