// The main() of a test program that draws with Qt without a display: fonts
// and painting need a QGuiApplication, not Qt Widgets (runOffscreenTests).

#include <QGuiApplication>

#include "support/OffscreenTestMain.h"

int main(int argc, char** argv) {
  return trevasse::testing::runOffscreenTests<QGuiApplication>(argc, argv);
}
