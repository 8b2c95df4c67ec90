// One QApplication for the Qt tests, on the offscreen platform, and the pictures
// from the source tree.
#pragma once

#include <QApplication>
#include <QString>
#include <string>

inline QApplication *qt_app() {
  static int argc = 1;
  static char arg0[] = "shell_qt_tests";
  static char *argv[] = {arg0, nullptr};
  static QApplication *app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto *a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return a;
  }();
  return app;
}

inline QString test_data_dir() {
#ifdef CORVANE_TEST_SHELL_SOURCE_DATA
  return QStringLiteral(CORVANE_TEST_SHELL_SOURCE_DATA);
#else
  std::string here = __FILE__;
  return QString::fromStdString(here.substr(0, here.rfind('/')) + "/../../../src/shell/data");
#endif
}
