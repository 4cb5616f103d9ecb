// The main() of a test program that runs whole windows (a Station, its
// dialogs) without a display: one QApplication for the whole program on the
// offscreen platform, and a home and XDG folders of its own, so that nothing
// the program under test, Qt or fontconfig keep lands in a real user's
// folders. No print scheduler is reachable unless a test starts one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"

int main(int argc, char** argv) {
  // Test discovery runs the program at build time, without the test's
  // environment, so the platform is chosen here as well.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const trevasse::testing::TempDir home;
  trevasse::testing::useOwnHome(home.path());
  ::setenv("CUPS_SERVER", (home / "runtime" / "no-cups.sock").c_str(), 1);
  int status = 0;
  {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
