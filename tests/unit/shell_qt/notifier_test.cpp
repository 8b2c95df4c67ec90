// Notices through a notification server: a fake org.freedesktop.Notifications on a
// private session bus (its own dbus-daemon) records Notify and sends the signals a
// real server sends when a person presses a button or closes a notice.
#include "shell/qt/notifier.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <filesystem>
#include <mutex>

#include "qt_app.h"
#include "service/service.h"
#include "shell/qt/tray_shell.h"

namespace {

// Answers on its own thread: the shell's Notify call blocks the main thread.
class FakeNotifications : public QDBusVirtualObject {
 public:
  bool handleMessage(const QDBusMessage &m, const QDBusConnection &conn) override {
    if (m.member() == "Notify") {
      std::lock_guard lock(mutex);
      notifies.push_back(m.arguments());
      conn.send(m.createReply(QVariant::fromValue(uint(notifies.size()))));
      return true;
    }
    if (m.member() == "GetCapabilities") {
      conn.send(m.createReply(QStringList{"body", "actions", "body-markup"}));
      return true;
    }
    return false;
  }
  QString introspect(const QString &) const override { return {}; }
  std::vector<QVariantList> calls() {
    std::lock_guard lock(mutex);
    return notifies;
  }
  std::mutex mutex;
  std::vector<QVariantList> notifies;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon_.waitForStarted(5000)) << "dbus-daemon did not start";
    ASSERT_TRUE(daemon_.waitForReadyRead(5000));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    ASSERT_FALSE(address_.isEmpty());
    thread_.start();
  }
  void TearDown() override {
    shell.reset();
    service.reset();
    if (served_) {
      QDBusConnection server(server_name());
      server.unregisterObject(kNotificationsPath);
      QDBusConnection::disconnectFromBus(server_name());
    }
    QDBusConnection::disconnectFromBus(client_name());
    thread_.quit();
    thread_.wait();
    delete fake_;
    daemon_.kill();  // our own daemon, by its process
    daemon_.waitForFinished(5000);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  QString server_name() const { return "fake-server-" + address_; }
  QString client_name() const { return "client-" + address_; }
  QDBusConnection client() { return QDBusConnection::connectToBus(address_, client_name()); }
  void serve() {
    fake_ = new FakeNotifications;
    fake_->moveToThread(&thread_);
    QDBusConnection server = QDBusConnection::connectToBus(address_, server_name());
    ASSERT_TRUE(server.isConnected());
    ASSERT_TRUE(server.registerVirtualObject(kNotificationsPath, fake_));
    ASSERT_TRUE(server.registerService(kNotificationsService));
    served_ = true;
  }
  // A signal as the server (or, with another connection, an impostor) sends it.
  void emit_signal(const QString &connection, const char *name, const QVariantList &args) {
    QDBusMessage s = QDBusMessage::createSignal(kNotificationsPath, kNotificationsInterface, name);
    s.setArguments(args);
    QDBusConnection(connection).send(s);
  }
  // Signals arrive through the event loop; a round trip to the bus daemon from the
  // sending connection makes sure the ones sent before it were delivered.
  void settle() {
    for (const QString &name : {server_name(), client_name()}) {
      QDBusConnection c(name);
      if (c.isConnected()) c.interface()->isServiceRegistered("org.freedesktop.DBus");
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 200) qt_app()->processEvents(QEventLoop::AllEvents, 20);
  }
  void make_shell() {
    char pattern[] = "/tmp/corvane-notify-XXXXXX";
    dir_ = mkdtemp(pattern);
    Settings s;
    s.data_dir = dir_ + "/data";
    s.config_dir = dir_ + "/config";
    s.launch = "record:" + dir_ + "/launch.rec";
    service = service_create_for_test(s);
    ASSERT_TRUE(service);
    // The first-run notice waits too and would go out first: not these tests' subject.
    while (service->state->notification_take()) {
    }
    service->state->set_shell_flags(0, SHELL_NOTIFICATION_PENDING);
    service->state->set_window_exists(true);
    shell = std::make_unique<TrayShell>(service.get(), nullptr, ShellImages::load(test_data_dir()), client());
    shell->tray_probe = [] { return true; };
  }
  std::vector<QueuedCommand> commands() {
    std::vector<QueuedCommand> out;
    while (auto c = service->state->command_front()) {
      out.push_back(*c);
      service->state->command_pop();
    }
    return out;
  }

  QProcess daemon_;
  QString address_;
  QThread thread_;
  FakeNotifications *fake_ = nullptr;
  bool served_ = false;
  std::string dir_;
  std::unique_ptr<Service> service;
  std::unique_ptr<TrayShell> shell;
};

