// The tray menu shows where a phone's browser joins, with the QR code to scan.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>
#include <filesystem>

#include "browser/server.h"
#include "service/service.h"
#include "discovery/net_interfaces.h"
#include "qt_app.h"
#include "shell/tray_model.h"
#include "shell/qt/tray_shell.h"

namespace {

TEST(TrayJoin, MenuShowsTheJoinAddressWithItsCodeOnlyWhileTheServerRuns) {
  qt_app();
  // mkdtemp fills in the XXXXXX in place, giving each run its own directory for the data and
  // config folders.
  char pattern[] = "/tmp/corvane-trayjoin-XXXXXX";
  std::string dir = mkdtemp(pattern);
  Settings s;
  s.data_dir = dir + "/data";
  s.config_dir = dir + "/config";
  s.web_controller_port = 0;
  auto service = service_create_for_test(s);
  ASSERT_TRUE(service);
  auto shell = std::make_unique<TrayShell>(service.get(), nullptr, ShellImages::load(test_data_dir()));

  // Rebuilds the menu, then collects in menu order each "Play from a browser" line and each widget
  // action, which holds a QR picture.
  auto join_actions = [&] {
    shell->menu_rebuild();
    std::vector<QAction *> found;
    for (QAction *a : shell->menu()->actions())
      if (a->text().startsWith("Play from a browser: ") || qobject_cast<QWidgetAction *>(a)) found.push_back(a);
    return found;
  };
  // Before the browser server starts, the menu must have neither.
  EXPECT_TRUE(join_actions().empty()) << "no web server, nothing to join";

  browser_server_start(service.get());
  int port = browser_server_port(service.get());
  ASSERT_GT(port, 0);
  std::vector<QAction *> found = join_actions();
  // What the menu offers is this machine's labelled list: a picture and a line each.
  std::vector<JoinAddress> joins = join_addresses_labelled(net_interfaces().value_or(std::vector<NetInterface>{}), port);
  ASSERT_FALSE(joins.empty());
  ASSERT_LE(joins.size(), kJoinAddressesShown);
  // There are two actions per address, a picture followed by its line. With 2 addresses there are
  // 4 actions: pictures at 0 and 2, lines at 1 and 3.
  ASSERT_EQ(found.size(), 2 * joins.size());
  for (size_t i = 0; i < joins.size(); ++i) {
    auto *picture = qobject_cast<QWidgetAction *>(found[2 * i]);
    ASSERT_NE(picture, nullptr);
    auto *label = qobject_cast<QLabel *>(picture->defaultWidget());
    ASSERT_NE(label, nullptr);
    EXPECT_GE(label->pixmap().width(), 100);
    EXPECT_EQ(label->toolTip().toStdString(), joins[i].url);
    EXPECT_EQ(found[2 * i + 1]->text().toStdString(), "Play from a browser: " + join_address_text(joins[i]));
    // The address line can only be read; it cannot be chosen.
    EXPECT_FALSE(found[2 * i + 1]->isEnabled());
  }

  // Discovery's list, as the service hands it over, replaces the loopback address.
  browser_server_addresses(service.get(), "192.168.1.10");
  // drain applies the change the service posted, so the next rebuild shows the single discovered
  // address.
  shell->drain();
  found = join_actions();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1]->text().toStdString(), "Play from a browser: http://192.168.1.10:" + std::to_string(port) + "/");

  // The shell goes first, then pending Qt events are processed, and only then are the service and
  // the directory removed.
  shell.reset();
  qt_app()->processEvents();
  service.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
