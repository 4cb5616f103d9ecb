// The main() of a test program that draws with Qt without a display: fonts
// and painting need a QGuiApplication, the offscreen platform is enough, and
// Qt wants a private runtime folder of its own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>

#include "support/TempDir.h"

int main(int argc, char** argv) {
  const trevasse::testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
