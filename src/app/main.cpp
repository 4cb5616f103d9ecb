// Trevasse: the unattended mail-and-fax print station. The program takes no
// command line; it reads Trevasse.ini from its settings folder and runs the
// main window until it is closed or told to stop by a signal.

#include <QApplication>
#include <QSessionManager>
#include <exception>
#include <memory>
#include <string>

#include "app/QtMessageBoxes.h"
#include "app/ShutdownSignals.h"
#include "app/frmTrevasse.h"
#include "messaging/InboxScanner.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ProfileFile.h"
#include "settings/SettingsFile.h"
#include "settings/SharedState.h"

namespace {

using namespace trevasse;

// The window's Message object as it scans today: it walks nothing yet and only
// reports the two texts of a scan.
class StatusOnlyScanner final : public messaging::InboxScanner {
 public:
  bool Scan(platform::WindowSurface& Display, const std::string&, const std::string&) override {
    Display.stbTrevasse().SetSimpleText("Scan...");
    Display.stbTrevasse().SetSimpleText("Ready");
    return false;
  }
  void unload() override {}
};

// Wires the messaging side to the window: everything the Message object needs
// (the shared state, the message boxes, the printers and the mail store) comes
// in here, and the window receives only the factory.
messaging::InboxScannerFactory makeInboxScannerFactory([[maybe_unused]] settings::SharedState& state,
                                                       [[maybe_unused]] platform::MessageBoxes& boxes) {
  return [] { return std::make_unique<StatusOnlyScanner>(); };
}

}  // namespace

int main(int, char** argv) {
  // The program takes no command line: not even Qt's own options (a style, a
  // window geometry) may change how the station looks or behaves.
  int qtArgumentCount = 1;
  QApplication application(qtArgumentCount, argv);
  QApplication::setApplicationName(QStringLiteral("trevasse"));
  QApplication::setDesktopFileName(QStringLiteral("trevasse"));

  app::QtMessageBoxes boxes;
  const std::filesystem::path settingsFolder = platform::settingsDirectory();
  const std::string settingsPath = (settingsFolder / settings::SettingsFile::kFileName).string();
  platform::ProfileFile profile(settingsFolder);
  settings::SettingsFile settingsFile(profile);
  settings::SharedState state;

  app::frmTrevasse window(settingsFile, state, boxes, makeInboxScannerFactory(state, boxes));
  window.setUnloadedHandler([&settingsPath] {
    platform::logLine("stop: " + settingsPath + ": settings written");
    QCoreApplication::exit(0);
  });

  // A signal that comes from here on, even during the load, is kept until
  // the window is ready to close.
  app::ShutdownSignals signals([&window] { window.requestShutdown(); });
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
