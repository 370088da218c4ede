// Runs the configuration program's tests inside one QApplication on the
// offscreen platform, so real widgets take the clicks and keys. Run as
// "config_tests --report-placement" it is a child of the placement test
// instead, on the screen its environment sets up.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "fixture.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--report-placement") == 0) {
    QApplication app(argc, argv);
    return lumarkin::config::test::ReportPlacement();
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
