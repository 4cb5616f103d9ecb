// Trevasse: the unattended mail-and-fax print station. The program takes no
// command line; it reads Trevasse.ini from its settings folder and runs the
// main window until it is closed or told to stop by a signal.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <QApplication>
#include <QSessionManager>
#include <exception>
#include <string>

#include "app/QtMessageBoxes.h"
#include "app/ShutdownSignals.h"
#include "app/Station.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SingleStation.h"

using namespace trevasse;

namespace {

// The station holds the mail password and handles mail from anyone: a core
// file would put both on disk for whoever can read it, so it writes none.
void refuseCoreDumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

int main(int, char** argv) {
  refuseCoreDumps();
  // The program takes no command line: not even Qt's own options (a style, a
  // window geometry) may change how the station looks or behaves.
  int qtArgumentCount = 1;
  QApplication application(qtArgumentCount, argv);
  QApplication::setApplicationName(QStringLiteral("trevasse"));
  QApplication::setDesktopFileName(QStringLiteral("trevasse"));

  app::QtMessageBoxes boxes;
  platform::SingleStation only;
  if (const base::Outcome claimed = platform::SingleStation::claim(platform::dataDirectory(), only);
      claimed.failed()) {
    boxes.fatal(claimed.reason());
  }
  app::Station station(boxes);
  app::MainWindow& window = station.window();
  const std::string settingsPath = station.settingsFile().string();
  window.setUnloadedHandler([&settingsPath, &station] {
    platform::logLine("stop: " + settingsPath +
                      (station.settingsWritten()
                           ? ": settings written"
                           : ": settings not written: the file could not be replaced"));
    QCoreApplication::exit(0);
  });

  // A signal that comes from here on, even during the load, is kept until
  // the window is ready to close.
  // A box or dialog that is open then is closed as if cancelled, so that the
  // request never waits for someone to answer it.
  app::ShutdownSignals signals([&window] {
    window.requestShutdown();
    app::closeOpenBox();
  });
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                   [&window](QSessionManager&) { window.requestShutdown(); });
  // Should Qt end the event loop by itself, the settings are still written.
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &window,
                   [&window, &boxes] { app::runGuarded(boxes, [&window] { window.unload(); }); });

  app::runGuarded(boxes, [&window] { window.load(); });
  window.show();
  platform::logLine("start: " + settingsPath + ": settings read");
  return QApplication::exec();
}
