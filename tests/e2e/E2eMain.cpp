// The main() of the end-to-end tests: one QApplication for the whole program
// on the offscreen platform, a home of its own so that nothing Qt, fontconfig
// or the station keeps lands in a real user's folders, and one zone and one
// locale, so the times the station shows read the same on every machine.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <system_error>

#include "support/TempDir.h"
#include "support/cups/PrivateCups.h"

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // Test discovery runs the program at build time, without the test's
  // environment, so the platform is chosen here as well.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const trevasse::testing::TempDir home;
  trevasse::testing::useOwnHome(home.path());
  ::setenv("CUPS_SERVER", (home / "runtime/no-cups.sock").c_str(), 1);
  int status = 0;
  {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