TEST_F(NotifierTest, WithoutAServiceTheNoticesAreBalloons) {
  DesktopNotifier on_bus(client());
  EXPECT_FALSE(on_bus.available());
  EXPECT_EQ(on_bus.notifier_show("Corvane", "hello", {}, 1000), 0u);
  DesktopNotifier no_bus(QDBusConnection("none"));
  EXPECT_FALSE(no_bus.available());
}

TEST_F(NotifierTest, TheConnectedNoticeOffersDisconnectAndOnlyThatDisconnects) {
  serve();
  make_shell();
  ASSERT_TRUE(shell->notifier()->available());
  EXPECT_TRUE(shell->notifier()->markup());

  notify(service.get(), "Ann <3 is now connected. Click here to disconnect...", "disconnect", "id-a");
  shell->drain();
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 1u);
  const QVariantList &n = calls[0];
  ASSERT_EQ(n.size(), 8);
  EXPECT_EQ(n[0].toString(), "Corvane");
  EXPECT_EQ(n[3].toString(), "Corvane");
  // The text as it was, escaped for a server that reads markup.
  EXPECT_EQ(n[4].toString(), "Ann &lt;3 is now connected. Click here to disconnect...");
  EXPECT_EQ(n[5].toStringList(), (QStringList{"disconnect", "Disconnect"}));
  EXPECT_EQ(n[7].toInt(), 12000);
  uint id = 1;

  // Every way of making it go away without its button: nobody is disconnected.
  struct Case {
    const char *what;
    const char *signal;
    QVariantList args;
  };
  const Case dismissals[] = {
      {"clicked", "ActionInvoked", {id, QString("default")}},
      {"an unknown key", "ActionInvoked", {id, QString("forget")}},
      {"another notice's button", "ActionInvoked", {uint(99), QString("disconnect")}},
      {"closed", "NotificationClosed", {id, uint(2)}},
  };
  for (const Case &c : dismissals) {
    emit_signal(server_name(), c.signal, c.args);
    settle();
    EXPECT_TRUE(commands().empty()) << c.what;
  }

  // A fresh notice, whose button is pressed: one disconnect, for that phone.
  notify(service.get(), "Bob is now connected. Click here to disconnect...", "disconnect", "id-b");
  shell->drain();
  ASSERT_EQ(fake_->calls().size(), 2u);
  // The button as anyone else on the bus might send it: not the server, not acted on.
  emit_signal(client_name(), "ActionInvoked", {uint(2), QString("disconnect")});
  settle();
  EXPECT_TRUE(commands().empty());
  emit_signal(server_name(), "ActionInvoked", {uint(2), QString("disconnect")});
  settle();
  auto posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "disconnect");
  EXPECT_EQ(posted[0].argument, "id-b");
  EXPECT_EQ(posted[0].payload, "1");
  // Pressed again (a server repeating itself): once is enough.
  emit_signal(server_name(), "ActionInvoked", {uint(2), QString("disconnect")});
  settle();
  EXPECT_TRUE(commands().empty());
}

TEST_F(NotifierTest, OtherNoticesHaveNoButtonsAndTheServiceWinsOverBalloons) {
  serve();
  make_shell();
  // A notice raised before the shell started goes out when it starts.
  service->state->set_notification({"Corvane", "Welcome", "", ""});
  service->state->set_shell_flags(SHELL_NOTIFICATION_PENDING);
  shell->start();
  notify(service.get(), "Ann has disconnected.", "");
  shell->drain();
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][4].toString(), "Welcome");
  EXPECT_TRUE(calls[1][5].toStringList().isEmpty());
  EXPECT_EQ(calls[1][4].toString(), "Ann has disconnected.");
  // The help reminder does not appear while its page's host is not real.
  shell->help_timer_fired();
  shell->drain();
  EXPECT_EQ(fake_->calls().size(), 2u);
}

}  // namespace
