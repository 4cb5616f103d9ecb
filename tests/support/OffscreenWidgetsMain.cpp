// The main() of a test program that runs whole windows (a Station, its
// dialogs) without a display (runOffscreenTests).

#include <QApplication>

#include "support/OffscreenTestMain.h"

int main(int argc, char** argv) {
  return trevasse::testing::runOffscreenTests<QApplication>(argc, argv);
}
