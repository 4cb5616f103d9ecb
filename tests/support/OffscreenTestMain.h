#pragma once

// The one body of main() for the test programs that run Qt without a
// display: the offscreen platform, one Qt application object for the whole
// program, a home of its own (IsolatedHome) so that nothing the code under
// test, Qt or fontconfig keep lands in a real user's folders and no print
// scheduler is reachable unless a test starts one, and one zone and one
// locale, so that the times a window or a page shows read the same on every
// machine. OffscreenWidgetsMain.cpp runs it with a QApplication, for windows
// and dialogs; OffscreenGuiMain.cpp with a QGuiApplication, for programs
// that only draw and must not link Qt Widgets.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace trevasse::testing {

template <typename Application>
int runOffscreenTests(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // Test discovery runs the program at build time, without the test's
  // environment, so the platform is chosen here as well.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const TempDir root;
  IsolatedHome(root.path()).applyToThisProcess();
  int status = 0;
  {
    // The application ends before its home goes.
    Application application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}

}  // namespace trevasse::testing
