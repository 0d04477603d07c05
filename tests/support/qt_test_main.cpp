// The Qt tests (the window tests and the end-to-end test) run on the offscreen platform, with
// one application for the whole process.
#include <QApplication>

#include <gtest/gtest.h>

#include "unified_launcher/qt/qt_view.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  unified_launcher::prepare_application();
  return RUN_ALL_TESTS();
}
