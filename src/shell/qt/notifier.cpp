/*
 * Talks to the session bus's notification service. The constructor decides once whether the
 * service runs or can be started and whether it reads body markup, then subscribes to its
 * ActionInvoked and NotificationClosed signals. notifier_show sends Notify and records the
 * returned id, with the action keys it offered, in sent_, a bounded list that drops its oldest
 * entry first. The two slots look up and trim that list, so on_action fires only for a key the
 * same notice offered, and at most once per notice.
 */
#include "shell/qt/notifier.h"

#include <algorithm>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject *parent)
    : QObject(parent), bus_(std::move(bus)) {
  // With no bus or no bus interface, available_ stays false, and every later notifier_show returns
  // 0.
  if (!bus_.isConnected() || !bus_.interface()) return;
  QDBusConnectionInterface *names = bus_.interface();
  available_ = names->isServiceRegistered(kNotificationsService).value();
  if (!available_) {
    // A service that is not running yet may still be bus-activatable: if ListActivatableNames
    // lists it, a Notify call would start it.
    QDBusReply<QStringList> startable = names->call("ListActivatableNames");
    available_ = startable.isValid() && startable.value().contains(kNotificationsService);
  }
  if (!available_) return;
  QDBusMessage ask = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                    kNotificationsInterface, "GetCapabilities");
  // Waits at most 2000 ms. A failed or invalid reply leaves markup_ false, so callers send the
  // body as plain text.
  QDBusReply<QStringList> caps = bus_.call(ask, QDBus::Block, 2000);
  markup_ = caps.isValid() && caps.value().contains("body-markup");
  bus_.connect(kNotificationsService, kNotificationsPath, kNotificationsInterface, "ActionInvoked",
               this, SLOT(action_invoked(uint, QString)));
  bus_.connect(kNotificationsService, kNotificationsPath, kNotificationsInterface,
               "NotificationClosed", this, SLOT(notification_closed(uint, uint)));
}

uint DesktopNotifier::notifier_show(const QString &title, const QString &body,
                                    const std::vector<NotificationAction> &actions, int timeout_ms) {
  if (!available_) return 0;
  QStringList pairs, keys;
  for (const NotificationAction &a : actions) {
    pairs << a.key << a.label;
    keys << a.key;
  }
  QVariantMap hints;
  hints.insert("desktop-entry", QString("corvane-desktop"));
  QDBusMessage m = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                                  kNotificationsInterface, "Notify");
  // The arguments follow Notify's signature: app name, replaces-id 0 (a new notice), icon,
  // summary, body, the action key/label pairs flattened into one list, hints, then timeout.
  m << QString("Corvane") << uint(0) << QString("corvane") << title << body << pairs << hints
    << qint32(timeout_ms);
  QDBusReply<uint> reply = bus_.call(m, QDBus::Block, 2000);
  if (!reply.isValid()) return 0;
  uint id = reply.value();
  // Once kNotificationsKept entries are held, the oldest is dropped, and a later press on that
  // notice is ignored.
  if (sent_.size() >= kNotificationsKept) sent_.erase(sent_.begin());
  sent_.emplace_back(id, keys);
  return id;
}

void DesktopNotifier::action_invoked(uint id, const QString &key) {
  // Only a button this notice offered acts; "default" (a click on the notice) was
  // never offered, so it dismisses and nothing else.
  auto it = std::find_if(sent_.begin(), sent_.end(), [id](const auto &s) { return s.first == id; });
  if (it == sent_.end() || !it->second.contains(key)) return;
  sent_.erase(it);  // one press acts once
  if (on_action) on_action(id, key);
}

void DesktopNotifier::notification_closed(uint id, uint) {
  std::erase_if(sent_, [id](const auto &s) { return s.first == id; });
}
